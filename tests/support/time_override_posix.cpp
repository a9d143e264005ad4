// SPDX-License-Identifier: MIT
#include "support/time_override.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace fake {
namespace {

// Answers the clock calls from the installed Time, or from the kernel when there is none.
// clock_gettime sorts each id into monotonic or calendar, which decides both the field read and
// the reading counted; gettimeofday goes through it, while time asks for the calendar itself.
bool isMonotonic(clockid_t id) {
  return id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_RAW || id == CLOCK_MONOTONIC_COARSE ||
         id == CLOCK_BOOTTIME;
}

}  // namespace

void attachClocks(void *) {}

}  // namespace fake

extern "C" int clock_gettime(clockid_t id, struct timespec *out) noexcept {
  const bool monotonic = fake::isMonotonic(id);
  fake::Time *time = monotonic ? fake::readMonotonic() : fake::readCalendar();
  if (time == nullptr) {
    // A direct system call, since calling clock_gettime here would enter this function again.
    return static_cast<int>(syscall(SYS_clock_gettime, id, out));
  }
  const int64_t ms = monotonic ? time->monotonicMs : time->calendarS * 1000;
  out->tv_sec = static_cast<time_t>(ms / 1000);
  // A monotonicMs of 1234 gives 1 s and 234000000 ns.
  out->tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  return 0;
}

extern "C" time_t time(time_t *out) noexcept {
  fake::Time *fakeTime = fake::readCalendar();
  time_t now;
  if (fakeTime == nullptr) {
    struct timespec real;
    syscall(SYS_clock_gettime, CLOCK_REALTIME, &real);
    now = real.tv_sec;
  } else {
    now = static_cast<time_t>(fakeTime->calendarS);
  }
  if (out != nullptr) *out = now;
  return now;
}

extern "C" int gettimeofday(struct timeval *out, void *) noexcept {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  out->tv_sec = now.tv_sec;
  out->tv_usec = static_cast<suseconds_t>(now.tv_nsec / 1000);
  return 0;
}
