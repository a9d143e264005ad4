// SPDX-License-Identifier: MIT
// The person's keyboard as a pad's keys: standard input, a terminal, put in
// a mode without echo or line editing for as long as keys are taken, and
// given back (with whatever was typed ahead discarded) on every way out.
#ifndef PINPAD_TOOLS_KEYBOARD_H
#define PINPAD_TOOLS_KEYBOARD_H

#include <string>

#include "status.h"
#include "wait.h"

namespace pinpad {

// What the bytes a terminal sends are on the pad. A terminal sends Delete,
// the arrows, Home or F5 as an escape sequence ("\e[3~", "\e[A", "\eOH",
// "\e[15~"); each sequence is one key, never its letters and digits.
class KeyDecoder {
 public:
  static constexpr int kNone = -1;
  // The pad key for the next byte typed, or kNone.
  int feed(unsigned char typed);
  // No byte came for a while: a lone ESC was the Escape key, not a sequence.
  void quiet() { state_ = State::Ground; }
  bool inSequence() const { return state_ != State::Ground; }

 private:
  enum class State { Ground, Escape, Csi, Ss3 };
  State state_ = State::Ground;
  std::string params_;
};

class Keyboard {
 public:
  Keyboard() = default;
  ~Keyboard() { stop(); }
  Keyboard(const Keyboard &) = delete;
  Keyboard &operator=(const Keyboard &) = delete;

  // Standard input must be a terminal (on Windows, a console).
  Status start();
  void stop();
  // Ready while something was typed.
  Waitable fd() const;
  // Reads one byte (on Windows, one input event) that a wait said is
  // there, without waiting. Returns a pad key, KeyDecoder::kNone for one
  // that is no key, or -2 when the keyboard is gone.
  int readKey();
  KeyDecoder &decoder() { return decoder_; }
  // Drops what was typed and not yet read, and any sequence half read.
  void discardTypeAhead();

 private:
  int handle_ = -1;
  KeyDecoder decoder_;
};

}  // namespace pinpad

#endif
