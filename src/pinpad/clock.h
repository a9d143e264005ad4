// The clock that bounds a PIN entry. It is a parameter of the entry routine,
// not a global, so that tests can drive time without touching the module's
// state; each platform supplies the real one in a file of its own.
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

// The platform's monotonic clock.
Clock monotonicClock();

}  // namespace dravoskpin

#endif
