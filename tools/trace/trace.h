// SPDX-License-Identifier: MIT
// Traces: one line per event on a stream (standard error), each stamped
// with the time since the trace began, since the line before, or the
// date and time of day (TraceTime; what each looks like is pinpad-host(1),
// --trace-time). A line is written and flushed whole, so tracing adds no
// per-byte flush to a slow terminal. Pad bytes go through byteName(): a
// key never appears in a trace.
#ifndef PINPAD_TOOLS_TRACE_H
#define PINPAD_TOOLS_TRACE_H

#include <stdint.h>

#include <cstdio>
#include <string>

#include "dravoskpin.h"
#include "port_filter.h"

namespace pinpad {

class Spool;
class StatusLine;

// What a trace line is stamped with, in the order --trace-time lists them.
enum class TraceTime { Start, Delta, Wall };
constexpr TraceTime kTraceTimes[] = {TraceTime::Start, TraceTime::Delta, TraceTime::Wall};
// "start", "delta", "wall": the word --trace-time takes.
const char *traceTimeName(TraceTime time);

class Trace {
 public:
  // `clock` gives milliseconds on a steady clock, `wallClock` milliseconds
  // since 1970 on the calendar (UTC); the defaults are the system's, a test
  // hands in its own.
  explicit Trace(std::FILE *stream, int64_t (*clock)() = nullptr, int64_t (*wallClock)() = nullptr);
  // Lines go to `spool` (spool.h), which writes them on its own thread:
  // whoever traces never waits on the trace's reader. Lines the spool
  // cannot keep are counted, and the count is a line of its own.
  explicit Trace(Spool *spool, int64_t (*clock)() = nullptr, int64_t (*wallClock)() = nullptr);
  // Lines go above this status line (on standard error), never into it.
  void above(StatusLine *status) { status_ = status; }
  // How lines are stamped from here on (the default: Start).
  void stampWith(TraceTime time) { time_ = time; }

  // When an event happened: on the steady clock since the trace began and,
  // when the stamps show it, on the calendar, read once.
  struct Moment {
    int64_t ms = 0;
    int64_t wallMs = 0;
  };
  Moment now() const;
  // "+0.203  <text>\n" (Start), stamped now; the stamp is made here, not
  // where the line is written.
  void line(const std::string &text);
  // The same, stamped at `at`, which may be before the line before (a
  // folded run of reads is stamped at its start).
  void lineAt(const Moment &at, const std::string &text);
  int64_t ms() const;
  // Hex of command bytes, as "1B 49".
  static std::string hex(const unsigned char *bytes, size_t length);

 private:
  std::string stamp(const Moment &at) const;
  void stamped(const Moment &at);

  std::FILE *stream_;
  int64_t (*clock_)();
  int64_t (*wallClock_)();
  int64_t start_;
  TraceTime time_ = TraceTime::Start;
  // The latest moment a line kept (written, or taken by the spool) was
  // stamped at: a delta is counted from it.
  int64_t lastMs_ = 0;
  StatusLine *status_ = nullptr;
  Spool *spool_ = nullptr;
  long dropped_ = 0;
};

// A PortOps table that traces every call and passes it on to the host's own
// port. Reads that bring no byte are folded into one line per run (and one
// at least every ten seconds), so a silent minute is a few lines.
class TracedPort : public PortFilter {
 public:
  TracedPort(Trace &trace, const PortOps &inner, void *innerPort)
      : PortFilter(inner, innerPort), trace_(trace) {}
  ~TracedPort() override { endRun(); }

  // Writes out a folded run of reads, if one is pending.
  void endRun();

  int32_t open(int32_t mode) override;
  int32_t close() override;
  int32_t read(void *destination, int32_t length, int32_t timeout) override;
  int32_t write(const void *source, int32_t length) override;
  int32_t flush() override;

 private:
  // Ends a run, passes the call on, and traces "<call> = <result>".
  template <typename Call>
  int32_t traced(const std::string &call, Call passOn);

  Trace &trace_;
  // The run of reads that brought no byte.
  long runCount_ = 0;
  Trace::Moment runStart_;
  int64_t runEnd_ = 0;
  int32_t runTimeout_ = 0, runResult_ = 0;
};

}  // namespace pinpad

#endif
