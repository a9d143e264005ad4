// SPDX-License-Identifier: MIT
#include "pinpad/operations.h"
#include "pinpad/protocol.h"

namespace dravoskpin {
namespace {

using namespace protocol;

// One body for the real clock and for a clock handed in: the real one is
// called directly, since the entry reads it before every byte.
template <typename Now>
int32_t runEntry(Device *record, char *buffer, Now now) {
  if (record == nullptr || record->portOps == nullptr || buffer == nullptr) {
    return -1;
  }
  const PortOps &ops = *record->portOps;
  void *const port = record->port;

  if (ops.open(port, kOpenMode) < 0) {
    return -1;
  }
  ops.write(port, kEntryCommand, length(kEntryCommand));
  ops.flush(port);

  // The window opens once the command is out, and is tested before every
  // read, the first one included.
  const int64_t start = now();
  int32_t count = 0;
  while (now() - start < kEntryMillis) {
    uint8_t cell = 0;
    // Anything but exactly one byte, 0 or an oversized count included, is
    // no byte: the cell's content is not trusted then.
    if (ops.read(port, &cell, 1, kPollTimeout) != 1) {
      continue;
    }
    switch (classify(cell)) {
      case PinByte::Ignore:
        break;
      case PinByte::Clear:
        count = 0;
        break;
      case PinByte::End:
        buffer[count] = '\0';
        ops.close(port);
        return count;
      case PinByte::Character:
        if (count < kPinMax) {
          buffer[count++] = static_cast<char>(cell);
        }
        break;
    }
  }
  buffer[count] = '\0';
  ops.close(port);
  return -1;
}

}  // namespace

int32_t readPinWith(Device *record, char *buffer, Clock clock) {
  return runEntry(record, buffer, [clock] { return clock.millis(clock.context); });
}

}  // namespace dravoskpin

extern "C" int32_t readPin(Device *record, char *buffer) {
  return dravoskpin::runEntry(record, buffer, dravoskpin::monotonicMillis);
}
