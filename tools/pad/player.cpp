// SPDX-License-Identifier: MIT
#include "player.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <utility>

#include "clock.h"
#include "keyboard.h"
#include "protocol.h"
#include "status_line.h"
#include "trace.h"
#include "wait.h"

namespace pinpad {
namespace {

using scenario::Step;

std::string systemError(const char *what) { return std::string(what) + ": " + strerror(errno); }

// What the host sent instead, as the messages show it, by the trace's
// rules: a command it begins with in hex, with its name; other bytes by
// their names in the protocol and as stars otherwise, for a host's line
// left echoing sends the keys back.
constexpr size_t kShownBytes = 16;

// Keys typed on the panel ahead of the placeholders that take them.
constexpr size_t kMaxTypedAhead = 256;

std::string described(const std::vector<uint8_t> &bytes) {
  for (const protocol::CommandBytes &c : protocol::kCommands) {
    if (bytes.size() >= c.length && std::equal(c.bytes, c.bytes + c.length, bytes.begin())) {
      return Trace::hex(c.bytes, c.length) + " (the " + c.name + ")";
    }
  }
  std::string text = byteNames(bytes.data(), std::min(bytes.size(), kShownBytes));
  if (bytes.size() > kShownBytes) text += " ... (" + std::to_string(bytes.size()) + " bytes)";
  return text;
}

}  // namespace

Player::End Player::endOf(Wait wait) {
  return wait == Wait::Done ? End::Played : wait == Wait::Stopped ? End::Stopped : End::Failed;
}

Player::Player(PlaySettings settings, std::unique_ptr<ServedLine> line)
    : settings_(std::move(settings)), line_(std::move(line)) {}

void Player::trace(const std::string &text) {
  if (settings_.trace != nullptr) settings_.trace->line(text);
}

std::string Player::where(const Step &step) const {
  return settings_.file + ":" + std::to_string(step.line) + ": ";
}

int64_t Player::after(long ms) const {
  if (settings_.speed <= 0) return nowMs();
  return nowMs() + static_cast<int64_t>(static_cast<double>(ms) / settings_.speed);
}

bool Player::stopped() const {
  return readyNow(stop_);
}

void Player::report() {
  if (settings_.panel == nullptr) return;
  PadStatus now;
  now.session = session_;
  now.command = sessionCommand_;
  now.stars = stars_;
  now.entryEndsAtMs = entryEndsAtMs_;
  now.hosts = line_->seesHosts() ? line_->hostsOpen() : -1;
  now.exchanges = exchanges_;
  now.step = steps_;
  now.line = current_ != nullptr ? current_->line : 0;
  shown_.show(settings_.panel, now);
}

void Player::sessionBegins(protocol::Command command) {
  if (command == protocol::Command::Close) {
    sessionEnds();
    return;
  }
  if (session_ != PadSession::None) ++exchanges_;
  session_ = command == protocol::Command::Entry ? PadSession::Entry : PadSession::Keys;
  sessionCommand_ = scenario::commandWord(command);
  entryEndsAtMs_ =
      session_ == PadSession::Entry ? nowMs() + protocol::kEntrySeconds * 1000 : 0;
  stars_ = 0;
  // Keys typed while no host asked are not this session's.
  typedAhead_.clear();
  nextTyped_ = 0;
}

void Player::sessionEnds() {
  if (session_ == PadSession::None) return;
  ++exchanges_;
  session_ = PadSession::None;
  sessionCommand_ = nullptr;
  entryEndsAtMs_ = 0;
  stars_ = 0;
  typedAhead_.clear();
  nextTyped_ = 0;
}

void Player::servePanel() {
  settings_.panel->takeKeys([this](const SecretText &keys) -> long {
    if (session_ == PadSession::None || !settings_.typedOnPanel) return -1;
    if (nextTyped_ == typedAhead_.size()) {
      typedAhead_.clear();
      nextTyped_ = 0;
    }
    long taken = 0;
    for (size_t i = 0; i < keys.size() && typedAhead_.size() < kMaxTypedAhead; ++i, ++taken) {
      typedAhead_.append(static_cast<char>(keys[i]));
    }
    return taken;
  });
}

Player::End Player::play(Waitable stop, std::string &error) {
  stop_ = stop;
  scenario::Cursor cursor(settings_.scenario);
  for (const Step *next = cursor.next(); next != nullptr; next = cursor.next()) {
    // However short a step, a stop ends the play before the next one.
    if (stopped()) return End::Stopped;
    ++steps_;
    current_ = next;
    report();
    const End end = step(*next, error);
    if (end != End::Played) return end;
  }
  sessionEnds();
  report();
  trace("the scenario is played");
  line_->waitUntilRead(stop_);
  return End::Played;
}

Player::End Player::step(const Step &step, std::string &error) {
  if (const auto *expect = std::get_if<scenario::Expect>(&step.what)) {
    return this->expect(step, *expect, error);
  }
  if (const auto *send = std::get_if<scenario::Send>(&step.what)) {
    return this->send(step, *send, error);
  }
  if (const auto *silent = std::get_if<scenario::Silent>(&step.what)) {
    trace("silent for " + std::to_string(silent->ms) + " ms");
    return endOf(pause(after(silent->ms), error));
  }
  if (std::holds_alternative<scenario::HangUp>(step.what)) {
    line_->waitUntilRead(stop_);
    trace("hang up");
    line_->hangUp();
    return End::HungUp;
  }
  return End::Played;
}

Player::Wait Player::readHost(int timeoutMs, std::string &error) {
  Panel *panel = settings_.panel;
  WaitItem items[4] = {line_->waitItem(kReadable),
                       {stop_, kReadable},
                       {panel != nullptr ? panel->keysFd() : kNothing, kReadable},
                       {panel != nullptr ? line_->watchFd() : kNothing, kReadable}};
  const int ready = waitAny(items, 4, timeoutMs);
  if (ready < 0) {
    if (errno == EINTR) return Wait::Done;
    error = systemError("cannot wait for the host");
    return Wait::Failed;
  }
  if (items[1].ready != 0) return Wait::Stopped;
  if (items[2].ready & kReadable) servePanel();
  if (items[3].ready & kReadable) {
    line_->hostsChanged();
    report();
  }
  if (items[0].ready & (kReadable | kGone)) {
    unsigned char bytes[256];
    size_t got = 0;
    const Status read = line_->readSome(bytes, sizeof bytes, got);
    if (!read) {
      error = read.why();
      return Wait::Failed;
    }
    const long n = static_cast<long>(got);
    if (n > 0) received_.insert(received_.end(), bytes, bytes + n);
    if (n > 0 && panel != nullptr) panel->passed(true, bytes, static_cast<size_t>(n));
    if (received_.size() > scenario::kMaxHeldBytes) {
      error = (current_ != nullptr ? where(*current_) : settings_.file + ": ") +
              "the host sent more than " + std::to_string(scenario::kMaxHeldBytes) +
              " bytes that no step took: " + described(received_);
      return Wait::Failed;
    }
    if (n == 0 && !(items[0].ready & kReadable)) {
      // No host has the line open: waited out all the same, never spun on.
      if (waitAny(&items[1], 1, std::min(timeoutMs, 20)) > 0) return Wait::Stopped;
    }
  }
  return Wait::Done;
}

Player::Wait Player::pause(int64_t untilMs, std::string &error) {
  for (;;) {
    const int64_t left = untilMs - nowMs();
    if (left <= 0) return Wait::Done;
    const Wait w = readHost(static_cast<int>(std::min<int64_t>(left, 100)), error);
    if (w != Wait::Done) return w;
  }
}

Player::End Player::expect(const Step &step, const scenario::Expect &expect,
                           std::string &error) {
  const int64_t giveUp = nowMs() + expect.withinMs;
  const std::vector<uint8_t> &wanted = expect.bytes;
  for (;;) {
    const size_t have = std::min(received_.size(), wanted.size());
    if (!std::equal(received_.begin(), received_.begin() + static_cast<long>(have),
                    wanted.begin())) {
      error = where(step) + "expected " + expect.awaited() + ", the host sent " +
              described(received_);
      return End::Failed;
    }
    if (have == wanted.size()) {
      received_.erase(received_.begin(), received_.begin() + static_cast<long>(have));
      trace("recv " + Trace::hex(wanted.data(), wanted.size()) + "  " +
            (expect.command != nullptr ? expect.command->name : "bytes"));
      // A new entry or session: the person types the keys from the first.
      if (expect.startsSession()) nextKey_ = 0;
      if (expect.command != nullptr) sessionBegins(expect.command->command);
      report();
      if (settings_.status != nullptr) settings_.status->setStars(0);
      return End::Played;
    }
    const int64_t left = giveUp - nowMs();
    if (left <= 0) {
      error = where(step) + "expected " + expect.awaited() + " within " +
              std::to_string(expect.withinMs) + " ms, " +
              (received_.empty() ? "and none came" : "the host sent only part of it");
      return End::Failed;
    }
    const Wait w = readHost(static_cast<int>(std::min<int64_t>(left, 100)), error);
    if (w != Wait::Done) return endOf(w);
  }
}

Player::Wait Player::typedKey(unsigned char &key, std::string &error) {
  Keyboard *keyboard = settings_.keyboard;
  Panel *panel = settings_.panel;
  for (;;) {
    if (nextTyped_ < typedAhead_.size()) {
      key = typedAhead_[nextTyped_++];
      return Wait::Done;
    }
    WaitItem items[4] = {{keyboard != nullptr ? keyboard->fd() : kNothing, kReadable},
                         {stop_, kReadable},
                         line_->waitItem(kReadable),
                         {panel != nullptr ? panel->keysFd() : kNothing, kReadable}};
    const int ready = waitAny(items, 4, 100);
    if (ready < 0 && errno != EINTR) {
      error = systemError("cannot wait for the keyboard");
      return Wait::Failed;
    }
    if (ready <= 0) {
      if (keyboard != nullptr) keyboard->decoder().quiet();
      continue;
    }
    if (items[1].ready != 0) return Wait::Stopped;
    if (items[3].ready & kReadable) servePanel();
    if (items[2].ready & (kReadable | kGone)) {
      const Wait w = readHost(0, error);
      if (w != Wait::Done) return w;
    }
    if (keyboard != nullptr && (items[0].ready & (kReadable | kGone))) {
      const int typed = keyboard->readKey();
      if (typed == -2) {
        error = "the keyboard is gone";
        return Wait::Failed;
      }
      if (typed >= 0) {
        key = static_cast<unsigned char>(typed);
        return Wait::Done;
      }
    }
  }
}

Player::End Player::send(const Step &step, const scenario::Send &send, std::string &error) {
  const Wait w = pause(after(send.afterMs), error);
  if (w != Wait::Done) return endOf(w);
  SecretText bytes;
  for (const scenario::Item &item : send.items) {
    for (unsigned n = 0; n < item.count; ++n) {
      if (!item.key) {
        bytes.append(static_cast<char>(item.byte));
        continue;
      }
      if (!typed()) {
        // Refused when the file was read; never read past the keys.
        if (nextKey_ >= settings_.keys.size()) {
          error = where(step) + "the keys of --keys ran out";
          return End::Failed;
        }
        bytes.append(static_cast<char>(settings_.keys[nextKey_++]));
        continue;
      }
      // What is typed goes out as it is typed: the bytes before it first.
      const Wait before = writeAll(bytes, error);
      if (before != Wait::Done) return endOf(before);
      bytes.clear();
      unsigned char key = 0;
      const Wait typed = typedKey(key, error);
      if (typed != Wait::Done) return endOf(typed);
      bytes.append(static_cast<char>(key));
    }
  }
  return endOf(writeAll(bytes, error));
}

Player::Wait Player::writeAll(const SecretText &bytes, std::string &error) {
  size_t sent = 0;
  int stars = 0;
  while (sent < bytes.size()) {
    size_t taken = 0;
    const Status wrote =
        line_->writeSome(reinterpret_cast<const unsigned char *>(bytes.view().data()) + sent,
                         bytes.size() - sent, taken);
    const long n = wrote ? static_cast<long>(taken) : -1;
    if (n == 0) {
      // The host is not reading yet: wait for room (a pseudo-terminal does
      // not always say when it has some), never spin.
      WaitItem items[2] = {line_->waitItem(kWritable), {stop_, kReadable}};
      if (waitAny(items, 2, 20) > 0 && items[1].ready != 0) return Wait::Stopped;
      continue;
    }
    if (n < 0) {
      error = wrote.why();
      return Wait::Failed;
    }
    bool ended = false;
    for (long i = 0; i < n; ++i) {
      const unsigned char c = bytes[sent + static_cast<size_t>(i)];
      const char *name = byteName(c);
      trace(std::string("send ") + name);
      stars += name[0] == '*';
      if (c == protocol::kBs) {
        stars_ = 0;
      } else if (name[0] == '*') {
        ++stars_;
      }
      ended = ended || (session_ == PadSession::Entry && protocol::endsEntry(c));
    }
    if (settings_.panel != nullptr) {
      settings_.panel->passed(
          false, reinterpret_cast<const unsigned char *>(bytes.view().data()) + sent,
          static_cast<size_t>(n));
    }
    sent += static_cast<size_t>(n);
    if (ended) sessionEnds();
    report();
    // Stars for what the person typed, as the built-in pad shows them.
    if (settings_.keyboard != nullptr && settings_.status != nullptr) {
      settings_.status->setStars(stars);
    }
  }
  return Wait::Done;
}

}  // namespace pinpad
