// SPDX-License-Identifier: MIT
// What a tool's loop waits on, as each platform waits: descriptors and
// poll(2) on POSIX (wait_posix.cpp); handles and WaitForMultipleObjects on
// Windows (wait_windows.cpp), where a COM port, which signals nothing a
// loop can wait on, is looked at every few milliseconds instead.
#ifndef PINPAD_TOOLS_WAIT_H
#define PINPAD_TOOLS_WAIT_H

namespace pinpad {

#if defined(_WIN32)
using Waitable = void *;  // a HANDLE, signalled while it is ready
constexpr Waitable kNothing = nullptr;
#else
using Waitable = int;  // a descriptor
constexpr Waitable kNothing = -1;
#endif

enum : short { kReadable = 1, kWritable = 2, kGone = 4 };

struct WaitItem {
  Waitable what = kNothing;  // kNothing: left out
  short events = 0;          // filled by the caller: kReadable, kWritable
  short ready = 0;           // filled by waitAny: those of `events` it is ready for, and kGone
                             // once it hung up or failed
  // Nothing to wait on: looked at every kPolledMs, and then given as
  // ready for all of `events`, for the caller to try.
  bool polled = false;
  // Bytes of it are held already where no wait would tell of them (a TLS
  // session read a whole record and handed out part): given as ready for
  // kReadable at once, with no wait.
  bool held = false;
  // Nothing to wait on until a time comes (a line to open again, say):
  // given as ready for all of `events` once this many ms have passed, a
  // wait cut short by another item leaving it not ready; -1: no time.
  int dueMs = -1;
};

constexpr int kPolledMs = 5;

// Waits until an item is ready or `timeoutMs` pass (-1: no limit). Returns
// how many items are ready, 0 after the time-out, -1 on failure (errno;
// EINTR when a signal came).
int waitAny(WaitItem *items, int count, int timeoutMs);
// One item, across signals: its ready bits (kGone too) once it is ready,
// 0 after `timeoutMs` (0 and less: no wait), -1 on failure.
int waitFor(Waitable what, short events, int timeoutMs);
// Whether `what` is ready to read now.
bool readyNow(Waitable what);
void sleepMs(int ms);

// waitAny's on each platform: shortens `timeoutMs` to the first item's
// dueMs, and returns that when the wait then ends by it (-1 when no item
// is due by then); once the wait has run out, isDue() tells which items
// came due.
int dueWithin(const WaitItem *items, int count, int &timeoutMs);
bool isDue(const WaitItem &item, int due);

}  // namespace pinpad

#endif
