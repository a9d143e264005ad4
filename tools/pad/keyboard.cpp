// SPDX-License-Identifier: MIT
// What a terminal's bytes are on the pad, on every platform; the keyboard
// itself is keyboard_posix.cpp and keyboard_windows.cpp.
#include "keyboard.h"

#include "protocol.h"

namespace pinpad {
namespace {

// The pad's keys for Enter and Backspace; ESC is the terminal's, which
// begins its escape sequences.
constexpr int CR = protocol::kCr, BS = protocol::kBs, ESC = 0x1B;

// Enter is CR, Backspace is BS, digits and letters (and * #) are themselves;
// anything else is no pad key.
int padKey(unsigned char typed) {
  if (typed == '\r' || typed == '\n') return CR;
  if (typed == 0x7F || typed == BS) return BS;
  if ((typed >= '0' && typed <= '9') || (typed >= 'a' && typed <= 'z') ||
      (typed >= 'A' && typed <= 'Z') || typed == '*' || typed == '#') {
    return typed;
  }
  return KeyDecoder::kNone;
}

}  // namespace

int KeyDecoder::feed(unsigned char typed) {
  switch (state_) {
    case State::Ground:
      if (typed == ESC) {
        state_ = State::Escape;
        return kNone;
      }
      return padKey(typed);
    case State::Escape:
      if (typed == '[') {
        state_ = State::Csi;
        params_.clear();
      } else if (typed == 'O') {
        state_ = State::Ss3;
      } else if (typed == ESC) {
        // Escape pressed twice: the second may begin a sequence.
      } else {
        state_ = State::Ground;  // Alt and a key: not a pad key
      }
      return kNone;
    case State::Ss3:
      state_ = State::Ground;  // "\eOP" (F1), "\eOH" (Home): the final byte
      return kNone;
    case State::Csi:
      if (typed >= 0x40 && typed <= 0x7E) {
        state_ = State::Ground;
        // Delete, "\e[3~", is the one sequence the pad has a key for.
        const bool del = typed == '~' && params_ == "3";
        params_.clear();
        return del ? BS : kNone;
      }
      if (typed >= 0x20 && typed <= 0x3F) {
        if (params_.size() < 16) params_ += static_cast<char>(typed);
      } else {
        state_ = State::Ground;  // not a sequence after all
      }
      return kNone;
  }
  return kNone;
}

}  // namespace pinpad
