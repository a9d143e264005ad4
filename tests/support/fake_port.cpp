// SPDX-License-Identifier: MIT
#include "support/fake_port.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

namespace fake {
namespace {

// A silent pad gets this many reads before the port answers CR to end a
// runaway loop: a module that ignored the test clock would otherwise spin
// for a real minute.
constexpr size_t kRunawayReads = 200000;

// A static inside the function is built on first use, so even a port made during static
// initialisation finds the lock ready.
std::mutex &registryLock() {
  static std::mutex lock;
  return lock;
}

// The live ports, by address: the constructor adds, the destructor removes and Port::from looks
// up, all under registryLock().
std::set<Port *> &registry() {
  static std::set<Port *> ports;
  return ports;
}

// Guarded by registryLock() and not set back between cases, so a case compares it with the count
// it took at its start.
size_t gStrayCalls = 0;

}  // namespace

Step key(uint8_t byte, int64_t elapseMs) { return Step{1, byte, elapseMs, 0}; }
Step fail(int64_t elapseMs, int32_t result) { return Step{result, 0, elapseMs, 0}; }
Step odd(int32_t result, uint8_t byte) { return Step{result, byte, 0, 0}; }
// The negative result keeps read from storing a byte: time moves, the cell stays as it was.
Step wait(int64_t elapseMs) { return Step{-1, 0, elapseMs, 0}; }
Step calendarShift(int64_t seconds) { return Step{-1, 0, 0, seconds}; }

// The cast keeps characters from 0x80 up as their byte values where char is signed.
Script &Script::keys(const std::string &bytes) {
  for (char c : bytes) steps_.push_back(key(static_cast<uint8_t>(c)));
  return *this;
}

Script &Script::keys(std::initializer_list<uint8_t> bytes) {
  for (uint8_t b : bytes) steps_.push_back(key(b));
  return *this;
}

Script &Script::repeat(uint8_t byte, int count) {
  for (int i = 0; i < count; ++i) steps_.push_back(key(byte));
  return *this;
}

Script &Script::then(const Step &step) {
  steps_.push_back(step);
  return *this;
}

// A write of 20 bytes shows the 16 that were kept and then " (length 20)"; a length of -1 shows
// "write (length -1)".
std::string describe(const Call &call) {
  char text[64];
  switch (call.op) {
    case Op::Open:
      std::snprintf(text, sizeof text, "open %d", call.mode);
      return text;
    case Op::Close:
      return "close";
    case Op::Flush:
      return "flush";
    case Op::Read:
      std::snprintf(text, sizeof text, "read %d %d", call.length, call.timeout);
      return text;
    case Op::Write: {
      std::string out = "write";
      for (uint8_t b : call.bytes) {
        std::snprintf(text, sizeof text, " %02X", b);
        out += text;
      }
      if (static_cast<size_t>(call.length) != call.bytes.size()) {
        std::snprintf(text, sizeof text, " (length %d)", call.length);
        out += text;
      }
      return out;
    }
  }
  return "?";
}

// The functions behind Port::ops. Each resolves its context through Port::from before touching
// anything, so a wrong context gets -1 and leaves no entry in any port's log.
struct Slots {
  static int32_t open(void *context, int32_t mode) {
    Port *port = Port::from(context);
    if (port == nullptr) return -1;
    Call call{Op::Open};
    call.mode = mode;
    port->calls_.push_back(call);
    // The clock moves inside the call, so an entry that reads its start time before opening would
    // count this time too.
    port->time_->monotonicMs += port->openElapseMs;
    return port->openResult;
  }

  static int32_t close(void *context) {
    Port *port = Port::from(context);
    if (port == nullptr) return -1;
    port->calls_.push_back(Call{Op::Close});
    return port->closeResult;
  }

  static int32_t read(void *context, void *destination, int32_t length, int32_t timeout) {
    Port *port = Port::from(context);
    if (port == nullptr) return -1;
    Call call{Op::Read};
    call.length = length;
    call.timeout = timeout;
    port->calls_.push_back(call);
    // With the script used up the pad is silent: each read costs idleElapseMs and fails, which
    // lets an entry that watches the test clock run out of time.
    if (port->script_.empty()) {
      port->time_->monotonicMs += port->idleElapseMs;
      // Silent reads 1 to 200000 return -1; from the next one on, each returns CR and the port is
      // marked as runaway. Scripted reads do not count.
      if (++port->idleReads_ > kRunawayReads) {
        port->runaway_ = true;
        *static_cast<uint8_t *>(destination) = 0x0D;
        return 1;
      }
      return -1;
    }
    // Copied, because pop_front destroys the element.
    const Step step = port->script_.front();
    port->script_.pop_front();
    // The two clocks move separately, so a case can set the date without any monotonic time
    // passing.
    port->time_->calendarS += step.calendarShiftS;
    port->time_->monotonicMs += step.elapseMs;
    // Never more than the one byte asked for, whatever the result claims.
    if (step.result >= 0 && length >= 1) {
      *static_cast<uint8_t *>(destination) = step.byte;
    }
    return step.result;
  }

  static int32_t write(void *context, const void *source, int32_t length) {
    Port *port = Port::from(context);
    if (port == nullptr) return -1;
    Call call{Op::Write};
    // The length is logged as it was passed, even when fewer bytes are kept, so describe can show
    // the difference.
    call.length = length;
    const uint8_t *bytes = static_cast<const uint8_t *>(source);
    // Commands are short; more than 16 bytes would itself be the fault.
    call.bytes.assign(bytes, bytes + std::clamp(length, 0, 16));
    port->calls_.push_back(call);
    return port->writeResult;
  }

  static int32_t flush(void *context) {
    Port *port = Port::from(context);
    if (port == nullptr) return -1;
    port->calls_.push_back(Call{Op::Flush});
    return port->flushResult;
  }
};

// Without a clock from the caller the port uses its own. Only the address of ownTime_ is taken
// here, so it does not matter that it is initialised after time_.
Port::Port(Time *time)
    : ops{Slots::open, Slots::close, Slots::read, Slots::write, Slots::flush},
      time_(time != nullptr ? time : &ownTime_) {
  std::lock_guard<std::mutex> hold(registryLock());
  registry().insert(this);
}

// From here on a call that still names this port counts as stray.
Port::~Port() {
  std::lock_guard<std::mutex> hold(registryLock());
  registry().erase(this);
}

// Appends, so steps not yet read are played before the new ones.
void Port::play(const Script &script) {
  script_.insert(script_.end(), script.steps().begin(), script.steps().end());
}

std::vector<std::string> Port::log() const {
  std::vector<std::string> out;
  for (const Call &call : calls_) out.push_back(describe(call));
  return out;
}

size_t Port::count(Op op) const {
  return static_cast<size_t>(
      std::count_if(calls_.begin(), calls_.end(), [op](const Call &c) { return c.op == op; }));
}

// The context is compared as an address and not dereferenced, so garbage or a destroyed port can
// be looked up; only a registered port is returned.
Port *Port::from(void *context) {
  std::lock_guard<std::mutex> hold(registryLock());
  auto found = registry().find(static_cast<Port *>(context));
  if (found == registry().end()) {
    ++gStrayCalls;
    return nullptr;
  }
  return *found;
}

size_t Port::strayCalls() {
  std::lock_guard<std::mutex> hold(registryLock());
  return gStrayCalls;
}

}  // namespace fake
