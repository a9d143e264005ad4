// SPDX-License-Identifier: MIT
// The loaded module's clocks, driven by the test: on POSIX the test program
// supplies its own clock_gettime, time and gettimeofday, which the module
// resolves through the program; on Windows the DLL's imports of the system's
// clock functions are pointed at the test's own. With no Time installed they
// tell the real time.
#ifndef DRAVOSKPIN_TESTS_TIME_OVERRIDE_H
#define DRAVOSKPIN_TESTS_TIME_OVERRIDE_H

#include "support/fake_port.h"

namespace fake {

// Points a just loaded module's clocks at the test's (nothing to do where
// the program's own functions take precedence anyway).
void attachClocks(void *module);
void installTime(Time *time);  // null restores the real clocks
// How often the monotonic and the calendar clock were read since a Time
// was last installed.
long monotonicReadings();
long calendarReadings();

// For the platform's clock functions: the installed Time, counted as one
// reading of that clock, or null when the real time is to be told.
Time *readMonotonic();
Time *readCalendar();

}  // namespace fake

#endif
