// SPDX-License-Identifier: MIT
// The clock that bounds a PIN entry. Each platform supplies the real one in a
// file of its own; the entry routine also takes any other clock as a
// parameter, not a global, so that tests can drive time without touching
// the module's state.
#ifndef DRAVOSKPIN_PINPAD_CLOCK_H
#define DRAVOSKPIN_PINPAD_CLOCK_H

#include <stdint.h>

namespace dravoskpin {

struct Clock {
  // Milliseconds on a clock that never steps back and ignores changes of the
  // calendar time; only differences between two readings mean anything.
  int64_t (*millis)(void *context);
  void *context;
};

// Milliseconds on the platform's monotonic clock.
int64_t monotonicMillis();

}  // namespace dravoskpin

#endif
