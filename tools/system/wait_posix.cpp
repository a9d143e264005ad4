// SPDX-License-Identifier: MIT
#include <errno.h>
#include <poll.h>
#include <time.h>

#include "wait.h"

namespace pinpad {

// Maps WaitItems onto poll(2) and its results back onto their ready bits. waitAny first shortens
// the time-out for polled, held and due items, then polls once and works out each item from the
// outcome. A signal comes back as -1 with EINTR, for the caller to retry.
int waitAny(WaitItem *items, int count, int timeoutMs) {
  struct pollfd fds[16];
  if (count < 0 || count > 16) return errno = EINVAL, -1;
  bool polled = false;
  for (int i = 0; i < count; ++i) {
    // poll skips a negative descriptor, so a polled item keeps its slot and the two arrays stay in
    // step.
    fds[i].fd = items[i].polled ? -1 : items[i].what;
    fds[i].events = static_cast<short>(((items[i].events & kReadable) ? POLLIN : 0) |
                                       ((items[i].events & kWritable) ? POLLOUT : 0));
    fds[i].revents = 0;
    items[i].ready = 0;
    polled = polled || (items[i].polled && items[i].what != kNothing);
  }
  if (polled && (timeoutMs < 0 || timeoutMs > kPolledMs)) timeoutMs = kPolledMs;
  for (int i = 0; i < count; ++i) {
    if (items[i].held && (items[i].events & kReadable)) timeoutMs = 0;
  }
  // Runs after the cap for polled items: beside one, a dueMs of 20 lies past the 5 ms time-out, so
  // nothing is due yet.
  const int due = dueWithin(items, count, timeoutMs);
  const int rc = poll(fds, static_cast<nfds_t>(count), timeoutMs);
  if (rc < 0) return -1;
  int ready = 0;
  for (int i = 0; i < count; ++i) {
    if (rc == 0 && isDue(items[i], due)) {
      items[i].ready = items[i].events;
    } else if (items[i].polled) {
      items[i].ready = items[i].what != kNothing ? items[i].events : 0;
    } else {
      const short r = fds[i].revents;
      items[i].ready = static_cast<short>(((r & POLLIN) ? kReadable : 0) |
                                          ((r & POLLOUT) ? kWritable : 0) |
                                          ((r & (POLLHUP | POLLERR | POLLNVAL)) ? kGone : 0));
      if (items[i].held && (items[i].events & kReadable)) items[i].ready |= kReadable;
    }
    ready += items[i].ready != 0;
  }
  return ready;
}

bool readyNow(Waitable what) {
  struct pollfd p = {what, POLLIN, 0};
  return what >= 0 && poll(&p, 1, 0) > 0;
}

void sleepMs(int ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  // nanosleep writes the time left back into pause, so a signal does not start the sleep over.
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

}  // namespace pinpad
