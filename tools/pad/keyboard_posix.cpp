// SPDX-License-Identifier: MIT
// The keyboard on POSIX: standard input, a terminal, in a mode of its own
// (no echo, no line editing, signals kept) put back on every way out.
#include <errno.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "keyboard.h"
#include "restore_posix.h"

namespace pinpad {

Status Keyboard::start() {
  restore::TerminalSlot slot;
  slot.fd = STDIN_FILENO;
  slot.keyboard = true;
  if (tcgetattr(STDIN_FILENO, &slot.saved) != 0) {
    return Status::failed(std::string("cannot use the keyboard (standard input): ") +
                          strerror(errno));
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
    return Status::failed("cannot use the keyboard: too many terminals in use");
  }
  if (tcsetattr(STDIN_FILENO, TCSANOW, &slot.active) != 0) {
    const Status failed =
        Status::failed(std::string("cannot use the keyboard (standard input): ") + strerror(errno));
    stop();
    return failed;
  }
  return Status();
}

void Keyboard::stop() {
  if (handle_ < 0) return;
  static_cast<void>(restore::restoreTerminal(handle_));
  handle_ = -1;
}

Waitable Keyboard::fd() const { return STDIN_FILENO; }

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
