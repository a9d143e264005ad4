// SPDX-License-Identifier: MIT
#include "trace.h"

#include <time.h>

#include <algorithm>
#include <chrono>

#include "clock.h"
#include "key_text.h"
#include "spool.h"
#include "status_line.h"

namespace pinpad {
namespace {

// The calendar, read only for a trace stamped with it: every wait and
// every other stamp is on the steady clock (clock.h).
int64_t wallNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "+0.203  "
std::string seconds(int64_t ms) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "+%lld.%03lld  ", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  return stamp;
}

// "2026-12-26T14:03:07.215+01:00  ": the local time of `wallMs` and the
// offset the zone had then (summer time or not), both from one reading.
// False when the C library cannot turn it into a date.
bool dateAndTime(int64_t wallMs, std::string &out) {
  int64_t whole = wallMs / 1000, milli = wallMs % 1000;
  if (milli < 0) {
    milli += 1000;
    --whole;
  }
  const time_t t = static_cast<time_t>(whole);
  struct tm local = {};
  long east = 0;  // seconds
#if defined(_WIN32)
  // The C runtime's zone (TZ, else the system's): the offset is how far the
  // local time it gives is from the moment itself.
  if (localtime_s(&local, &t) != 0) return false;
  struct tm asUtc = local;
  const time_t localAsUtc = _mkgmtime(&asUtc);
  if (localAsUtc == static_cast<time_t>(-1)) return false;
  east = static_cast<long>(localAsUtc - t);
#else
  if (localtime_r(&t, &local) == nullptr) return false;
  east = local.tm_gmtoff;
#endif
  const char sign = east < 0 ? '-' : '+';
  const long eastAbs = east < 0 ? -east : east;
  const long minutes = eastAbs / 60;
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<int>(milli), sign, minutes / 60, minutes % 60);
  out = stamp;
  // A zone off by whole minutes, as every zone of today is, ends there; one
  // off by seconds too (TZ=<+013030>-1:30:30) gives them, or the stamp
  // would name another moment.
  if (eastAbs % 60 != 0) {
    std::snprintf(stamp, sizeof stamp, ":%02ld", eastAbs % 60);
    out += stamp;
  }
  out += "  ";
  return true;
}

}  // namespace

const char *traceTimeName(TraceTime time) {
  switch (time) {
    case TraceTime::Delta:
      return "delta";
    case TraceTime::Wall:
      return "wall";
    case TraceTime::Start:
      break;
  }
  return "start";
}

Trace::Trace(std::FILE *stream, int64_t (*clock)(), int64_t (*wallClock)())
    : stream_(stream),
      clock_(clock != nullptr ? clock : nowMs),
      wallClock_(wallClock != nullptr ? wallClock : wallNowMs),
      start_(clock_()) {}

Trace::Trace(Spool *spool, int64_t (*clock)(), int64_t (*wallClock)())
    : Trace(static_cast<std::FILE *>(nullptr), clock, wallClock) {
  spool_ = spool;
}

int64_t Trace::ms() const { return clock_() - start_; }

Trace::Moment Trace::now() const {
  Moment at;
  at.ms = ms();
  if (time_ == TraceTime::Wall) at.wallMs = wallClock_();
  return at;
}

void Trace::line(const std::string &text) { lineAt(now(), text); }

std::string Trace::stamp(const Moment &at) const {
  if (time_ == TraceTime::Delta) {
    // A line stamped before the latest one (a folded run of reads, stamped
    // at its start) is 0 after it, never a negative time.
    return seconds(std::max<int64_t>(0, at.ms - lastMs_));
  }
  std::string wall;
  // A calendar the C library cannot read still gives the time since start.
  if (time_ == TraceTime::Wall && dateAndTime(at.wallMs, wall)) return wall;
  return seconds(at.ms);
}

void Trace::stamped(const Moment &at) { lastMs_ = std::max(lastMs_, at.ms); }

void Trace::lineAt(const Moment &at, const std::string &text) {
  if (spool_ != nullptr) {
    // A delta counts from the last line kept: one dropped is none a reader
    // could add up.
    if (dropped_ > 0 && spool_->put(stamp(at) + std::to_string(dropped_) +
                                    " trace lines dropped: the trace is read slower than it "
                                    "comes\n")) {
      stamped(at);
      dropped_ = 0;
    }
    if (dropped_ > 0 || !spool_->put(stamp(at) + text + "\n")) {
      ++dropped_;
      return;
    }
    stamped(at);
    return;
  }
  const std::string whole = stamp(at) + text + "\n";
  stamped(at);
  if (status_ != nullptr) {
    status_->printAbove(whole);
    return;
  }
  // A trace that cannot be written does not stop the exchange.
  std::fwrite(whole.data(), 1, whole.size(), stream_);
  std::fflush(stream_);
}

std::string Trace::hex(const unsigned char *bytes, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    char two[4];
    std::snprintf(two, sizeof two, "%s%02X", i == 0 ? "" : " ", bytes[i]);
    out += two;
  }
  return out;
}

namespace {

constexpr int64_t kLongestRunMs = 10000;

}  // namespace

void TracedPort::endRun() {
  if (runCount_ == 0) return;
  trace_.lineAt(runStart_, "read(" + std::to_string(runTimeout_) +
                               ") = " + std::to_string(runResult_) + ", no byte, x" +
                               std::to_string(runCount_) + " in " +
                               std::to_string(runEnd_ - runStart_.ms) + " ms");
  runCount_ = 0;
}

template <typename Call>
int32_t TracedPort::traced(const std::string &call, Call passOn) {
  endRun();
  const int32_t result = passOn();
  trace_.line(call + " = " + std::to_string(result));
  return result;
}

int32_t TracedPort::open(int32_t mode) {
  return traced("open(" + std::to_string(mode) + ")",
                [&] { return inner_.open(innerPort_, mode); });
}

int32_t TracedPort::close() {
  return traced("close", [&] { return inner_.close(innerPort_); });
}

int32_t TracedPort::read(void *destination, int32_t length, int32_t timeout) {
  // On both clocks: a run is stamped where it began.
  const Trace::Moment start = trace_.now();
  const int32_t result = inner_.read(innerPort_, destination, length, timeout);
  const int64_t end = trace_.ms();
  if (result == 1 && destination != nullptr) {
    endRun();
    // The byte by its name in the protocol, or "*": never a key.
    trace_.line("read(" + std::to_string(timeout) + ") -> " +
                byteName(*static_cast<const unsigned char *>(destination)));
    return result;
  }
  if (runCount_ > 0 &&
      (runTimeout_ != timeout || runResult_ != result || end - runStart_.ms >= kLongestRunMs)) {
    endRun();
  }
  if (runCount_ == 0) {
    runStart_ = start;
    runTimeout_ = timeout;
    runResult_ = result;
  }
  ++runCount_;
  runEnd_ = end;
  return result;
}

int32_t TracedPort::write(const void *source, int32_t length) {
  endRun();
  const int32_t result = inner_.write(innerPort_, source, length);
  const auto *bytes = static_cast<const unsigned char *>(source);
  const size_t n = length > 0 && source != nullptr ? static_cast<size_t>(length) : 0;
  // What the module writes is commands, never keys.
  const char *name = commandName(bytes, n);
  trace_.line("write(" + Trace::hex(bytes, n) + ") = " + std::to_string(result) +
              (name ? std::string("  ") + name : ""));
  return result;
}

int32_t TracedPort::flush() {
  return traced("flush", [&] { return inner_.flush(innerPort_); });
}

}  // namespace pinpad
