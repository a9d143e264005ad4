// SPDX-License-Identifier: MIT
#include "pinpad/clock.h"

#include <time.h>

namespace dravoskpin {

int64_t monotonicMillis() {
  // CLOCK_MONOTONIC, not the calendar clock: setting the date or an NTP step
  // during an entry must neither end it early nor hold it open for hours.
  struct timespec now = {0, 0};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace dravoskpin
