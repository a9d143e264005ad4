// SPDX-License-Identifier: MIT
// What a POSIX tool can register to be put back on every way out (see
// restore.h): terminal and serial line settings, and a symbolic link.
#ifndef PINPAD_TOOLS_RESTORE_POSIX_H
#define PINPAD_TOOLS_RESTORE_POSIX_H

#include <termios.h>

#include <initializer_list>

#include "restore.h"
#include "status.h"

namespace pinpad {
namespace restore {

struct TerminalSlot {
  int fd = -1;
  struct termios saved {};
  struct termios active {};  // re-applied when the program continues
  int when = TCSANOW;        // TCSADRAIN for a line whose output must leave
  bool keyboard = false;     // given back on Ctrl-Z, type-ahead discarded
  bool exclusive = false;    // TIOCEXCL set by us, cleared before restoring
};

// The handlers, with `orderly` signals (a server's SIGTERM) waking stopFd()
// instead of ending the program. Ctrl-Z gives the keyboards back while the
// program is stopped, and takes them again when it continues.
void installHandlers(std::initializer_list<int> orderly);
// A descriptor that becomes readable once an orderly signal came, or a held
// one (restore.h; holding makes it if the handlers did not); -1 when there
// is none.
int stopFd();

// Registers settings to put back; returns a handle, or -1 when full.
int saveTerminal(const TerminalSlot &slot);
// Puts them back now (normal way out) and forgets them; failed when the
// settings could not be put back.
Status restoreTerminal(int handle);

// A link the program made, removed on every way out. The path is copied.
void linkMade(const char *path);
void linkRemoved();

}  // namespace restore
}  // namespace pinpad

#endif
