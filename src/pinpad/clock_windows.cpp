// SPDX-License-Identifier: MIT
#include "pinpad/clock.h"

#include <windows.h>

namespace dravoskpin {

int64_t monotonicMillis() {
  // Milliseconds since the system started: it never steps back and ignores
  // changes of the calendar time, like CLOCK_MONOTONIC.
  return static_cast<int64_t>(GetTickCount64());
}

}  // namespace dravoskpin
