// SPDX-License-Identifier: MIT
#include "line.h"

#if !defined(_WIN32)
#include <errno.h>
#include <string.h>
#endif

#include "clock.h"
#include "network_line.h"
#include "serial_line.h"

namespace pinpad {

std::unique_ptr<Line> makeLine(const LineName &lineName) {
  // Rfc2217 and Tcp lines both go this way, with the whole name, since they need its address and
  // TLS settings too.
  if (lineName.onNetwork()) return networkLine(lineName);
  return serialLine(lineName.name, lineName.settings);
}

int32_t hungUpAfter(int64_t deadlineMs) {
  // The time left is taken afresh after each sleep, so waking early cannot cut the wait short; a
  // deadline already past skips it.
  for (int64_t left; (left = deadlineMs - nowMs()) > 0;) sleepMs(static_cast<int>(left));
  // Distinct from the -1 that a network line's read gives when time merely runs out.
  return -2;
}

Status lineHungUp(const std::string &name) {
  return Status::hungUp("the line " + name + " hung up");
}

#if !defined(_WIN32)
Status lineFailure(const char *what, const std::string &name, int error) {
  if (error == EIO) return lineHungUp(name);
  return Status::failed(std::string(what) + " " + name + ": " + strerror(error));
}
#endif

}  // namespace pinpad
