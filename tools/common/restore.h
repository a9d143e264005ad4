// What a tool changed outside itself, put back on every way out: terminal
// and serial line settings, a symbolic link, an unended line of output.
//
// Every signal that ends a program by default is caught: the handler puts
// everything back with async-signal-safe calls only, then restores the
// default action and raises the signal again, so that the program ends the
// way a shell expects (a loop stops on Ctrl-C, the status is 128+n). A tool
// may instead name signals that end it in order (a server's SIGTERM): those
// only set a flag and wake `stopFd()`. Ctrl-Z gives the terminal back while
// the program is stopped and takes it again when it continues.
#ifndef PINPAD_TOOLS_RESTORE_H
#define PINPAD_TOOLS_RESTORE_H

#include <termios.h>

#include <initializer_list>

namespace pinpad {
namespace restore {

// Installs the handlers; `orderly` signals set the stop flag instead.
void installHandlers(std::initializer_list<int> orderly = {});
// A descriptor that becomes readable once an orderly signal came.
int stopFd();
bool stopRequested();

struct TerminalSlot {
  int fd = -1;
  struct termios saved {};
  struct termios active {};  // re-applied when the program continues
  int when = TCSANOW;        // TCSADRAIN for a line whose output must leave
  bool keyboard = false;     // given back on Ctrl-Z, type-ahead discarded
  bool exclusive = false;    // TIOCEXCL set by us, cleared before restoring
};

// Registers settings to put back; returns a handle, or -1 when full.
int saveTerminal(const TerminalSlot &slot);
// Puts them back now (normal way out) and forgets them; false when the
// settings could not be put back.
bool restoreTerminal(int handle);

// A link the program made, removed on every way out. The path is copied.
void linkMade(const char *path);
void linkRemoved();

// A line begun on `fd` and not yet ended: every way out ends it.
void lineOpen(int fd, bool open);

// True once after the program continued from a stop: redraw what it shows.
bool takeRedraw();

// Everything still registered, put back now (normal way out).
void restoreAll();

}  // namespace restore
}  // namespace pinpad

#endif
