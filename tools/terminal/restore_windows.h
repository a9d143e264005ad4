// SPDX-License-Identifier: MIT
// What a Windows tool can register to be put back on every way out (see
// restore.h): the settings of a COM port.
#ifndef PINPAD_TOOLS_RESTORE_WINDOWS_H
#define PINPAD_TOOLS_RESTORE_WINDOWS_H

#include <windows.h>

#include "restore.h"
#include "status.h"

namespace pinpad {
namespace restore {

// Ctrl-C and Ctrl-Break are the program's orderly stop: they make
// whenStopped() ready instead of ending it (a second one ends it at once).
// A closed console window still ends it, after everything is put back.
void stopOnInterrupt();

// Registers a console's own mode (input or output) to put back; returns a
// handle, or -1 when full.
int saveConsole(HANDLE console, DWORD mode);
Status restoreConsole(int handle);

// Registers a port's own settings to put back; returns a handle, or -1 when
// full.
int saveLine(HANDLE port, const DCB &state, const COMMTIMEOUTS &timeouts);
// Puts them back now (normal way out) and forgets them; failed when they
// could not be put back.
Status restoreLine(int handle);

}  // namespace restore
}  // namespace pinpad

#endif
