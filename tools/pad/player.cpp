// SPDX-License-Identifier: MIT
#include "player.h"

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

// What the host sent instead, as the messages show it, by the trace's
// rules: a command it begins with in hex, with its name; other bytes by
// their names in the protocol and as stars otherwise, for a host's line
// left echoing sends the keys back.
constexpr size_t kShownBytes = 16;

// Keys typed on the panel ahead of the placeholders that take them.
constexpr size_t kMaxTypedAhead = 256;

std::string described(const std::vector<uint8_t> &bytes) {
  for (const protocol::CommandBytes &c : protocol::kCommands) {
    // The size is tested first, so that a short input is never compared past its end. Bytes after
    // the command are left out of the text.
    if (bytes.size() >= c.length && std::equal(c.bytes, c.bytes + c.length, bytes.begin())) {
      return Trace::hex(c.bytes, c.length) + " (the " + c.name + ")";
    }
  }
  // Of 40 bytes, the first 16 are named and " ... (40 bytes)" follows.
  std::string text = byteNames(bytes.data(), std::min(bytes.size(), kShownBytes));
  if (bytes.size() > kShownBytes) text += " ... (" + std::to_string(bytes.size()) + " bytes)";
  return text;
}

}  // namespace

Player::Player(PlaySettings settings, std::unique_ptr<ServedLine> line)
    : settings_(std::move(settings)), core_(std::move(line), settings_) {}

std::string Player::where(const Step &step) const {
  return settings_.file + ":" + std::to_string(step.line) + ": ";
}

// Turns a scenario's delay into a point in time on nowMs(). At speed 2, 500 ms become 250; a speed
// of 0 or less drops the delay altogether.
int64_t Player::after(long ms) const {
  if (settings_.speed <= 0) return nowMs();
  return nowMs() + static_cast<int64_t>(static_cast<double>(ms) / settings_.speed);
}

// Looks at the stop without waiting. It does not set stopped_, which is for a stop noticed in the
// middle of a step.
bool Player::stopped() const {
  return readyNow(stop_);
}

void Player::report() {
  core_.report(steps_, current_ != nullptr ? current_->line : 0);
}

void Player::sessionBegins(protocol::Command command) {
  // A new session ends the one open, if any.
  sessionEnds();
  // A close command only ends the session; there is nothing to begin.
  if (command == protocol::Command::Close) return;
  core_.begin(command == protocol::Command::Entry ? PadSession::Entry : PadSession::Keys, command);
}

void Player::sessionEnds() {
  // Keys typed while no host asked are not the next session's.
  core_.end();
  typedAhead_.clear();
  nextTyped_ = 0;
}

// Call it only after a wait reported the panel ready, as that implies there is a panel. Keys are
// stored here and handed out one at a time by typedKey.
void Player::servePanel() {
  core_.panel()->takeKeys([this](const SecretText &keys) -> long {
    if (core_.session() == PadSession::None || !settings_.typedOnPanel) return -1;
    // Once every stored key is used, the text is emptied so that the limit counts from zero again.
    if (nextTyped_ == typedAhead_.size()) {
      typedAhead_.clear();
      nextTyped_ = 0;
    }
    long taken = 0;
    // With 250 keys stored, a batch of ten has six taken, and the panel is told 6.
    for (size_t i = 0; i < keys.size() && typedAhead_.size() < kMaxTypedAhead; ++i, ++taken) {
      typedAhead_.append(static_cast<char>(keys[i]));
    }
    return taken;
  });
}

// Runs the steps in order on the caller's thread. A stop in the middle of a step comes back as
// success with stopped_ set, so the status alone does not tell whether to go on. `end` stays
// Stopped unless a step hangs up or the last step is done.
Status Player::play(Waitable stop, End &end) {
  stop_ = stop;
  stopped_ = false;
  end = End::Stopped;
  scenario::Cursor cursor(settings_.scenario);
  for (const Step *next = cursor.next(); next != nullptr; next = cursor.next()) {
    // However short a step, a stop ends the play before the next one.
    if (stopped()) return Status();
    ++steps_;
    current_ = next;
    report();
    const Status played = step(*next, end);
    if (!played || stopped_ || end == End::HungUp) return played;
  }
  // A key-by-key session the scenario left open is closed here, so it is counted and the panel's
  // last status shows none.
  sessionEnds();
  report();
  core_.trace("the scenario is played");
  core_.line().waitUntilRead(stop_);
  end = End::Played;
  return Status();
}

Status Player::step(const Step &step, End &end) {
  end = End::Stopped;
  if (const auto *expect = std::get_if<scenario::Expect>(&step.what)) {
    return this->expect(step, *expect);
  }
  if (const auto *send = std::get_if<scenario::Send>(&step.what)) {
    return this->send(step, *send);
  }
  if (const auto *silent = std::get_if<scenario::Silent>(&step.what)) {
    core_.trace("silent for " + std::to_string(silent->ms) + " ms");
    return pause(after(silent->ms));
  }
  if (std::holds_alternative<scenario::HangUp>(step.what)) {
    // The host gets to read what was sent before the line goes, because a hang-up discards what is
    // unread.
    core_.line().waitUntilRead(stop_);
    core_.trace("hang up");
    core_.line().hangUp();
    end = End::HungUp;
  }
  return Status();
}

// Does one wait and takes in whatever it brought. Host bytes are added to received_, where they
// stay until an expect step takes them, so bytes that come early, during a pause or a send, are
// not lost. It may return with nothing new, so callers loop and check their own deadline.
Status Player::readHost(int timeoutMs) {
  PadCore::Wanted wanted;
  wanted.stop = stop_;
  wanted.panel = true;
  // The count of hosts is only shown on the panel, so without one there is no need to wake for it.
  wanted.hosts = core_.panel() != nullptr;
  PadCore::Woken woken;
  const Status waited = core_.wait(wanted, timeoutMs, "the host", woken);
  if (!waited || woken.interrupted) return waited;
  if (woken.stopped) return stopped_ = true, Status();
  if (woken.panel) servePanel();
  if (woken.hosts) {
    core_.line().hostsChanged();
    report();
  }
  unsigned char bytes[256];
  size_t n = 0;
  bool idle = false;
  const Status read = core_.fromHost(woken, bytes, sizeof bytes, n, idle);
  if (!read) return read;
  received_.insert(received_.end(), bytes, bytes + n);
  // Only expect takes bytes out, so a host that keeps sending while no step wants its bytes would
  // otherwise make this grow without end.
  if (received_.size() > scenario::kMaxHeldBytes) {
    return Status::failed((current_ != nullptr ? where(*current_) : settings_.file + ": ") +
                          "the host sent more than " + std::to_string(scenario::kMaxHeldBytes) +
                          " bytes that no step took: " + described(received_));
  }
  if (idle) {
    // No host has the line open: waited out all the same, never spun on.
    WaitItem stop{stop_, kReadable};
    if (waitAny(&stop, 1, std::min(timeoutMs, 20)) > 0) stopped_ = true;
  }
  return Status();
}

// Keeps reading the host while the time passes. 250 ms are waited as 100, 100 and 50 if nothing
// comes; a time already past returns at once without reading.
Status Player::pause(int64_t untilMs) {
  for (;;) {
    const int64_t left = untilMs - nowMs();
    if (left <= 0) return Status();
    const Status read = readHost(static_cast<int>(std::min<int64_t>(left, 100)));
    if (!read || stopped_) return read;
  }
}

Status Player::expect(const Step &step, const scenario::Expect &expect) {
  // The limit is in real milliseconds: unlike the delays, it does not go through after() and so is
  // not changed by the speed.
  const int64_t giveUp = nowMs() + expect.withinMs;
  const std::vector<uint8_t> &wanted = expect.bytes;
  for (;;) {
    const size_t have = std::min(received_.size(), wanted.size());
    if (!std::equal(received_.begin(), received_.begin() + static_cast<long>(have),
                    wanted.begin())) {
      return Status::failed(where(step) + "expected " + expect.awaited() + ", the host sent " +
                            described(received_));
    }
    if (have == wanted.size()) {
      // Only the matched bytes go. If 0x83 came right behind the command, it stays for the next
      // expect step.
      received_.erase(received_.begin(), received_.begin() + static_cast<long>(have));
      core_.trace("recv " + Trace::hex(wanted.data(), wanted.size()) + "  " +
                  (expect.command != nullptr ? expect.command->name : "bytes"));
      // A new entry or session: the person types the keys from the first.
      if (expect.startsSession()) nextKey_ = 0;
      if (expect.command != nullptr) sessionBegins(expect.command->command);
      report();
      if (settings_.status != nullptr) settings_.status->setStars(0);
      return Status();
    }
    const int64_t left = giveUp - nowMs();
    if (left <= 0) {
      return Status::failed(where(step) + "expected " + expect.awaited() + " within " +
                            std::to_string(expect.withinMs) + " ms, " +
                            (received_.empty() ? "and none came" : "the host sent only part of it"));
    }
    const Status read = readHost(static_cast<int>(std::min<int64_t>(left, 100)));
    if (!read || stopped_) return read;
  }
}

// Returns one key, those stored from the panel before any from the keyboard. When it returns
// success with stopped_ set, `key` holds nothing, so the caller must test both.
Status Player::typedKey(unsigned char &key) {
  Keyboard *keyboard = settings_.keyboard;
  for (;;) {
    if (nextTyped_ < typedAhead_.size()) {
      key = typedAhead_[nextTyped_++];
      return Status();
    }
    PadCore::Wanted wanted;
    wanted.stop = stop_;
    wanted.keyboard = keyboard != nullptr ? keyboard->fd() : kNothing;
    wanted.panel = true;
    PadCore::Woken woken;
    const Status waited = core_.wait(wanted, 100, "the keyboard", woken);
    if (!waited) return waited;
    if (woken.ready == 0) {
      // Time ran out with nothing typed: this lets the decoder settle a lone ESC that might have
      // begun a longer sequence.
      if (keyboard != nullptr) keyboard->decoder().quiet();
      continue;
    }
    if (woken.stopped) return stopped_ = true, Status();
    if (woken.panel) servePanel();
    if (woken.line & (kReadable | kGone)) {
      // The host may send while a person is typing. Its bytes go through readHost, so they are
      // held for a later step under the same limit.
      const Status read = readHost(0);
      if (!read || stopped_) return read;
    }
    if (keyboard != nullptr && woken.keyboard) {
      int typed = -1;
      const Status got = keyTyped(*keyboard, typed);
      if (!got) return got;
      if (typed >= 0) {
        key = static_cast<unsigned char>(typed);
        return Status();
      }
    }
  }
}

// Without typing, the whole step is built first and written in one go. With typing, STX, two keys
// and ETX go out as STX, then the first key, then the second key together with ETX, because each
// wait for a key first flushes what was gathered.
Status Player::send(const Step &step, const scenario::Send &send) {
  const Status paused = pause(after(send.afterMs));
  if (!paused || stopped_) return paused;
  SecretText bytes;
  for (const scenario::Item &item : send.items) {
    for (unsigned n = 0; n < item.count; ++n) {
      if (!item.key) {
        bytes.append(static_cast<char>(item.byte));
        continue;
      }
      if (!settings_.typed()) {
        // Refused when the file was read; never read past the keys.
        if (nextKey_ >= settings_.keys.size()) {
          return Status::failed(where(step) + "the keys of --keys ran out");
        }
        // The position carries on over several send steps. It returns to the first key only when
        // an expect step sees a command that starts a session.
        bytes.append(static_cast<char>(settings_.keys[nextKey_++]));
        continue;
      }
      // What is typed goes out as it is typed: the bytes before it first.
      const Status before = writeAll(bytes);
      if (!before || stopped_) return before;
      bytes.clear();
      unsigned char key = 0;
      const Status typed = typedKey(key);
      if (!typed || stopped_) return typed;
      bytes.append(static_cast<char>(key));
    }
  }
  return writeAll(bytes);
}

// Writes all of `bytes`, however few the line takes at a time, and returns early with success and
// stopped_ set on a stop. The trace and the session state are updated only for bytes the line
// took, so a retry does not count them again.
Status Player::writeAll(const SecretText &bytes) {
  size_t sent = 0;
  int stars = 0;
  while (sent < bytes.size()) {
    const unsigned char *from = reinterpret_cast<const unsigned char *>(bytes.view().data()) + sent;
    size_t n = 0;
    const Status written = core_.toHost(from, bytes.size() - sent, n);
    if (!written) return written;
    if (n == 0) {
      // The host is not reading yet: wait for room (a pseudo-terminal does
      // not always say when it has some), never spin.
      WaitItem items[2] = {core_.line().waitItem(kWritable), {stop_, kReadable}};
      if (waitAny(items, 2, 20) > 0 && items[1].ready != 0) return stopped_ = true, Status();
      continue;
    }
    bool ended = false;
    for (size_t i = 0; i < n; ++i) {
      const unsigned char c = from[i];
      // A name that begins with a star is a byte the trace masks; that is what counts as a key
      // here.
      const char *name = byteName(c);
      core_.trace(std::string("send ") + name);
      stars += name[0] == '*';
      if (c == protocol::kBs) {
        core_.setStars(0);
      } else if (name[0] == '*') {
        core_.setStars(core_.stars() + 1);
      }
      // Only an entry ends by a byte sent. A key-by-key session stays open after its CR until the
      // host's next command or the end of the play.
      ended = ended || (core_.session() == PadSession::Entry && protocol::endsEntry(c));
    }
    sent += n;
    // Done after the whole burst, since ending the session clears the star count and the keys
    // typed ahead; the report below then shows the session closed.
    if (ended) sessionEnds();
    report();
    // Stars for what the person typed, as the built-in pad shows them.
    if (settings_.keyboard != nullptr && settings_.status != nullptr) {
      settings_.status->setStars(stars);
    }
  }
  return Status();
}

}  // namespace pinpad
