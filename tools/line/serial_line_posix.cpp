// SPDX-License-Identifier: MIT
// The line on POSIX: termios. Exclusive use is TIOCEXCL and an advisory
// lock, which holds against root too.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "clock.h"
#include "restore_posix.h"
#include "serial_line.h"
#include "wait.h"

namespace pinpad {
namespace {

struct SerialPort {
  std::string device;
  speed_t speed = B9600;
  int fd = -1;
  int restoreHandle = -1;  // the saved settings, in the restore registry
  int openError = 0;       // errno of the last failed open, 0 when it worked
  bool inUse = false;      // the last open failed: another program has the line
  bool hungUp = false;     // the other end went away during this exchange
};

SerialPort &serial(void *port) { return *static_cast<SerialPort *>(port); }

// A line that has hung up answers every poll at once; waiting out the
// time-out keeps a caller that polls in a loop from spinning on it.
int32_t hangUp(SerialPort &s, int timeoutMs) {
  s.hungUp = true;
  if (timeoutMs > 0) {
    struct timespec pause = {timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
  }
  return -2;
}

int32_t failOpen(SerialPort &s, int error) {
  s.openError = error;
  if (s.fd >= 0) close(s.fd);
  s.fd = -1;
  return -1;
}

int32_t serialOpen(void *port, int32_t) {
  SerialPort &s = serial(port);
  if (s.fd >= 0) return 0;  // already open: an entry is under way
  s.hungUp = false;
  s.inUse = false;
  s.fd = open(s.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (s.fd < 0) {
    s.inUse = errno == EBUSY;  // another program set TIOCEXCL
    return failOpen(s, errno);
  }
  // The advisory lock holds against root too, for whom TIOCEXCL does not.
  if (flock(s.fd, LOCK_EX | LOCK_NB) != 0) {
    s.inUse = errno == EWOULDBLOCK;
    return failOpen(s, s.inUse ? EBUSY : errno);
  }
  restore::TerminalSlot slot;
  slot.fd = s.fd;
  slot.when = TCSADRAIN;  // the close command leaves at the speed it was sent
  if (!isatty(s.fd)) return failOpen(s, ENOTTY);
  if (tcgetattr(s.fd, &slot.saved) != 0) return failOpen(s, errno);
  int exclusive = 0;
  if (ioctl(s.fd, TIOCGEXCL, &exclusive) == 0 && !exclusive) {
    slot.exclusive = ioctl(s.fd, TIOCEXCL) == 0;
  }
  struct termios raw = slot.saved;
  cfmakeraw(&raw);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  raw.c_cflag |= CS8 | CLOCAL | CREAD;
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  slot.active = raw;
  s.restoreHandle = restore::saveTerminal(slot);
  if (s.restoreHandle < 0) return failOpen(s, ENFILE);
  if (cfsetispeed(&raw, s.speed) != 0 || cfsetospeed(&raw, s.speed) != 0 ||
      tcsetattr(s.fd, TCSANOW, &raw) != 0) {
    const int why = errno;
    static_cast<void>(restore::restoreTerminal(s.restoreHandle));
    s.restoreHandle = -1;
    return failOpen(s, why);
  }
  // What the pad sent before the exchange is no reply to it. Discarded
  // here, before any command goes out: a reply may come while a command is
  // still leaving.
  tcflush(s.fd, TCIFLUSH);
  s.openError = 0;
  return 0;
}

int32_t serialClose(void *port) {
  SerialPort &s = serial(port);
  if (s.fd < 0) return -1;
  int32_t result = 0;
  if (!restore::restoreTerminal(s.restoreHandle) && !s.hungUp) result = -1;
  s.restoreHandle = -1;
  if (close(s.fd) != 0) result = -1;
  s.fd = -1;
  return result;
}

int32_t serialRead(void *port, void *destination, int32_t length, int32_t timeout) {
  SerialPort &s = serial(port);
  if (s.fd < 0 || destination == nullptr || length < 1) return -1;
  if (s.hungUp) return hangUp(s, timeout);
  const int events = waitFor(s.fd, kReadable, timeout);
  if (events < 0) return -1;
  if (events == 0) return -1;  // no byte within the time-out
  if (!(events & kReadable)) return hangUp(s, timeout);
  for (;;) {
    const ssize_t n = read(s.fd, destination, 1);
    if (n == 1) return 1;
    if (n == 0) return hangUp(s, timeout);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    return errno == EIO ? hangUp(s, timeout) : -1;
  }
}

int32_t serialWrite(void *port, const void *source, int32_t length) {
  SerialPort &s = serial(port);
  if (s.fd < 0 || source == nullptr || length < 0) return -1;
  const char *bytes = static_cast<const char *>(source);
  int32_t sent = 0;
  while (sent < length) {
    const ssize_t n = write(s.fd, bytes + sent, static_cast<size_t>(length - sent));
    if (n > 0) {
      sent += static_cast<int32_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (waitFor(s.fd, kWritable, 1000) <= 0) return -1;
    } else {
      return -1;
    }
  }
  return sent;
}

int32_t serialFlush(void *port) {
  SerialPort &s = serial(port);
  if (s.fd < 0) return -1;
  // The command is out on the line; the input is left alone, since the
  // pad may have answered already.
  return tcdrain(s.fd) == 0 ? 0 : -1;
}

const PortOps kSerialPortOps = {serialOpen, serialClose, serialRead, serialWrite, serialFlush};

bool speedForBaud(long baud, speed_t &speed) {
  static const struct {
    long baud;
    speed_t speed;
  } rates[] = {{1200, B1200},   {2400, B2400},     {4800, B4800},
               {9600, B9600},   {19200, B19200},   {38400, B38400},
               {57600, B57600}, {115200, B115200}, {230400, B230400}};
  for (const auto &rate : rates) {
    if (rate.baud == baud) {
      speed = rate.speed;
      return true;
    }
  }
  return false;
}

// The group a device's group bits let read and write it (dialout, for a
// serial adapter on Debian), or "" when they do not.
std::string deviceGroup(const std::string &device) {
  struct stat st;
  if (stat(device.c_str(), &st) != 0) return "";
  if ((st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP)) return "";
  char buffer[4096];
  struct group entry;
  struct group *found = nullptr;
  if (getgrgid_r(st.st_gid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return "";
  }
  return found->gr_name;
}

class PosixLine : public Line {
 public:
  PosixLine(const std::string &device, speed_t speed) {
    port_.device = device;
    port_.speed = speed;
  }
  ~PosixLine() override {
    if (port_.fd >= 0) kSerialPortOps.close(&port_);
  }
  const PortOps &ops() const override { return kSerialPortOps; }
  void *port() override { return &port_; }
  std::string openFailure() const override {
    if (port_.openError == 0) return "";
    const std::string what = "cannot open " + port_.device + ": ";
    if (port_.inUse) return what + "the line is in use by another program";
    if (port_.openError == ENOTTY) return what + "not a serial line";
    if (port_.openError == ENOENT) {
      char target[PATH_MAX];
      const ssize_t n = readlink(port_.device.c_str(), target, sizeof target - 1);
      if (n > 0) {
        return what + "it is a link to " + std::string(target, static_cast<size_t>(n)) +
               ", which does not exist";
      }
    }
    if (port_.openError == EACCES) {
      const std::string group = deviceGroup(port_.device);
      if (!group.empty()) {
        return what + strerror(port_.openError) + ": it is the group " + group +
               "'s; add yourself to it (sudo adduser $USER " + group + ") and log in again";
      }
    }
    return what + strerror(port_.openError);
  }
  bool hungUp() const override { return port_.hungUp; }
  int waitFd() const override { return port_.fd; }

 private:
  SerialPort port_;
};

}  // namespace

bool isSerialSpeed(long baud) {
  speed_t speed;
  return speedForBaud(baud, speed);
}

std::unique_ptr<Line> serialLine(const std::string &device, long baud) {
  speed_t speed = B9600;
  speedForBaud(baud, speed);
  return std::unique_ptr<Line>(new PosixLine(device, speed));
}

}  // namespace pinpad
