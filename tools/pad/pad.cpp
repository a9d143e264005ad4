// SPDX-License-Identifier: MIT
#include "pad.h"

#include <errno.h>
#include <string.h>

#include <cstdio>
#include <utility>

#include "clock.h"
#include "keyboard.h"
#include "protocol.h"
#include "scenario.h"
#include "status_line.h"
#include "trace.h"
#include "wait.h"

namespace pinpad {
namespace {

using protocol::endsEntry;
constexpr unsigned char STX = protocol::kStx, ETX = protocol::kEtx, BS = protocol::kBs,
                        CR = protocol::kCr;

std::string systemError(const char *what) { return std::string(what) + ": " + strerror(errno); }

}  // namespace

Pad::Pad(PadSettings settings, std::unique_ptr<ServedLine> line)
    : settings_(std::move(settings)), line_(std::move(line)) {}

Pad::~Pad() = default;

bool Pad::open(std::string &error) {
  const Status opened = line_->open();
  if (!opened) return error = opened.why(), false;
  device_ = line_->device();
  return true;
}

void Pad::hostsChanged() {
  if (line_->hostsChanged() == 0 && session_ != Session::None && next_ < queue_.size()) {
    trace("the host closed the line: the rest of the reply is dropped");
    queue_.clear();
    next_ = 0;
    blocked_ = false;
    exchangeEnded();
  }
}

void Pad::trace(const std::string &text) {
  if (settings_.trace != nullptr) settings_.trace->line(text);
}

void Pad::startReply(Session session, protocol::Command command, SecretText bytes) {
  session_ = session;
  sessionCommand_ = scenario::commandWord(command);
  entryEndsAtMs_ = session == Session::Entry ? nowMs() + protocol::kEntrySeconds * 1000 : 0;
  queue_ = std::move(bytes);
  next_ = 0;
  nextAtMs_ = nowMs() + settings_.delayMs;
  sentInReply_ = 0;
  stars_ = 0;
  entryKeyed_ = false;
  blocked_ = false;
  if (typed()) {
    // Keys typed while no host asked are not this entry's.
    if (settings_.keyboard != nullptr) settings_.keyboard->discardTypeAhead();
    if (settings_.keyboard != nullptr && !settings_.prompt.empty()) {
      if (settings_.status != nullptr) {
        settings_.status->printAbove(settings_.prompt + "\n");
      } else {
        std::fprintf(stderr, "%s\n", settings_.prompt.c_str());
      }
    }
  }
  if (settings_.status != nullptr) {
    if (settings_.ownsCountdown) settings_.status->startCountdown(protocol::kEntrySeconds);
    settings_.status->setStars(0);
  }
  if (settings_.hangupAfter == 0) hangUp();
}

void Pad::received(unsigned char byte) {
  // The close command ends a session whatever came before it.
  const protocol::CommandBytes *command = protocol::commandOf(&byte, 1);
  if (command != nullptr && command->command == protocol::Command::Close) {
    trace("recv " + Trace::hex(command->bytes, command->length) + "  " + command->name);
    command_.clear();
    if (session_ != Session::None) {
      queue_.clear();
      next_ = 0;
    }
    exchangeEnded();
    closed_ = true;
    return;
  }
  command_ += static_cast<char>(byte);
  const auto *bytes = reinterpret_cast<const unsigned char *>(command_.data());
  command = protocol::commandOf(bytes, command_.size());
  if (command == nullptr) {
    if (protocol::beginsCommand(bytes, command_.size())) return;
    trace("recv " + byteNames(bytes, command_.size()) + "  ignored");
    command_.clear();
    // An ESC that did not fit may begin the next command.
    if (byte == protocol::kEsc) command_ = std::string(1, static_cast<char>(byte));
    return;
  }
  command_.clear();
  trace("recv " + Trace::hex(command->bytes, command->length) + "  " + command->name +
        (settings_.silent ? " (silent: no answer)" : ""));
  if (settings_.silent) return;
  SecretText reply;
  const SecretText &keys = settings_.keys;
  if (command->command == protocol::Command::Entry) {
    reply.append(static_cast<char>(STX));
    if (!typed()) {
      reply.append(keys);
      if (keys.empty() || !endsEntry(keys[keys.size() - 1])) {
        reply.append(static_cast<char>(ETX));
      }
    }
    startReply(Session::Entry, command->command, std::move(reply));
    return;
  }
  // readKey's 0 means "no key": a NUL key could never be seen in a
  // key-by-key session, so it is left out there. The session ends as a
  // person ends it, with Enter.
  if (!typed()) {
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] != 0) reply.append(static_cast<char>(keys[i]));
    }
    if (reply.empty() || !endsEntry(reply[reply.size() - 1])) {
      reply.append(static_cast<char>(CR));
    }
  }
  startReply(Session::Keys, command->command, std::move(reply));
}

void Pad::hangUp() {
  // The bytes sent are the host's before the line goes: a hang-up discards
  // what is still unread.
  if (sentInReply_ > 0) line_->waitUntilRead(kNothing);
  trace("hang up after " + std::to_string(sentInReply_) + " byte" + (sentInReply_ == 1 ? "" : "s") +
        " of the reply");
  line_->hangUp();
  hungUp_ = true;
}

void Pad::exchangeEnded() {
  if (session_ != Session::None) {
    ++exchanges_;
    if (settings_.status != nullptr && settings_.ownsCountdown) settings_.status->stopCountdown();
  }
  session_ = Session::None;
  sessionCommand_ = nullptr;
  entryEndsAtMs_ = 0;
  stars_ = 0;
  ended_ = true;
}

// Sends the bytes of the reply that are due. False when the line failed.
bool Pad::sendDue(std::string &error) {
  while (session_ != Session::None && next_ < queue_.size() && !hungUp_ && !blocked_ &&
         nowMs() >= nextAtMs_) {
    const unsigned char c = queue_[next_];
    size_t n = 0;
    const Status wrote = line_->writeSome(&c, 1, n);
    if (!wrote) {
      error = wrote.why();
      return false;
    }
    if (n == 0) {
      blocked_ = true;  // the host is not reading: once the line takes more
      return true;
    }
    ++next_;
    ++sentInReply_;
    nextAtMs_ = nowMs() + settings_.gapMs;
    trace(std::string("send ") + byteName(c));
    // The pad writes a byte at a time: each is a burst of its own, shown
    // before the state it makes.
    if (settings_.panel != nullptr) settings_.panel->passed(false, &c, 1);
    if (c == BS) {
      stars_ = 0;
    } else if (c != STX && !endsEntry(c)) {
      ++stars_;
    }
    if (settings_.status != nullptr && settings_.keyboard != nullptr) {
      settings_.status->setStars(stars_);
    }
    if (settings_.hangupAfter >= 0 && sentInReply_ >= settings_.hangupAfter) {
      hangUp();
      return true;
    }
    const bool replySent = next_ == queue_.size();
    if (session_ == Session::Entry && replySent && endsEntry(c)) exchangeEnded();
    report();
  }
  return true;
}

bool Pad::typedKey(unsigned char key) {
  if (session_ == Session::None || (session_ == Session::Entry && entryKeyed_)) return false;
  queue_.append(static_cast<char>(key));
  if (session_ == Session::Entry && key == CR) entryKeyed_ = true;
  return true;
}

long Pad::typedOnPanel(const SecretText &keys) {
  if (session_ == Session::None || !settings_.typedOnPanel) return -1;
  long taken = 0;
  for (size_t i = 0; i < keys.size() && typedKey(keys[i]); ++i) ++taken;
  return taken;
}

void Pad::report() {
  if (settings_.panel == nullptr) return;
  PadStatus now;
  now.session = session_;
  now.command = sessionCommand_;
  now.stars = stars_;  // 0 once a session ends
  now.entryEndsAtMs = entryEndsAtMs_;
  now.hosts = line_->seesHosts() ? line_->hostsOpen() : -1;
  now.exchanges = exchanges_;
  shown_.show(settings_.panel, now);
}

Pad::End Pad::serve(Waitable stop, std::string &error) {
  Keyboard *keyboard = settings_.keyboard;
  Panel *panel = settings_.panel;
  for (;;) {
    report();
    if (!sendDue(error)) return End::Failed;
    if (hungUp_) return End::HungUp;
    if (ended_ && settings_.once) {
      // After the close command nothing more is owed; after an entry, the
      // host reads the end of the reply first.
      if (!closed_) line_->waitUntilRead(stop);
      return End::Once;
    }
    // Idle, the pad sleeps until something comes: a lone ESC half through
    // a key's sequence is the one thing that times out.
    int timeout = keyboard != nullptr && keyboard->decoder().inSequence() ? 100 : -1;
    if (blocked_) {
      // A pseudo-terminal does not always say when its reader made room:
      // the write is tried again now and then, never in a busy loop.
      timeout = 20;
    } else if (session_ != Session::None && next_ < queue_.size()) {
      const int64_t wait = nextAtMs_ - nowMs();
      timeout = wait <= 0 ? 0 : static_cast<int>(wait < 100 ? wait : 100);
    }
    // Keys are taken from the keyboard only while a session wants them; the
    // rest waits in the terminal's queue.
    const bool wantKeys = keyboard != nullptr && (session_ == Session::Keys ||
                                                  (session_ == Session::Entry && !entryKeyed_));
    WaitItem items[5] = {line_->waitItem(static_cast<short>(kReadable | (blocked_ ? kWritable : 0))),
                         {stop, kReadable},
                         {wantKeys ? keyboard->fd() : kNothing, kReadable},
                         {line_->watchFd(), kReadable},
                         {panel != nullptr ? panel->keysFd() : kNothing, kReadable}};
    const int ready = waitAny(items, 5, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      error = systemError("cannot wait for the host");
      return End::Failed;
    }
    if (items[1].ready != 0) return End::Stopped;
    if (ready == 0 && keyboard != nullptr) keyboard->decoder().quiet();
    blocked_ = false;
    if (items[3].ready & kReadable) hostsChanged();
    if (items[0].ready & (kReadable | kGone)) {
      unsigned char bytes[64];
      size_t got = 0;
      const Status read = line_->readSome(bytes, sizeof bytes, got);
      if (!read) {
        error = read.why();
        return End::Failed;
      }
      const long n = static_cast<long>(got);
      if (n > 0 && panel != nullptr) panel->passed(true, bytes, static_cast<size_t>(n));
      for (long i = 0; i < n; ++i) received(bytes[i]);
      if (hungUp_) return End::HungUp;
      // A pseudo-terminal no host holds: not while the pad holds its side;
      // waited out anyway.
      if (n == 0 && !(items[0].ready & kReadable)) sleepMs(20);
    }
    if (wantKeys && (items[2].ready & (kReadable | kGone))) {
      const int key = keyboard->readKey();
      if (key == -2) {
        error = "the keyboard is gone";
        return End::Failed;
      }
      if (key >= 0) typedKey(static_cast<unsigned char>(key));
    }
    if (items[4].ready & kReadable) {
      panel->takeKeys([this](const SecretText &keys) { return typedOnPanel(keys); });
    }
  }
}

}  // namespace pinpad
