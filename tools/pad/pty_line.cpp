// SPDX-License-Identifier: MIT
#include "pty_line.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "clock.h"
#include "line.h"
#include "serial_line.h"

namespace pinpad {
namespace {

// Serves a host through a pseudo-terminal pair. Bytes written to the master wait in the slave's
// input queue until a host reads them, so traffic goes through `master_` while unread bytes are
// counted and discarded through `slave_`. Before open() and after hangUp() both are -1: reads and
// writes then report a hang-up, and unread() gives 0. An inotify watch on the slave's path
// supplies takeEvents() with the opens and closes that ServedLine counts.
Status systemError(const std::string &what) {
  return Status::failed(what + ": " + strerror(errno));
}

}  // namespace

PtyLine::~PtyLine() {
  if (watch_ >= 0) close(watch_);
  hangUp();
}

Status PtyLine::open() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    return systemError("cannot make a pseudo-terminal");
  }
  const char *name = ptsname(master_);
  if (name == nullptr) {
    return systemError("cannot name the pseudo-terminal");
  }
  device_ = name;
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) {
    return systemError("cannot open " + device_);
  }
  struct termios raw;
  if (tcgetattr(slave_, &raw) != 0) {
    return systemError("cannot read the settings of " + device_);
  }
  cfmakeraw(&raw);
  if (tcsetattr(slave_, TCSANOW, &raw) != 0) {
    return systemError("cannot set up " + device_);
  }
  // readSome() and writeSome() rely on this: EAGAIN tells them there are no bytes, or no room,
  // just now.
  const int flags = fcntl(master_, F_GETFL);
  if (flags < 0 || fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) {
    return systemError("cannot set up the pseudo-terminal");
  }
  // Every open and close of the device by a host, whatever path it took.
  watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Watching starts after the slave was opened above, so that open is not counted as a host's.
  // Without a watch open() still succeeds, and takeEvents() gives nothing.
  if (watch_ >= 0 && inotify_add_watch(watch_, device_.c_str(), IN_OPEN | IN_CLOSE) < 0) {
    close(watch_);
    watch_ = -1;
  }
  return Status();
}

std::vector<bool> PtyLine::takeEvents() {
  std::vector<bool> opened;
  if (watch_ < 0) return opened;
  alignas(struct inotify_event) char events[4096];
  for (;;) {
    const ssize_t n = read(watch_, events, sizeof events);
    if (n <= 0) return opened;
    // A record is its header plus `len` bytes of name. Two 16-byte records without names give n =
    // 32 and are taken at 0 and 16.
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      const auto *event = reinterpret_cast<const struct inotify_event *>(events + at);
      if (event->mask & IN_OPEN) opened.push_back(true);
      if (event->mask & IN_CLOSE) opened.push_back(false);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    }
  }
}

WaitItem PtyLine::waitItem(short events) const {
  WaitItem item;
  item.what = master_;
  item.events = events;
  return item;
}

Status PtyLine::readSome(unsigned char *into, size_t max, size_t &got) {
  got = 0;
  if (master_ < 0) return lineHungUp(device_);
  const ssize_t n = read(master_, into, max);
  if (n >= 0) return got = static_cast<size_t>(n), Status();
  // EIO: no host has the slave open, which the pad's own open slave makes
  // rare; either way nothing came.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == EIO) return Status();
  return lineFailure("cannot read", device_, errno);
}

Status PtyLine::writeSome(const unsigned char *bytes, size_t length, size_t &taken) {
  taken = 0;
  if (master_ < 0) return lineHungUp(device_);
  const ssize_t n = write(master_, bytes, length);
  if (n >= 0) return taken = static_cast<size_t>(n), Status();
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Status();
  return lineFailure("cannot write to", device_, errno);
}

void PtyLine::discardUnread() {
  if (slave_ >= 0) tcflush(slave_, TCIFLUSH);
}

int PtyLine::unread() const {
  int unread = 0;
  if (slave_ < 0 || ioctl(slave_, FIONREAD, &unread) != 0) return 0;
  return unread;
}

void PtyLine::waitUntilRead(Waitable stopFd) const {
  const int64_t giveUp = nowMs() + 3000;
  // Comes before the first look, so even a line with nothing unread costs 50 ms, and `stopFd` is
  // not looked at meanwhile.
  usleep(50'000);
  while (nowMs() < giveUp) {
    if (unread() == 0) return;
    struct pollfd p = {stopFd, POLLIN, 0};
    // Doubles as the 20 ms pause between looks; a negative `stopFd` leaves nothing to poll, only
    // the pause.
    if (poll(&p, stopFd >= 0 ? 1 : 0, 20) > 0) return;
  }
}

long PtyLine::hostSpeed() const {
  struct termios settings;
  if (master_ < 0 || tcgetattr(master_, &settings) != 0) return 0;
  return baudOfFlag(cfgetospeed(&settings));
}

void PtyLine::hangUp() {
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
  // Makes a second call harmless, such as the destructor's after an explicit hangUp(): a stale
  // number could by then belong to another file.
  master_ = slave_ = -1;
}

std::unique_ptr<ServedLine> pseudoTerminal() { return std::unique_ptr<ServedLine>(new PtyLine); }

}  // namespace pinpad
