#include "support/time_override.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace fake {
namespace {

std::atomic<Time *> gTime{nullptr};
std::atomic<long> gMonotonicReadings{0};
std::atomic<long> gCalendarReadings{0};

bool isMonotonic(clockid_t id) {
  return id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_RAW ||
         id == CLOCK_MONOTONIC_COARSE || id == CLOCK_BOOTTIME;
}

}  // namespace

void attachClocks(void *) {}

void installTime(Time *time) {
  if (time != nullptr) {
    gMonotonicReadings = 0;
    gCalendarReadings = 0;
  }
  gTime = time;
}

long monotonicReadings() { return gMonotonicReadings; }
long calendarReadings() { return gCalendarReadings; }

}  // namespace fake

extern "C" int clock_gettime(clockid_t id, struct timespec *out) noexcept {
  fake::Time *time = fake::gTime;
  if (time == nullptr) {
    return static_cast<int>(syscall(SYS_clock_gettime, id, out));
  }
  int64_t ms;
  if (fake::isMonotonic(id)) {
    ++fake::gMonotonicReadings;
    ms = time->monotonicMs;
  } else {
    ++fake::gCalendarReadings;
    ms = time->calendarS * 1000;
  }
  out->tv_sec = static_cast<time_t>(ms / 1000);
  out->tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  return 0;
}

extern "C" time_t time(time_t *out) noexcept {
  fake::Time *fakeTime = fake::gTime;
  time_t now;
  if (fakeTime == nullptr) {
    struct timespec real;
    syscall(SYS_clock_gettime, CLOCK_REALTIME, &real);
    now = real.tv_sec;
  } else {
    ++fake::gCalendarReadings;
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
