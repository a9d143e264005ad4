// SPDX-License-Identifier: MIT
#include "trace.h"

#include "clock.h"
#include "key_text.h"
#include "spool.h"
#include "status_line.h"

namespace pinpad {
Trace::Trace(std::FILE *stream, int64_t (*clock)())
    : stream_(stream), clock_(clock != nullptr ? clock : nowMs), start_(clock_()) {}

Trace::Trace(Spool *spool) : Trace(static_cast<std::FILE *>(nullptr)) { spool_ = spool; }

int64_t Trace::ms() const { return clock_() - start_; }

void Trace::line(const std::string &text) { lineAt(ms(), text); }

void Trace::lineAt(int64_t ms, const std::string &text) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "+%lld.%03lld  ", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  const std::string whole = stamp + text + "\n";
  if (spool_ != nullptr) {
    if (dropped_ > 0 && spool_->put(std::string(stamp) + std::to_string(dropped_) +
                                    " trace lines dropped: the trace is read slower than it "
                                    "comes\n")) {
      dropped_ = 0;
    }
    if (dropped_ > 0 || !spool_->put(whole)) ++dropped_;
    return;
  }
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
                               std::to_string(runEnd_ - runStart_) + " ms");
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
  const int64_t start = trace_.ms();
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
      (runTimeout_ != timeout || runResult_ != result || end - runStart_ >= kLongestRunMs)) {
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
