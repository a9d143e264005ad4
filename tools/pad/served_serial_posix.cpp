// SPDX-License-Identifier: MIT
// A serial line served to a host, on POSIX: the line of line/ (exclusive,
// raw 8N1, put back by its close and on every way out), read and written
// a burst at a time without waiting.
#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "clock.h"
#include "served_line.h"
#include "serial_line.h"

namespace pinpad {
namespace {

class ServedSerial : public ServedLine {
 public:
  ServedSerial(const std::string &device, long baud)
      : device_(device), line_(serialLine(device, baud)) {}
  ~ServedSerial() override { hangUp(); }

  bool open(std::string &error) override {
    if (line_->ops().open(line_->port(), 0) < 0) {
      error = line_->openFailure();
      return false;
    }
    open_ = true;
    return true;
  }
  const std::string &device() const override { return device_; }
  bool madeHere() const override { return false; }
  Waitable waitable() const override { return open_ ? line_->waitFd() : -1; }
  int fd() const { return waitable(); }

  long readSome(unsigned char *into, size_t max) override {
    if (!open_) return errno = EIO, -1;
    const ssize_t n = read(fd(), into, max);
    if (n > 0) return n;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    // A raw line reads nothing when nothing is there; it has hung up when
    // it says so and has nothing.
    struct pollfd p = {fd(), POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR))) {
      return errno = EIO, -1;
    }
    return 0;
  }

  long writeSome(const unsigned char *bytes, size_t length) override {
    if (!open_) return errno = EIO, -1;
    const ssize_t n = write(fd(), bytes, length);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return -1;
  }

  void discardUnread() override {
    if (open_) tcflush(fd(), TCOFLUSH);
  }

  int unread() const override {
    int queued = 0;
    if (!open_ || ioctl(fd(), TIOCOUTQ, &queued) != 0) return 0;
    return queued;
  }

  void hangUp() override {
    if (open_) line_->ops().close(line_->port());
    open_ = false;
  }

 private:
  std::string device_;
  std::unique_ptr<Line> line_;
  bool open_ = false;
};

}  // namespace

std::unique_ptr<ServedLine> servedSerialLine(const std::string &device, long baud) {
  return std::unique_ptr<ServedLine>(new ServedSerial(device, baud));
}

}  // namespace pinpad
