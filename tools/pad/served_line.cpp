// SPDX-License-Identifier: MIT
#include "served_line.h"

#include "clock.h"

namespace pinpad {

void ServedLine::waitUntilRead(Waitable stop) const {
  const int64_t giveUp = nowMs() + 3000;
  while (unread() > 0 && nowMs() < giveUp) {
    WaitItem item{stop, kReadable};
    if (waitAny(&item, 1, 10) > 0) return;
  }
}

}  // namespace pinpad
