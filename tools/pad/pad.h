// SPDX-License-Identifier: MIT
// A PIN pad played on a line served to a host (served_line.h: a
// pseudo-terminal the host opens, or a serial line it is wired to): the one
// pad implementation behind `pinpad-sim` and `pinpad-host --simulate`.
//
// The pad answers the entry command ESC I with STX, the keys and ETX (no ETX
// when the keys end in CR, LF or ETX of their own); either open command
// (0x82, ESC E 0x81) starts a key-by-key session in which the keys go out
// one at a time followed by CR, as a person ends with Enter (no CR when the
// keys end in an end byte of their own), and the close command 0x83 ends
// it. It serves as many exchanges as the host makes. Bytes it does not know
// are ignored.
//
// A reply waits while the line is full, and is dropped once no host has the
// line open (where the line can tell): no host will read it, and the next
// must not.
//
// A line that went away (and comes back: reconnecting_line.h)
// ends the session under way as a host's close does.
//
// A pad given a speed (PadSettings::baud) on a line that shows the host's
// (a pseudo-terminal) plays a line at the wrong speed while the host's
// differs: it makes nothing of what comes, and answers each burst with as
// many bytes of noise, bytes no pad sends and never a key.
#ifndef PINPAD_SIM_PAD_H
#define PINPAD_SIM_PAD_H

#include <stdint.h>

#include <memory>
#include <string>

#include "key_text.h"
#include "pad_core.h"
#include "panel.h"
#include "protocol.h"
#include "served_line.h"
#include "status.h"

namespace pinpad {

// `keys` are sent in every exchange. What was typed on `keyboard` before an
// entry starts is discarded then.
struct PadSettings : PadFront {
  // Shown to the person when an entry starts (with `keyboard`), if not empty.
  std::string prompt;
  bool ownsCountdown = false;  // the pad starts the status line's countdown
  int delayMs = 200;           // from a command to the first byte of a reply
  int gapMs = 0;               // between the bytes of a reply
  bool silent = false;         // reads the commands and never answers
  long hangupAfter = -1;       // hangs up after this many bytes of a reply
  bool once = false;           // ends after the first exchange
  long baud = 0;               // the pad's speed; 0: any the host sets
};

class Pad {
 public:
  enum class End { Stopped, Once, HungUp };

  // On `line`, a pseudo-terminal by default.
  explicit Pad(PadSettings settings, std::unique_ptr<ServedLine> line = pseudoTerminal());
  ~Pad();
  Pad(const Pad &) = delete;
  Pad &operator=(const Pad &) = delete;

  Status open();
  const std::string &device() const { return device_; }
  // Serves until `stop` (may be kNothing) is ready, the first exchange
  // ends with `once` or the pad hangs up (`end` says which); fails when the
  // line fails (or, a serial line, is gone) or the keyboard is gone.
  Status serve(Waitable stop, End &end);

 private:
  using Session = PadSession;

  // Takes a key typed into the open session; false when it wants no more.
  bool typedKey(unsigned char key);
  long typedOnPanel(const SecretText &keys);
  void received(unsigned char byte);
  // `garbled` false when the host's line is at the pad's speed; else the
  // `count` bytes that came are answered with noise.
  Status hearGarbled(size_t count, bool &garbled);
  void startReply(Session session, protocol::Command command, SecretText bytes);
  Status sendDue();
  void hangUp();
  void exchangeEnded();
  void hostsChanged();
  void lineWentAway();

  PadSettings settings_;
  PadCore core_;
  std::string device_;

  std::string command_;
  SecretText queue_;  // the reply, sent from `next_` on
  size_t next_ = 0;
  int64_t nextAtMs_ = 0;
  long sentInReply_ = 0;
  bool entryKeyed_ = false;  // a typed entry has had its Enter
  bool blocked_ = false;     // the line took no more: wait until it does
  bool ended_ = false;       // an exchange has ended (for `once`)
  bool closed_ = false;      // ... by the close command
  bool hungUp_ = false;
  long linesGone_ = 0;  // the line's goings seen
};

}  // namespace pinpad

#endif
