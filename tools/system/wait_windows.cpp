// SPDX-License-Identifier: MIT
#include <errno.h>
#include <windows.h>

#include "wait.h"

namespace pinpad {

// Gives waitAny its result from Windows handles. The time-out is shortened for polled, held and
// due items; the handles are then waited on together, or the thread just sleeps when there are
// none. A last pass over the items works out the ready bits of each.
int waitAny(WaitItem *items, int count, int timeoutMs) {
  HANDLE handles[MAXIMUM_WAIT_OBJECTS];
  DWORD waited = 0;
  bool polled = false;
  for (int i = 0; i < count; ++i) {
    items[i].ready = 0;
    if (items[i].what == kNothing || items[i].events == 0) continue;
    if (items[i].polled) {
      polled = true;
    } else if (waited < MAXIMUM_WAIT_OBJECTS) {
      handles[waited++] = items[i].what;
    }
  }
  if (polled && (timeoutMs < 0 || timeoutMs > kPolledMs)) timeoutMs = kPolledMs;
  for (int i = 0; i < count; ++i) {
    if (items[i].held && (items[i].events & kReadable)) timeoutMs = 0;
  }
  const int due = dueWithin(items, count, timeoutMs);
  const DWORD wait = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
  bool timedOut = true;
  if (waited == 0) {
    Sleep(wait == INFINITE ? kPolledMs : wait);
    timedOut = wait != INFINITE;
  } else {
    const DWORD woke = WaitForMultipleObjects(waited, handles, FALSE, wait);
    // waitFor reads errno after a -1, so it has to be set here: EIO ends its loop, where a stale
    // EINTR would make it wait again.
    if (woke == WAIT_FAILED) return errno = EIO, -1;
    timedOut = woke == WAIT_TIMEOUT;
  }
  int ready = 0;
  // The wait's result names one handle at most, so each item's handle is probed again with a zero
  // wait.
  for (int i = 0; i < count; ++i) {
    if (items[i].events == 0) continue;
    if (timedOut && isDue(items[i], due)) {
      items[i].ready = items[i].events;
    } else if (items[i].what != kNothing &&
               (items[i].polled || WaitForSingleObject(items[i].what, 0) == WAIT_OBJECT_0)) {
      items[i].ready = items[i].events;
    } else if (items[i].held && (items[i].events & kReadable)) {
      items[i].ready = kReadable;
    }
    ready += items[i].ready != 0;
  }
  return ready;
}

bool readyNow(Waitable what) { return what != kNothing && WaitForSingleObject(what, 0) == WAIT_OBJECT_0; }

void sleepMs(int ms) { Sleep(static_cast<DWORD>(ms)); }

}  // namespace pinpad
