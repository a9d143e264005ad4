// The test program's own clock_gettime, time and gettimeofday. The loaded
// module resolves them through the program, so a test can drive the real
// module's clocks. With no Time installed they tell the real time.
#ifndef DRAVOSKPIN_TESTS_TIME_OVERRIDE_H
#define DRAVOSKPIN_TESTS_TIME_OVERRIDE_H

#include "support/fake_port.h"

namespace fake {

void installTime(Time *time);  // null restores the real clocks
// How often the monotonic and the calendar clock were read since a Time
// was last installed.
long monotonicReadings();
long calendarReadings();

}  // namespace fake

#endif
