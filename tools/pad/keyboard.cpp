// SPDX-License-Identifier: MIT
#include "keyboard.h"

#include <errno.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "protocol.h"
#include "restore_posix.h"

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

bool Keyboard::start(std::string &error) {
  restore::TerminalSlot slot;
  slot.fd = STDIN_FILENO;
  slot.keyboard = true;
  if (tcgetattr(STDIN_FILENO, &slot.saved) != 0) {
    error = std::string("cannot use the keyboard (standard input): ") + strerror(errno);
    return false;
  }
  slot.active = slot.saved;
  // Keys are not echoed: the status line shows a star for each. Signals
  // (Ctrl-C, Ctrl-Z) still come from the terminal.
  slot.active.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
  slot.active.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
  slot.active.c_cc[VMIN] = 1;
  slot.active.c_cc[VTIME] = 0;
  handle_ = restore::saveTerminal(slot);
  if (handle_ < 0) {
    error = "cannot use the keyboard: too many terminals in use";
    return false;
  }
  if (tcsetattr(STDIN_FILENO, TCSANOW, &slot.active) != 0) {
    error = std::string("cannot use the keyboard (standard input): ") + strerror(errno);
    stop();
    return false;
  }
  return true;
}

void Keyboard::stop() {
  if (handle_ < 0) return;
  restore::restoreTerminal(handle_);
  handle_ = -1;
}

int Keyboard::fd() const { return STDIN_FILENO; }

void Keyboard::discardTypeAhead() {
  if (handle_ >= 0) tcflush(STDIN_FILENO, TCIFLUSH);
  decoder_.quiet();
}

int Keyboard::readKey() {
  unsigned char typed;
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, &typed, 1);
    if (n == 1) return decoder_.feed(typed);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return KeyDecoder::kNone;
    return -2;
  }
}

}  // namespace pinpad
