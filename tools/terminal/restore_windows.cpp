// SPDX-License-Identifier: MIT
// Putting things back on Windows: the console's Ctrl-C, Ctrl-Break and close
// events end the lines begun and put the COM ports' settings back, then let
// the system end the program as it would have (for Ctrl-C, with
// STATUS_CONTROL_C_EXIT, which stops a batch file), unless the program
// holds them or stops on them in order: then the first wakes its loop. The
// events come on a thread of their own: the ports and consoles are kept
// under a lock.
#include "restore_windows.h"

#include <signal.h>

#include <atomic>
#include <mutex>
#include <string>

#include "windows_text.h"

namespace pinpad {
namespace restore {
namespace {

std::atomic<int> gLineOpen[3];

struct SavedLine {
  HANDLE port = INVALID_HANDLE_VALUE;
  DCB state{};
  COMMTIMEOUTS timeouts{};
};
std::mutex gLinesLock;
SavedLine gLines[4];

bool putBack(SavedLine &line) {
  const bool restored =
      SetCommState(line.port, &line.state) && SetCommTimeouts(line.port, &line.timeouts);
  line.port = INVALID_HANDLE_VALUE;
  return restored;
}
std::atomic<int> gHold{0};
std::atomic<int> gHeld{0};
std::atomic<bool> gOrderly{false};
HANDLE gStopped = nullptr;  // manual reset: once set, every wait sees it

struct SavedConsole {
  HANDLE console = INVALID_HANDLE_VALUE;
  DWORD mode = 0;
};
SavedConsole gConsoles[3];

void endLines() {
  const DWORD handles[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 1; i < 3; ++i) {
    if (gLineOpen[i].exchange(0) != 0) {
      DWORD written = 0;
      WriteFile(GetStdHandle(handles[i]), "\r\n", 2, &written, nullptr);
    }
  }
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: {
      int none = 0;
      if ((gHold.load() != 0 || gOrderly.load()) && gHeld.compare_exchange_strong(none, SIGINT)) {
        if (gStopped != nullptr) SetEvent(gStopped);
        return TRUE;  // the program ends itself, in order
      }
      restoreAll();
      return FALSE;  // the default handler ends the program
    }
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      restoreAll();
      return FALSE;  // the default handler ends the program
    default:
      return FALSE;
  }
}

// The first of `slots` whose `held` handle is none, or -1 when all are
// taken.
template <typename Slot, size_t count>
int freeSlot(const Slot (&slots)[count], HANDLE Slot::*held) {
  for (size_t i = 0; i < count; ++i) {
    if (slots[i].*held == INVALID_HANDLE_VALUE) return static_cast<int>(i);
  }
  return -1;
}

Status cannotPutBack(const char *what) {
  return Status::failed(std::string("cannot put back ") + what + ": " +
                        systemMessage(GetLastError()));
}

}  // namespace

void installHandlers() {
  if (gStopped == nullptr) gStopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void stopOnInterrupt() { gOrderly = true; }

Waitable whenStopped() { return gStopped; }

int saveConsole(HANDLE console, DWORD mode) {
  std::lock_guard<std::mutex> hold(gLinesLock);
  const int handle = freeSlot(gConsoles, &SavedConsole::console);
  if (handle >= 0) gConsoles[handle] = {console, mode};
  return handle;
}

Status restoreConsole(int handle) {
  if (handle < 0 || handle >= 3) return Status();
  std::lock_guard<std::mutex> hold(gLinesLock);
  SavedConsole &saved = gConsoles[handle];
  if (saved.console == INVALID_HANDLE_VALUE) return Status();
  const bool restored = SetConsoleMode(saved.console, saved.mode) != 0;
  saved.console = INVALID_HANDLE_VALUE;
  return restored ? Status() : cannotPutBack("a console's mode");
}

void lineOpen(int stream, bool open) {
  if (stream >= 0 && stream < 3) gLineOpen[stream] = open ? 1 : 0;
}

bool takeRedraw() { return false; }

int saveLine(HANDLE port, const DCB &state, const COMMTIMEOUTS &timeouts) {
  std::lock_guard<std::mutex> hold(gLinesLock);
  const int handle = freeSlot(gLines, &SavedLine::port);
  if (handle >= 0) gLines[handle] = {port, state, timeouts};
  return handle;
}

Status restoreLine(int handle) {
  if (handle < 0 || handle >= 4) return Status();
  std::lock_guard<std::mutex> hold(gLinesLock);
  if (gLines[handle].port == INVALID_HANDLE_VALUE) return Status();
  return putBack(gLines[handle]) ? Status() : cannotPutBack("a COM port's settings");
}

void restoreAll() {
  endLines();
  std::lock_guard<std::mutex> hold(gLinesLock);
  for (SavedLine &line : gLines) {
    if (line.port != INVALID_HANDLE_VALUE) putBack(line);
  }
  for (SavedConsole &saved : gConsoles) {
    if (saved.console != INVALID_HANDLE_VALUE) SetConsoleMode(saved.console, saved.mode);
    saved.console = INVALID_HANDLE_VALUE;
  }
}

}  // namespace restore
}  // namespace pinpad

namespace pinpad {
namespace restore {

void holdEndingSignals(bool hold) { gHold = hold ? 1 : 0; }

int heldSignal() { return gHeld.load(); }

void endBySignal(int) {
  restoreAll();
  // How the system ends a program on Ctrl-C.
  ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

}  // namespace restore
}  // namespace pinpad
