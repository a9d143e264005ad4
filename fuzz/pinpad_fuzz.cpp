// SPDX-License-Identifier: MIT
// Turns arbitrary input into a pad: a script of bytes, failed reads, odd read
// results and time passing, then runs a whole PIN entry and a key-by-key
// session on it and checks what must hold whatever the pad sends.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device/factory.h"
#include "pinpad/operations.h"
#include "support/fake_port.h"

namespace {

// Drives the library through a scripted port on a simulated clock, aborting at the first broken
// promise so that the fuzzer keeps the input. The first byte sets the port's open and close
// results and the shape of the session; the bytes after it become the script. The whole PIN entry
// plays first, and the session then reads from the same port whatever script is left. Both work on
// one record, compared at the end with a copy taken before either ran.
constexpr size_t kGuard = 32;
constexpr char kUntouched = '\xEE';

void require(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

void *patternedBlock(size_t size) {
  void *block = std::malloc(size);
  if (block != nullptr) std::memset(block, 0x5A, size);
  return block;
}

int64_t fakeMillis(void *context) { return static_cast<fake::Time *>(context)->monotonicMs; }

// Each pair of bytes makes one step: the first modulo 8 picks the kind, the second is its value.
// Remainders 0 to 3 all give a key, so half the possible first bytes do. An odd byte at the end is
// dropped.
fake::Script scriptFrom(const uint8_t *data, size_t size) {
  fake::Script script;
  for (size_t i = 0; i + 1 < size; i += 2) {
    const uint8_t value = data[i + 1];
    switch (data[i] % 8) {
      case 4:
        script.then(fake::fail(value * 250));
        break;
      case 5:  // a result other than 1, or 1, with a byte in the cell
        // Gives -2 to 2: for a first byte of 29, 29 % 8 is 5, 29 / 8 % 5 is 3, and the result is
        // 1.
        script.then(fake::odd(static_cast<int32_t>(data[i] / 8 % 5) - 2, value));
        break;
      case 6:
        script.then(fake::wait(value * 1000));
        break;
      case 7:
        script.then(fake::calendarShift((value - 128) * 100));
        break;
      default:
        script.then(fake::key(value));
        break;
    }
  }
  return script;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  static const int32_t openResults[] = {0, 3, -1, INT32_MIN};

  fake::Time time;
  fake::Port port(&time);
  port.openResult = openResults[flags & 3];
  // Gives -8 to 7. Bits 4 and 5 also count towards the session's keys: flags 0x1C means close
  // result -7, openEntry2 and three reads.
  port.closeResult = static_cast<int32_t>(flags >> 4) - 8;
  // The host's fields hold a pattern, so that a stray write shows.
  Device *record = dravoskpin::addDeviceWith(patternedBlock);
  require(record != nullptr, "a record");
  record->port = &port;
  record->portOps = &port.ops;
  Device before;
  // Taken after the port is attached, so that those two assignments don't count as changes.
  std::memcpy(&before, record, sizeof before);
  // The count outlives a run, so only its growth matters.
  const size_t strays = fake::Port::strayCalls();

  port.play(scriptFrom(data + 1, size - 1));
  char buffer[DRAVOSKPIN_PIN_BUFFER + kGuard];
  std::memset(buffer, kUntouched, sizeof buffer);
  const int32_t result =
      dravoskpin::readPinWith(record, buffer, dravoskpin::Clock{fakeMillis, &time});

  require(result >= -1 && result <= DRAVOSKPIN_PIN_MAX, "result in -1..256");
  for (size_t i = DRAVOSKPIN_PIN_BUFFER; i < sizeof buffer; ++i) {
    require(buffer[i] == kUntouched, "nothing written past index 256");
  }
  const bool opened = port.openResult >= 0;
  if (opened) {
    require(port.count(fake::Op::Close) == 1, "close exactly once");
    require(port.calls().back().op == fake::Op::Close, "close comes last");
    require(port.count(fake::Op::Open) == 1, "open exactly once");
  } else {
    require(port.calls().size() == 1, "nothing after a failed open");
    for (size_t i = 0; i < DRAVOSKPIN_PIN_BUFFER; ++i) {
      require(buffer[i] == kUntouched, "buffer untouched after a failed open");
    }
  }
  // The range check above keeps this index inside the buffer.
  if (result != -1) require(buffer[result] == '\0', "buffer[result] is zero");
  if (result == -1 && opened) {
    require(std::memchr(buffer, '\0', DRAVOSKPIN_PIN_BUFFER) != nullptr,
            "time-out leaves the text terminated");
  }

  // What the entry left unread goes to a key-by-key session.
  const size_t callsBefore = port.calls().size();
  const int32_t openResult = (flags & 4) ? record->openEntry2(record) : record->openEntry1(record);
  require(openResult == (opened ? 0 : -1), "open operation result");
  for (int i = 0; i < (flags >> 3 & 7); ++i) {
    // Read before readKey, which may use up the last step.
    const size_t pending = port.pending();
    const uint8_t key = record->readKey(record);
    require(key == 0 || pending > 0, "no key from a silent pad");
  }
  // Holds after a failed open too.
  require(record->closeEntry(record) == port.closeResult, "closeEntry passes on close's result");
  require(port.calls().size() > callsBefore, "the session reached the port");

  require(fake::Port::strayCalls() == strays, "every call had the record's port");
  require(std::memcmp(&before, record, sizeof before) == 0, "no field of the record changed");
  require(!port.runaway(), "the entry stopped on its clock");
  std::free(record);
  return 0;
}
