// SPDX-License-Identifier: MIT
// The one clock of the tools: steady, in milliseconds. Waits and traces are
// measured on it, never on the calendar.
#ifndef PINPAD_TOOLS_CLOCK_H
#define PINPAD_TOOLS_CLOCK_H

#include <stdint.h>

#include <chrono>

namespace pinpad {

inline int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace pinpad

#endif
