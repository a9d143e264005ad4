// SPDX-License-Identifier: MIT
// What a simulated pad shows to those who follow it from elsewhere, and the
// keys they type on it: the seam between the pad (or the player) and a
// front end such as pinpad-sim's control server. The pad writes every
// field and calls the panel from its own thread; the panel is free to hand
// what it is shown to other threads.
#ifndef PINPAD_PAD_PANEL_H
#define PINPAD_PAD_PANEL_H

#include <stddef.h>
#include <stdint.h>

#include <functional>

#include "wait.h"

namespace pinpad {

class SecretText;

enum class PadSession { None, Entry, Keys };

// Written by the pad, whole, at each change.
struct PadStatus {
  PadSession session = PadSession::None;
  const char *command = nullptr;  // "entry", "open1" or "open2"; nullptr with no session
  int stars = 0;                  // keys sent in the open session (Clear sets 0)
  int64_t entryEndsAtMs = 0;      // a whole-PIN entry's end, on nowMs(); 0 otherwise
  int hosts = -1;                 // hosts that have the line open; -1 when unknown
  uint64_t exchanges = 0;         // sessions ended
  long step = 0;                  // with a scenario: steps played, and the line
  long line = 0;                  // of the one playing; 0 without

  bool operator==(const PadStatus &o) const {
    return session == o.session && command == o.command && stars == o.stars &&
           entryEndsAtMs == o.entryEndsAtMs && hosts == o.hosts && exchanges == o.exchanges &&
           step == o.step && line == o.line;
  }
  bool operator!=(const PadStatus &o) const { return !(*this == o); }
};

class Panel {
 public:
  virtual ~Panel() = default;
  // After each change of the status.
  virtual void show(const PadStatus &status) = 0;
  // A burst of bytes read from the host (`fromHost`) or sent to it.
  virtual void passed(bool fromHost, const unsigned char *bytes, size_t length) = 0;
  // Readable while keys typed on the panel wait for the pad.
  virtual Waitable keysFd() const = 0;
  // Hands each waiting batch of keys, in order, to `take`, which returns
  // how many of them the pad took (from the first), or -1 when no session
  // is open to type in. Called on the pad's thread; `take` must not call
  // the panel.
  using Taker = std::function<long(const SecretText &keys)>;
  virtual void takeKeys(const Taker &take) = 0;
};

// What a pad last showed its panel: a status goes to the panel only when it
// differs, however often the pad reports it.
class Shown {
 public:
  void show(Panel *panel, const PadStatus &now) {
    if (panel == nullptr || (ever_ && now == last_)) return;
    last_ = now;
    ever_ = true;
    panel->show(now);
  }

 private:
  PadStatus last_;
  bool ever_ = false;
};

}  // namespace pinpad

#endif
