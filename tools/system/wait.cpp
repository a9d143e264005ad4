// SPDX-License-Identifier: MIT
// What waits the same on each platform, over waitAny.
#include <errno.h>

#include "clock.h"
#include "wait.h"

namespace pinpad {

// Keeps one wait to a fixed deadline across signals, and folds the items' due times into a
// time-out for the waitAny of each platform: dueWithin runs before the system wait, isDue after
// it.
int waitFor(Waitable what, short events, int timeoutMs) {
  const int64_t deadline = nowMs() + (timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    WaitItem item{what, events};
    const int64_t left = deadline - nowMs();
    const int rc = waitAny(&item, 1, left > 0 ? static_cast<int>(left) : 0);
    if (rc > 0) return item.ready;
    if (rc == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

int dueWithin(const WaitItem *items, int count, int &timeoutMs) {
  int due = -1;
  for (int i = 0; i < count; ++i) {
    if (items[i].dueMs < 0 || items[i].events == 0) continue;
    if (due < 0 || items[i].dueMs < due) due = items[i].dueMs;
  }
  // A shorter time-out from the caller wins and no item counts as due: 3 against a due of 5 gives
  // -1, while 5 or no limit gives 5.
  if (due < 0 || (timeoutMs >= 0 && timeoutMs < due)) return -1;
  timeoutMs = due;
  return due;
}

bool isDue(const WaitItem &item, int due) {
  return due >= 0 && item.dueMs >= 0 && item.dueMs <= due && item.events != 0;
}

}  // namespace pinpad
