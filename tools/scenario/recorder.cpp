// SPDX-License-Identifier: MIT
#include "recorder.h"

#include <algorithm>
#include <vector>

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

// What a recording keeps free of the reader's limits for its last lines:
// the hangup and the comments that say what was left out.
constexpr size_t kLastBytes = 64 * 1024;
constexpr size_t kLastSteps = 16;
// The most a comment written before a step may take.
constexpr size_t kCommentBytes = 160;

std::string counted(uint64_t count, const char *one, const char *many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

Recorder::~Recorder() { static_cast<void>(close()); }

Status Recorder::claim(const std::string &path) { return file_.claim(path); }

void Recorder::begin(const char *by, Spool *spool, void (*onFailure)(const std::string &)) {
  if (!file_.isOpen()) return;
  const Status begun = file_.begin();
  if (!begun) {
    failure_ = begun;
    return;
  }
  spool_ = spool;
  onFailure_ = onFailure;
  // Lines end in LF on every system: a recording plays anywhere.
  write(kVersionLine);
  write(std::string("# recorded by ") + by + "; keys are placeholders");
}

Status Recorder::writeNow(const std::string &text) { return file_.write(text); }

void Recorder::write(const std::string &line) {
  if (!file_.isOpen() || !failure_) return;
  written_ += line.size() + 1;
  if (spool_ != nullptr) {
    if (!spool_->put(line + "\n") && !spool_->failed()) {
      failure_ = Status::failed("cannot write " + file_.path() +
                                ": it takes the recording slower than it comes");
      if (onFailure_ != nullptr) onFailure_(failure_.why());
    }
    return;
  }
  failure_ = file_.write(line + "\n");
}

long Recorder::since(int64_t atMs) {
  const long ms = lastMs_ < 0 || atMs < lastMs_ ? 0 : static_cast<long>(atMs - lastMs_);
  lastMs_ = atMs;
  return std::min(ms, kMaxMs);
}

void Recorder::noCommand() {
  if (strayHostBytes_ == 0) return;
  write("# the host sent " + counted(strayHostBytes_, "byte", "bytes") + " that are no command");
  strayHostBytes_ = 0;
}

void Recorder::replyLeftOut() {
  if (replyLeftOut_ == 0) return;
  write("# the pad sent " + counted(replyLeftOut_, "byte", "bytes") +
        " more here, not recorded: a recording holds " + std::to_string(kMostReplyBytes) +
        " bytes of a reply");
  replyLeftOut_ = 0;
}

bool Recorder::room(size_t steps, size_t bytes) {
  if (full_) return false;
  if (steps_ + steps <= kMaxSteps - kLastSteps &&
      written_ + bytes + 2 * kCommentBytes <= kMaxFileBytes - kLastBytes) {
    steps_ += steps;
    return true;
  }
  replyLeftOut();
  noCommand();
  write("# the recording is full: what passed after this is counted, not recorded");
  full_ = true;
  return false;
}

void Recorder::sayLeftOut() {
  replyLeftOut();
  noCommand();
  if (!full_ || leftOutSaid_) return;
  std::string line = "# left out, the recording being full: " +
                     counted(fullCommands_, "command", "commands") + " of the host, " +
                     counted(fullPadBytes_, "byte", "bytes") + " of the pad";
  if (fullHungUp_) line += "; then the pad's line hung up";
  write(line);
  leftOutSaid_ = true;
}

void Recorder::fromHost(int64_t atMs, const uint8_t *bytes, size_t length) {
  hostBytes_.feed(
      bytes, length,
      [&](const protocol::CommandBytes &command) {
        const long waited = since(atMs);
        replyBytes_ = 0;
        std::string line = std::string("expect ") + commandWord(command.command);
        // The host took this long before: the replay waits as long, and more.
        if (waited + kDefaultWithinMs / 2 > kDefaultWithinMs) {
          line += " within " + std::to_string(std::min(kMaxMs, waited + kDefaultWithinMs));
        }
        if (!room(1, line.size() + 1)) {
          ++fullCommands_;
          return;
        }
        replyLeftOut();
        noCommand();
        write(line);
      },
      // Never their values: a host's side left echoing sends keys back.
      [&](size_t count) { strayHostBytes_ += count; });
}

void Recorder::fromPad(int64_t atMs, const uint8_t *bytes, size_t length) {
  if (length == 0) return;
  const long waited = since(atMs);
  if (full_) {
    fullPadBytes_ += length;
    return;
  }
  const size_t kept = std::min(length, kMostReplyBytes - std::min(replyBytes_, kMostReplyBytes));
  replyBytes_ += kept;
  if (kept == 0) {
    replyLeftOut_ += length;
    return;
  }
  std::vector<std::string> lines;
  std::string line = "send after " + std::to_string(waited);
  size_t items = 0;
  for (size_t i = 0; i < kept;) {
    if (items == kItemsPerLine) {
      lines.push_back(line);
      line = "send";
      items = 0;
    }
    const std::string name = itemName(bytes[i]);
    size_t run = 1;
    while (name == "key" && i + run < kept && run < static_cast<size_t>(kMaxKeysAtOnce) &&
           itemName(bytes[i + run]) == name) {
      ++run;
    }
    line += " " + (run > 1 ? name + "*" + std::to_string(run) : name);
    ++items;
    i += run;
  }
  lines.push_back(line);
  size_t size = 0;
  for (const std::string &l : lines) size += l.size() + 1;
  if (!room(lines.size(), size)) {
    fullPadBytes_ += length;
    return;
  }
  replyLeftOut();
  noCommand();
  for (const std::string &l : lines) write(l);
  // Said after them, before the next step.
  replyLeftOut_ += length - kept;
}

void Recorder::hungUp(int64_t atMs) {
  const long ms = since(atMs);
  if (full_) {
    fullHungUp_ = true;
    return;
  }
  replyLeftOut();
  noCommand();
  // Room was kept for these two steps.
  if (ms > 0) write("silent " + std::to_string(ms));
  write("hangup");
}

Status Recorder::close() {
  if (!file_.isOpen()) return Status();
  sayLeftOut();
  if (spool_ != nullptr) {
    spool_->finish(3000);
    if (spool_->failed() && failure_) failure_ = Status::failed(spool_->why());
    spool_ = nullptr;
  }
  const Status closed = file_.close();
  return failure_ ? closed : failure_;
}

}  // namespace scenario
}  // namespace pinpad
