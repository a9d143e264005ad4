// SPDX-License-Identifier: MIT
#include "recorder.h"

#include <algorithm>

#include "key_text.h"
#include "protocol.h"
#include "scenario.h"
#include "spool.h"

namespace pinpad {
namespace scenario {
namespace {

// Items on one send line, so that a long burst stays within the line
// length a reader takes; the rest follows on more lines, at once.
constexpr size_t kItemsPerLine = 256;

}  // namespace

// The reason is dropped here; whoever wants it calls close() first.
Recorder::~Recorder() {
  std::string ignored;
  close(ignored);
}

bool Recorder::claim(const std::string &path, std::string &error) {
  return file_.claim(path, error);
}

void Recorder::begin(const char *by, Spool *spool, void (*onFailure)(const std::string &)) {
  if (!file_.isOpen()) return;
  // A failure here is kept in failed_ and why_: write() then drops every line, and close() returns
  // the reason.
  if (!file_.begin(why_)) {
    failed_ = true;
    return;
  }
  spool_ = spool;
  onFailure_ = onFailure;
  // Lines end in LF on every system: a recording plays anywhere.
  write(kVersionLine);
  write(std::string("# recorded by ") + by + "; keys are placeholders");
}

bool Recorder::writeNow(const std::string &text, std::string &why) {
  return file_.write(text, why);
}

void Recorder::write(const std::string &line) {
  if (!file_.isOpen() || failed_) return;
  if (spool_ != nullptr) {
    // A spool that failed by itself is left to close(), which fetches its reason; a refusal
    // without that is the recording falling behind. Setting failed_ stops later lines, so
    // onFailure_ is called once.
    if (!spool_->put(line + "\n") && !spool_->failed()) {
      failed_ = true;
      why_ = "cannot write " + file_.path() + ": it takes the recording slower than it comes";
      if (onFailure_ != nullptr) onFailure_(why_);
    }
    return;
  }
  if (!file_.write(line + "\n", why_)) failed_ = true;
}

// Moves lastMs_, so it is called once for a step. The first step and a clock that went back give
// 0; steps at 1000 and 1250 give 0 and 250.
long Recorder::since(int64_t atMs) {
  const long ms = lastMs_ < 0 || atMs < lastMs_ ? 0 : static_cast<long>(atMs - lastMs_);
  lastMs_ = atMs;
  return std::min(ms, kMaxMs);
}

// Called before a step is written, so that the count stands where the bytes came.
void Recorder::noCommand() {
  if (strayHostBytes_ == 0) return;
  write("# the host sent " + std::to_string(strayHostBytes_) +
        (strayHostBytes_ == 1 ? " byte" : " bytes") + " that are no command");
  strayHostBytes_ = 0;
}

void Recorder::fromHost(int64_t atMs, const uint8_t *bytes, size_t length) {
  hostBytes_.feed(
      bytes, length,
      [&](const protocol::CommandBytes &command) {
        noCommand();
        const long waited = since(atMs);
        // Above half the default, the step gets its own limit: the wait seen plus a full default,
        // at most kMaxMs.
        std::string line = std::string("expect ") + commandWord(command.command);
        // The host took this long before: the replay waits as long, and more.
        if (waited + kDefaultWithinMs / 2 > kDefaultWithinMs) {
          line += " within " + std::to_string(std::min(kMaxMs, waited + kDefaultWithinMs));
        }
        write(line);
      },
      // Never their values: a host's side left echoing sends keys back.
      [&](size_t count) { strayHostBytes_ += count; });
}

void Recorder::fromPad(int64_t atMs, const uint8_t *bytes, size_t length) {
  if (length == 0) return;
  noCommand();
  std::string line = "send after " + std::to_string(since(atMs));
  size_t items = 0;
  for (size_t i = 0; i < length;) {
    if (items == kItemsPerLine) {
      write(line);
      line = "send";
      items = 0;
    }
    const std::string name = itemName(bytes[i]);
    size_t run = 1;
    // Only neighbouring keys are joined, and a run is one item: STX, four digits and CR become STX
    // key*4 CR.
    while (name == "key" && i + run < length && run < static_cast<size_t>(kMaxKeysAtOnce) &&
           itemName(bytes[i + run]) == name) {
      ++run;
    }
    line += " " + (run > 1 ? name + "*" + std::to_string(run) : name);
    ++items;
    i += run;
  }
  write(line);
}

void Recorder::hungUp(int64_t atMs) {
  noCommand();
  const long ms = since(atMs);
  // hangup carries no time of its own, so the wait goes into a silent step before it.
  if (ms > 0) write("silent " + std::to_string(ms));
  write("hangup");
}

bool Recorder::close(std::string &error) {
  if (!file_.isOpen()) return true;
  noCommand();
  if (spool_ != nullptr) {
    // Lines still waiting must reach the file before it is closed below.
    spool_->finish(3000);
    // An earlier failure keeps its own reason.
    if (spool_->failed() && !failed_) {
      failed_ = true;
      why_ = spool_->why();
    }
    spool_ = nullptr;
  }
  std::string why;
  const bool closed = file_.close(why);
  if (failed_ || !closed) {
    error = failed_ ? why_ : why;
    return false;
  }
  return true;
}

}  // namespace scenario
}  // namespace pinpad
