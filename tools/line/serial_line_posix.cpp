// SPDX-License-Identifier: MIT
// The line on POSIX: termios. Exclusive use is TIOCEXCL and an advisory
// lock, which holds against root too.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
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

// The flags of kSerialSpeeds, in their order.
const speed_t kSpeedFlags[] = {B1200,  B2400,  B4800,   B9600,  B19200,
                               B38400, B57600, B115200, B230400};
static_assert(sizeof kSpeedFlags / sizeof kSpeedFlags[0] == kSerialSpeedCount,
              "a flag for every speed");

tcflag_t dataSizeFlag(int bits) {
  switch (bits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

struct SerialPort {
  std::string device;
  LineSettings settings;
  int fd = -1;
  int restoreHandle = -1;  // the saved settings, in the restore registry
  Status opened;           // the last open's
  bool hungUp = false;     // the other end went away during this exchange
};

SerialPort &serial(void *port) { return *static_cast<SerialPort *>(port); }

int32_t hangUp(SerialPort &s, int64_t deadlineMs) {
  s.hungUp = true;
  return hungUpAfter(deadlineMs);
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

// Why an open failed with `error`, naming the line; `inUse`: another
// program has it.
std::string openFailure(const std::string &device, int error, bool inUse) {
  const std::string what = "cannot open " + device + ": ";
  if (inUse) return what + "the line is in use by another program";
  if (error == ENOTTY) return what + "not a serial line";
  if (error == ENOENT) {
    char target[PATH_MAX];
    const ssize_t n = readlink(device.c_str(), target, sizeof target - 1);
    if (n > 0) {
      return what + "it is a link to " + std::string(target, static_cast<size_t>(n)) +
             ", which does not exist";
    }
    return what + strerror(error) + " (pinpad-host --list shows the serial ports there are)";
  }
  if (error == EACCES) {
    const std::string group = deviceGroup(device);
    if (!group.empty()) {
      return what + strerror(error) + ": it is the group " + group +
             "'s; add yourself to it (sudo adduser $USER " + group + ") and log in again";
    }
  }
  return what + strerror(error);
}

int32_t failOpen(SerialPort &s, int error, bool inUse = false) {
  s.opened = Status::failed(openFailure(s.device, error, inUse));
  if (s.fd >= 0) close(s.fd);
  s.fd = -1;
  return -1;
}

int32_t serialOpen(void *port, int32_t) {
  SerialPort &s = serial(port);
  if (s.fd >= 0) return 0;  // already open: an entry is under way
  s.hungUp = false;
  s.fd = open(s.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (s.fd < 0) {
    return failOpen(s, errno, errno == EBUSY);  // another program set TIOCEXCL
  }
  // The advisory lock holds against root too, for whom TIOCEXCL does not.
  if (flock(s.fd, LOCK_EX | LOCK_NB) != 0) {
    const bool inUse = errno == EWOULDBLOCK;
    return failOpen(s, inUse ? EBUSY : errno, inUse);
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
  applyLineSettings(s.settings, raw);
  slot.active = raw;
  s.restoreHandle = restore::saveTerminal(slot);
  if (s.restoreHandle < 0) return failOpen(s, ENFILE);
  const int speed = serialSpeedIndex(s.settings.baud);
  const speed_t flag = kSpeedFlags[speed < 0 ? serialSpeedIndex(kDefaultBaud) : speed];
  if (cfsetispeed(&raw, flag) != 0 || cfsetospeed(&raw, flag) != 0 ||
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
  s.opened = Status();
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
  const int64_t deadline = nowMs() + (timeout > 0 ? timeout : 0);
  if (s.hungUp) return hangUp(s, deadline);
  const int events = waitFor(s.fd, kReadable, timeout);
  if (events < 0) return -1;
  if (events == 0) return -1;  // no byte within the time-out
  if (!(events & kReadable)) return hangUp(s, deadline);
  for (;;) {
    const ssize_t n = read(s.fd, destination, 1);
    if (n == 1) return 1;
    if (n == 0) return hangUp(s, deadline);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    return errno == EIO ? hangUp(s, deadline) : -1;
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

class PosixLine : public Line {
 public:
  PosixLine(const std::string &device, const LineSettings &settings) {
    port_.device = device;
    port_.settings = settings;
  }
  ~PosixLine() override { close(); }
  const PortOps &ops() const override { return kSerialPortOps; }
  void *port() override { return &port_; }
  const std::string &name() const override { return port_.device; }

  Status open(Mode) override {
    serialOpen(&port_, 0);
    return openStatus();
  }
  void close() override {
    if (port_.fd >= 0) serialClose(&port_);
  }
  Status openStatus() const override { return port_.opened; }
  bool hungUp() const override { return port_.hungUp; }

  WaitItem waitItem(short events) const override {
    WaitItem item;
    item.what = port_.fd;
    item.events = events;
    return item;
  }

  Status readSome(unsigned char *into, size_t max, size_t &got) override {
    got = 0;
    if (port_.fd < 0) return lineHungUp(port_.device);
    const ssize_t n = read(port_.fd, into, max);
    if (n > 0) return got = static_cast<size_t>(n), Status();
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return lineFailure("cannot read", port_.device, errno);
    }
    // A raw line reads nothing when nothing is there; it has hung up when
    // it says so and has nothing.
    struct pollfd p = {port_.fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR))) return gone();
    return Status();
  }

  Status writeSome(const unsigned char *bytes, size_t length, size_t &taken) override {
    taken = 0;
    if (port_.fd < 0) return lineHungUp(port_.device);
    const ssize_t n = write(port_.fd, bytes, length);
    if (n >= 0) return taken = static_cast<size_t>(n), Status();
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Status();
    return lineFailure("cannot write to", port_.device, errno);
  }

  int unsent() const override {
    int queued = 0;
    if (port_.fd < 0 || ioctl(port_.fd, TIOCOUTQ, &queued) != 0) return 0;
    return queued;
  }

  void discardUnsent() override {
    if (port_.fd >= 0) tcflush(port_.fd, TCOFLUSH);
  }

 private:
  Status gone() {
    port_.hungUp = true;
    return lineHungUp(port_.device);
  }

  SerialPort port_;
};

}  // namespace

void applyLineSettings(const LineSettings &settings, struct termios &raw) {
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  raw.c_cflag |= dataSizeFlag(settings.dataBits) | CLOCAL | CREAD;
  if (settings.parity != Parity::None) {
    raw.c_cflag |= PARENB | (settings.parity == Parity::Odd ? PARODD : 0);
  }
  if (settings.stopBits == 2) raw.c_cflag |= CSTOPB;
  if (settings.flowControl) raw.c_cflag |= CRTSCTS;
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
}

long baudOfFlag(speed_t flag) {
  for (int i = 0; i < kSerialSpeedCount; ++i) {
    if (kSpeedFlags[i] == flag) return kSerialSpeeds[i];
  }
  return 0;
}

std::unique_ptr<Line> serialLine(const std::string &device, const LineSettings &settings) {
  return std::unique_ptr<Line>(new PosixLine(device, settings));
}

}  // namespace pinpad
