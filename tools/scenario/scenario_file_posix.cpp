// SPDX-License-Identifier: MIT
#include <errno.h>
#include <fcntl.h>
#include <poll.h>

#include "scenario_file.h"

namespace pinpad {
namespace scenario {

// Not blocking: a pipe or a device is waited on with the stop beside it.
int openToRead(const std::string &path) {
  return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

Wait waitToRead(int fd, Waitable stop) {
  // A pipe or a device may keep the reader waiting: a stop still ends it.
  struct pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
  if (poll(fds, stop >= 0 ? 2 : 1, -1) < 0) {
    // A signal ends the poll before a FIFO has its writer: that is a stop
    // (seen on the next poll) or nothing, never the end of the file.
    return errno == EINTR ? Wait::Again : Wait::Failed;
  }
  return stop >= 0 && fds[1].revents != 0 ? Wait::Stopped : Wait::Ready;
}

}  // namespace scenario
}  // namespace pinpad
