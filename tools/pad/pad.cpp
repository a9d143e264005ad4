// SPDX-License-Identifier: MIT
#include "pad.h"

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
// What a host reads of a pad at another speed: bytes with the high bit
// set, as a line at the wrong speed mostly gives, and which a real pad's
// replies (STX, digits and letters, ETX, CR) never hold. Made of nothing
// that came or was typed: noise never carries a key.
constexpr unsigned char kNoise[] = {0xFE, 0x80, 0xF8, 0xE0};

}  // namespace

Pad::Pad(PadSettings settings, std::unique_ptr<ServedLine> line)
    : settings_(std::move(settings)), core_(std::move(line), settings_) {}

Pad::~Pad() = default;

Status Pad::open() {
  const Status opened = core_.open();
  if (opened) device_ = core_.device();
  return opened;
}

void Pad::hostsChanged() {
  if (core_.line().hostsChanged() == 0 && core_.session() != Session::None &&
      next_ < queue_.size()) {
    core_.trace("the host closed the line: the rest of the reply is dropped");
    queue_.clear();
    next_ = 0;
    blocked_ = false;
    exchangeEnded();
  }
}

// Whoever asked is gone with the line: the session ends here, and what
// it had not yet sent (keys typed among it) goes to no one, now or once
// the line is back.
void Pad::lineWentAway() {
  if (core_.line().timesGone() == linesGone_) return;
  linesGone_ = core_.line().timesGone();
  command_.clear();
  if (core_.session() == Session::None) return;
  core_.trace("the line went away: the session under way ends");
  queue_.clear();
  next_ = 0;
  blocked_ = false;
  exchangeEnded();
}

void Pad::startReply(Session session, protocol::Command command, SecretText bytes) {
  core_.begin(session, command);
  queue_ = std::move(bytes);
  next_ = 0;
  nextAtMs_ = nowMs() + settings_.delayMs;
  sentInReply_ = 0;
  entryKeyed_ = false;
  blocked_ = false;
  if (settings_.typed()) {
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
    core_.trace("recv " + Trace::hex(command->bytes, command->length) + "  " + command->name);
    command_.clear();
    if (core_.session() != Session::None) {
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
    core_.trace("recv " + byteNames(bytes, command_.size()) + "  ignored");
    command_.clear();
    // An ESC that did not fit may begin the next command.
    if (byte == protocol::kEsc) command_ = std::string(1, static_cast<char>(byte));
    return;
  }
  command_.clear();
  core_.trace("recv " + Trace::hex(command->bytes, command->length) + "  " + command->name +
        (settings_.silent ? " (silent: no answer)" : ""));
  if (settings_.silent) return;
  SecretText reply;
  const SecretText &keys = settings_.keys;
  if (command->command == protocol::Command::Entry) {
    reply.append(static_cast<char>(STX));
    if (!settings_.typed()) {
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
  if (!settings_.typed()) {
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] != 0) reply.append(static_cast<char>(keys[i]));
    }
    if (reply.empty() || !endsEntry(reply[reply.size() - 1])) {
      reply.append(static_cast<char>(CR));
    }
  }
  startReply(Session::Keys, command->command, std::move(reply));
}

Status Pad::hearGarbled(size_t count, bool &garbled) {
  garbled = false;
  if (settings_.baud <= 0) return Status();
  const long host = core_.line().hostSpeed();
  if (host <= 0 || host == settings_.baud) return Status();
  garbled = true;
  core_.trace("recv " + std::to_string(count) + (count == 1 ? " byte" : " bytes") + " at " +
              std::to_string(host) + " baud, the pad's line is at " +
              std::to_string(settings_.baud) + ": not understood, answered with noise");
  // What came half way through a command is no beginning of the next.
  command_.clear();
  unsigned char noise[64];
  const size_t length = count < sizeof noise ? count : sizeof noise;
  for (size_t i = 0; i < length; ++i) noise[i] = kNoise[i % sizeof kNoise];
  // Noise the line does not take is lost, as on a wire.
  size_t took = 0;
  return core_.toHost(noise, length, took);
}

void Pad::hangUp() {
  // The bytes sent are the host's before the line goes: a hang-up discards
  // what is still unread.
  if (sentInReply_ > 0) core_.line().waitUntilRead(kNothing);
  core_.trace("hang up after " + std::to_string(sentInReply_) + " byte" + (sentInReply_ == 1 ? "" : "s") +
        " of the reply");
  core_.line().hangUp();
  hungUp_ = true;
}

void Pad::exchangeEnded() {
  if (core_.end() && settings_.status != nullptr && settings_.ownsCountdown) {
    settings_.status->stopCountdown();
  }
  ended_ = true;
}

// Sends the bytes of the reply that are due.
Status Pad::sendDue() {
  while (core_.session() != Session::None && next_ < queue_.size() && !hungUp_ && !blocked_ &&
         nowMs() >= nextAtMs_) {
    // The pad writes a byte at a time: each is a burst of its own, shown
    // before the state it makes.
    const unsigned char c = queue_[next_];
    size_t took = 0;
    const Status written = core_.toHost(&c, 1, took);
    if (!written) return written;
    lineWentAway();
    if (core_.session() == Session::None) return Status();
    if (took == 0) {
      blocked_ = true;  // the host is not reading: once the line takes more
      return Status();
    }
    ++next_;
    ++sentInReply_;
    nextAtMs_ = nowMs() + settings_.gapMs;
    core_.trace(std::string("send ") + byteName(c));
    if (c == BS) {
      core_.setStars(0);
    } else if (c != STX && !endsEntry(c)) {
      core_.setStars(core_.stars() + 1);
    }
    if (settings_.status != nullptr && settings_.keyboard != nullptr) {
      settings_.status->setStars(core_.stars());
    }
    if (settings_.hangupAfter >= 0 && sentInReply_ >= settings_.hangupAfter) {
      hangUp();
      return Status();
    }
    const bool replySent = next_ == queue_.size();
    if (core_.session() == Session::Entry && replySent && endsEntry(c)) exchangeEnded();
    core_.report();
  }
  return Status();
}

bool Pad::typedKey(unsigned char key) {
  const Session session = core_.session();
  if (session == Session::None || (session == Session::Entry && entryKeyed_)) return false;
  queue_.append(static_cast<char>(key));
  if (session == Session::Entry && key == CR) entryKeyed_ = true;
  return true;
}

long Pad::typedOnPanel(const SecretText &keys) {
  if (core_.session() == Session::None || !settings_.typedOnPanel) return -1;
  long taken = 0;
  for (size_t i = 0; i < keys.size() && typedKey(keys[i]); ++i) ++taken;
  return taken;
}

Status Pad::serve(Waitable stop, End &end) {
  Keyboard *keyboard = settings_.keyboard;
  Panel *panel = settings_.panel;
  for (;;) {
    core_.report();
    const Status sent = sendDue();
    if (!sent) return sent;
    if (hungUp_) return end = End::HungUp, Status();
    if (ended_ && settings_.once) {
      // After the close command nothing more is owed; after an entry, the
      // host reads the end of the reply first.
      if (!closed_) core_.line().waitUntilRead(stop);
      return end = End::Once, Status();
    }
    // Idle, the pad sleeps until something comes: a lone ESC half through
    // a key's sequence is the one thing that times out.
    int timeout = keyboard != nullptr && keyboard->decoder().inSequence() ? 100 : -1;
    const Session session = core_.session();
    if (blocked_) {
      // A pseudo-terminal does not always say when its reader made room:
      // the write is tried again now and then, never in a busy loop.
      timeout = 20;
    } else if (session != Session::None && next_ < queue_.size()) {
      const int64_t wait = nextAtMs_ - nowMs();
      timeout = wait <= 0 ? 0 : static_cast<int>(wait < 100 ? wait : 100);
    }
    // Keys are taken from the keyboard only while a session wants them; the
    // rest waits in the terminal's queue.
    const bool wantKeys = keyboard != nullptr && (session == Session::Keys ||
                                                  (session == Session::Entry && !entryKeyed_));
    PadCore::Wanted wanted;
    wanted.lineEvents = static_cast<short>(kReadable | (blocked_ ? kWritable : 0));
    wanted.stop = stop;
    wanted.keyboard = wantKeys ? keyboard->fd() : kNothing;
    wanted.hosts = true;
    wanted.panel = true;
    PadCore::Woken woken;
    const Status waited = core_.wait(wanted, timeout, "the host", woken);
    if (!waited) return waited;
    if (woken.interrupted) continue;
    if (woken.stopped) return end = End::Stopped, Status();
    if (woken.ready == 0 && keyboard != nullptr) keyboard->decoder().quiet();
    blocked_ = false;
    if (woken.hosts) hostsChanged();
    unsigned char bytes[64];
    size_t n = 0;
    bool idle = false;
    const Status read = core_.fromHost(woken, bytes, sizeof bytes, n, idle);
    if (!read) return read;
    lineWentAway();
    bool garbled = false;
    const Status heard = n > 0 ? hearGarbled(n, garbled) : Status();
    if (!heard) return heard;
    for (size_t i = 0; i < n && !garbled; ++i) received(bytes[i]);
    if (hungUp_) return end = End::HungUp, Status();
    // A pseudo-terminal no host holds: not while the pad holds its side;
    // waited out anyway.
    if (idle) sleepMs(20);
    if (wantKeys && woken.keyboard) {
      int key = -1;
      const Status typed = keyTyped(*keyboard, key);
      if (!typed) return typed;
      if (key >= 0) typedKey(static_cast<unsigned char>(key));
    }
    if (woken.panel) {
      panel->takeKeys([this](const SecretText &keys) { return typedOnPanel(keys); });
    }
  }
}

}  // namespace pinpad
