// SPDX-License-Identifier: MIT
// What waits the same on each platform, over waitAny.
#include <errno.h>

#include "clock.h"
#include "wait.h"

namespace pinpad {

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

}  // namespace pinpad
