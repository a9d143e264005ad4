// SPDX-License-Identifier: MIT
#include "support/time_override.h"

#include <atomic>

namespace fake {
namespace {

// Keeps one installed Time and a count of the readings it served for each clock; readings that
// find no Time are not counted.
std::atomic<Time *> gTime{nullptr};
std::atomic<long> gMonotonicReadings{0};
std::atomic<long> gCalendarReadings{0};

}  // namespace

void installTime(Time *time) {
  // Removing the Time keeps the counts, so a test can still ask for them afterwards.
  if (time != nullptr) {
    gMonotonicReadings = 0;
    gCalendarReadings = 0;
  }
  gTime = time;
}

long monotonicReadings() { return gMonotonicReadings; }
long calendarReadings() { return gCalendarReadings; }

Time *readMonotonic() {
  Time *time = gTime;
  if (time != nullptr) ++gMonotonicReadings;
  return time;
}

Time *readCalendar() {
  Time *time = gTime;
  if (time != nullptr) ++gCalendarReadings;
  return time;
}

}  // namespace fake
