// SPDX-License-Identifier: MIT
// What a tool changed outside itself, put back on every way out: settings
// of a terminal, a console or a serial line, a link, an unended line of
// output.
//
// On POSIX every signal that ends a program by default is caught: the
// handler puts everything back with async-signal-safe calls only, then
// restores the default action and raises the signal again, so that the
// program ends the way a shell expects (a loop stops on Ctrl-C, the status
// is 128+n). A tool may instead name signals that end it in order (a
// server's SIGTERM): those only wake `stopFd()`. Ctrl-Z gives
// the terminal back while the program is stopped and takes it again when it
// continues (see restore_posix.h for what can be registered).
//
// On Windows the console's Ctrl-C, Ctrl-Break and close events put
// everything back, then let the system end the program as it would have.
#ifndef PINPAD_TOOLS_RESTORE_H
#define PINPAD_TOOLS_RESTORE_H

#include <initializer_list>

namespace pinpad {
namespace restore {

// Installs the handlers; `orderly` signals wake stopFd() instead.
void installHandlers(std::initializer_list<int> orderly = {});
// A descriptor that becomes readable once an orderly signal came (-1 when
// there is none).
int stopFd();

// A line begun on standard output (1) or error (2) and not yet ended: every
// way out ends it.
void lineOpen(int stream, bool open);

// True once after the program continued from a stop: redraw what it shows.
bool takeRedraw();

// Called on every way out, after what is registered here has been put back:
// for what a platform file keeps itself. On POSIX it runs in a signal
// handler and may make async-signal-safe calls only.
void onWayOut(void (*putBack)());

// Everything still registered, put back now (normal way out).
void restoreAll();

// While held, the signals that ask a program to end (SIGINT, SIGTERM, SIGHUP
// and SIGPIPE; Ctrl-C and Ctrl-Break on Windows) do not end it at once: the
// first is kept for heldSignal(), so that the program can finish what it
// owes the other side (a pad's close command) and then endBySignal(). A
// second one ends the program at once, as if nothing were held.
void holdEndingSignals(bool hold);
// The signal that came while held, or 0.
int heldSignal();
// Puts everything back and ends the program by `signal`, as an unheld one
// would have.
[[noreturn]] void endBySignal(int signal);

}  // namespace restore
}  // namespace pinpad

#endif
