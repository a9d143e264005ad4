// SPDX-License-Identifier: MIT
// A complete fake PortOps table for the tests. Its read plays a script of pad
// bytes, failed reads, odd results and time passing; every call is logged
// with its arguments on the port its context names. A context that names no
// live port is counted (strayCalls) and answered with -1, never followed.
#ifndef DRAVOSKPIN_TESTS_FAKE_PORT_H
#define DRAVOSKPIN_TESTS_FAKE_PORT_H

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include "dravoskpin.h"

namespace fake {

// Time as the fake pad sees it. The fake port moves it; a test clock reads it.
struct Time {
  int64_t monotonicMs = 5'000'000;
  int64_t calendarS = 1'800'000'000;
};

// One answer to one read call.
struct Step {
  int32_t result = 1;          // what read returns
  uint8_t byte = 0;            // stored in the cell whenever result >= 0
  int64_t elapseMs = 0;        // time that passes inside this read
  int64_t calendarShiftS = 0;  // the calendar clock is set by this much first
};

Step key(uint8_t byte, int64_t elapseMs = 0);
Step fail(int64_t elapseMs = 0, int32_t result = -1);
// A result other than 1 with a byte in the cell all the same.
Step odd(int32_t result, uint8_t byte);
Step wait(int64_t elapseMs);          // a read that times out
Step calendarShift(int64_t seconds);  // the date is set, then no byte

class Script {
 public:
  Script() = default;
  Script(std::initializer_list<Step> steps) : steps_(steps) {}
  Script &keys(const std::string &bytes);
  Script &keys(std::initializer_list<uint8_t> bytes);
  Script &repeat(uint8_t byte, int count);
  Script &then(const Step &step);
  const std::vector<Step> &steps() const { return steps_; }

 private:
  std::vector<Step> steps_;
};

enum class Op { Open, Close, Read, Write, Flush };

struct Call {
  Op op;
  int32_t mode = 0;            // open
  int32_t length = 0;          // read, write
  int32_t timeout = 0;         // read
  std::vector<uint8_t> bytes;  // write
};

// Describes a call as "open 0", "write 1B 49", "flush", "read 1 5", "close".
std::string describe(const Call &call);

class Port {
 public:
  explicit Port(Time *time = nullptr);
  ~Port();
  Port(const Port &) = delete;
  Port &operator=(const Port &) = delete;

  // The complete table; a case may swap single slots for fault variants.
  PortOps ops;

  int32_t openResult = 0;
  int32_t closeResult = 0;
  int32_t writeResult = 0;
  int32_t flushResult = 0;
  // Time an exhausted script lets pass per read, while the pad is silent.
  int64_t idleElapseMs = 1000;
  // Time the open call takes (the entry window must not count it).
  int64_t openElapseMs = 0;

  void play(const Script &script);
  size_t pending() const { return script_.size(); }

  const std::vector<Call> &calls() const { return calls_; }
  std::vector<std::string> log() const;
  size_t count(Op op) const;
  bool runaway() const { return runaway_; }
  Time *time() const { return time_; }

  // Finds the port a context stands for, or null: a wrong context is
  // counted in strayCalls() and answered with -1 rather than followed.
  static Port *from(void *context);
  static size_t strayCalls();

 private:
  friend struct Slots;
  Time *time_;
  Time ownTime_;
  std::deque<Step> script_;
  std::vector<Call> calls_;
  size_t idleReads_ = 0;
  bool runaway_ = false;
};

}  // namespace fake

#endif
