// SPDX-License-Identifier: MIT
// What a tool changed outside itself, put back on every way out: settings
// of a terminal, a console or a serial line, a link, an unended line of
// output. What can be registered, and how the program's end is caught, is
// each platform's (restore_posix.h, restore_windows.h): on POSIX every
// signal that ends a program by default, after which the signal is raised
// again so that the program ends the way a shell expects (a loop stops on
// Ctrl-C, the status is 128+n); on Windows the console's Ctrl-C, Ctrl-Break
// and close events, after which the system ends the program as it would
// have.
#ifndef PINPAD_TOOLS_RESTORE_H
#define PINPAD_TOOLS_RESTORE_H

#include "wait.h"

namespace pinpad {
namespace restore {

// Installs the handlers.
void installHandlers();

// A line begun on standard output (1) or error (2) and not yet ended: every
// way out ends it.
void lineOpen(int stream, bool open);

// True once after the program got its terminal back from a stop (Ctrl-Z,
// then fg): redraw what it shows. Never on Windows.
bool takeRedraw();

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

// Ready once an orderly ending or a held one came, for a loop to wait on
// (restore_posix.h's stopFd(); on Windows an event of the console's); kNothing
// when there is none.
Waitable whenStopped();

}  // namespace restore
}  // namespace pinpad

#endif
