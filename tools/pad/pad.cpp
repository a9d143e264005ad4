// SPDX-License-Identifier: MIT
#include "pad.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "clock.h"
#include "keyboard.h"
#include "protocol.h"
#include "status_line.h"
#include "trace.h"

namespace pinpad {
namespace {

using protocol::endsEntry;
constexpr unsigned char STX = protocol::kStx, ETX = protocol::kEtx, BS = protocol::kBs,
                        CR = protocol::kCr;

std::string systemError(const char *what) { return std::string(what) + ": " + strerror(errno); }

}  // namespace

Pad::Pad(PadSettings settings) : settings_(std::move(settings)) {}

Pad::~Pad() {
  if (watch_ >= 0) close(watch_);
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
}

bool Pad::open(std::string &error) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    error = systemError("cannot make a pseudo-terminal");
    return false;
  }
  const char *name = ptsname(master_);
  if (name == nullptr) {
    error = systemError("cannot name the pseudo-terminal");
    return false;
  }
  device_ = name;
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) {
    error = systemError(("cannot open " + device_).c_str());
    return false;
  }
  // Raw before any host opens it, so that no byte is ever cooked or echoed
  // back to the pad, whatever the host does with the line.
  struct termios raw;
  if (tcgetattr(slave_, &raw) != 0) {
    error = systemError(("cannot read the settings of " + device_).c_str());
    return false;
  }
  cfmakeraw(&raw);
  if (tcsetattr(slave_, TCSANOW, &raw) != 0) {
    error = systemError(("cannot set up " + device_).c_str());
    return false;
  }
  const int flags = fcntl(master_, F_GETFL);
  if (flags < 0 || fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) {
    error = systemError("cannot set up the pseudo-terminal");
    return false;
  }
  watchHosts();
  return true;
}

// Every open and close of the device by a host, whatever path it took. Where
// the system cannot tell, a reply that no one reads just waits.
void Pad::watchHosts() {
  watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch_ < 0) return;
  if (inotify_add_watch(watch_, device_.c_str(), IN_OPEN | IN_CLOSE) < 0) {
    close(watch_);
    watch_ = -1;
  }
}

void Pad::hostsChanged() {
  alignas(struct inotify_event) char events[1024];
  const ssize_t n = read(watch_, events, sizeof events);
  for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
    const auto *event = reinterpret_cast<const struct inotify_event *>(events + at);
    if (event->mask & IN_OPEN) ++hostsOpen_;
    if ((event->mask & IN_CLOSE) && hostsOpen_ > 0) --hostsOpen_;
    at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
  }
  if (hostsOpen_ == 0 && session_ != Session::None && next_ < queue_.size()) {
    trace("the host closed the line: the rest of the reply is dropped");
    queue_.clear();
    next_ = 0;
    blocked_ = false;
    exchangeEnded();
  }
}

void Pad::trace(const std::string &text) {
  if (settings_.trace != nullptr) settings_.trace->line(text);
}

void Pad::startReply(Session session, SecretText bytes) {
  session_ = session;
  queue_ = std::move(bytes);
  next_ = 0;
  nextAtMs_ = nowMs() + settings_.delayMs;
  sentInReply_ = 0;
  stars_ = 0;
  entryKeyed_ = false;
  blocked_ = false;
  if (settings_.keyboard != nullptr) {
    // Keys typed while no host asked are not this entry's.
    settings_.keyboard->discardTypeAhead();
    if (!settings_.prompt.empty()) {
      if (settings_.status != nullptr) {
        settings_.status->printAbove(settings_.prompt + "\n");
      } else {
        std::fprintf(stderr, "%s\n", settings_.prompt.c_str());
      }
    }
  }
  if (settings_.status != nullptr) {
    if (settings_.ownsCountdown) settings_.status->startCountdown(protocol::kEntrySeconds);
    settings_.status->setStars(0);
  }
  if (settings_.hangupAfter == 0) hangUp();
}

void Pad::received(unsigned char byte) {
  // The close command ends a session whatever came before it.
  const protocol::CommandBytes *command = protocol::commandOf(&byte, 1);
  if (command != nullptr && command->command == protocol::Command::Close) {
    trace("recv " + Trace::hex(command->bytes, command->length) + "  " + command->name);
    command_.clear();
    if (session_ != Session::None) {
      queue_.clear();
      next_ = 0;
    }
    exchangeEnded();
    closed_ = true;
    return;
  }
  command_ += static_cast<char>(byte);
  const auto *bytes = reinterpret_cast<const unsigned char *>(command_.data());
  command = protocol::commandOf(bytes, command_.size());
  if (command == nullptr) {
    if (protocol::beginsCommand(bytes, command_.size())) return;
    std::string shown;
    for (unsigned char c : command_) shown += std::string(shown.empty() ? "" : " ") + byteName(c);
    trace("recv " + shown + "  ignored");
    command_.clear();
    // An ESC that did not fit may begin the next command.
    if (byte == protocol::kEsc) command_ = std::string(1, static_cast<char>(byte));
    return;
  }
  command_.clear();
  trace("recv " + Trace::hex(command->bytes, command->length) + "  " + command->name +
        (settings_.silent ? " (silent: no answer)" : ""));
  if (settings_.silent) return;
  SecretText reply;
  const SecretText &keys = settings_.keys;
  if (command->command == protocol::Command::Entry) {
    reply.append(static_cast<char>(STX));
    if (settings_.keyboard == nullptr) {
      reply.append(keys);
      if (keys.empty() || !endsEntry(keys[keys.size() - 1])) {
        reply.append(static_cast<char>(ETX));
      }
    }
    startReply(Session::Entry, std::move(reply));
    return;
  }
  // readKey's 0 means "no key": a NUL key could never be seen in a
  // key-by-key session, so it is left out there. The session ends as a
  // person ends it, with Enter.
  if (settings_.keyboard == nullptr) {
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] != 0) reply.append(static_cast<char>(keys[i]));
    }
    if (reply.empty() || !endsEntry(reply[reply.size() - 1])) {
      reply.append(static_cast<char>(CR));
    }
  }
  startReply(Session::Keys, std::move(reply));
}

void Pad::hangUp() {
  // The bytes sent are the host's before the line goes: a hang-up discards
  // what is still unread.
  if (sentInReply_ > 0) waitUntilRead(-1);
  trace("hang up after " + std::to_string(sentInReply_) + " byte" + (sentInReply_ == 1 ? "" : "s") +
        " of the reply");
  close(master_);
  close(slave_);
  master_ = slave_ = -1;
  hungUp_ = true;
}

void Pad::exchangeEnded() {
  if (session_ != Session::None && settings_.status != nullptr && settings_.ownsCountdown) {
    settings_.status->stopCountdown();
  }
  session_ = Session::None;
  ended_ = true;
}

// Sends the bytes of the reply that are due. False when the line failed.
bool Pad::sendDue(std::string &error) {
  while (session_ != Session::None && next_ < queue_.size() && !hungUp_ && !blocked_ &&
         nowMs() >= nextAtMs_) {
    const unsigned char c = queue_[next_];
    const ssize_t n = write(master_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      blocked_ = true;  // the host is not reading: once the line takes more
      return true;
    }
    if (n != 1) {
      error = systemError("cannot write to the pseudo-terminal");
      return false;
    }
    ++next_;
    ++sentInReply_;
    nextAtMs_ = nowMs() + settings_.gapMs;
    trace(std::string("send ") + byteName(c));
    if (settings_.keyboard != nullptr && c != STX) {
      if (c == BS) {
        stars_ = 0;
      } else if (c != CR) {
        ++stars_;
      }
      if (settings_.status != nullptr) settings_.status->setStars(stars_);
    }
    if (settings_.hangupAfter >= 0 && sentInReply_ >= settings_.hangupAfter) {
      hangUp();
      return true;
    }
    const bool replySent = next_ == queue_.size();
    if (session_ == Session::Entry && replySent && endsEntry(c)) exchangeEnded();
  }
  return true;
}

// With `once`, the pad leaves only after the host has read the reply:
// closing the master side would hang up the line with the bytes unread.
void Pad::waitUntilRead(int stopFd) {
  const int64_t giveUp = nowMs() + 3000;
  usleep(50'000);
  while (nowMs() < giveUp) {
    int unread = 0;
    if (ioctl(slave_, FIONREAD, &unread) != 0 || unread == 0) return;
    struct pollfd p = {stopFd, POLLIN, 0};
    if (poll(&p, stopFd >= 0 ? 1 : 0, 20) > 0) return;
  }
}

Pad::End Pad::serve(int stopFd, std::string &error) {
  Keyboard *keyboard = settings_.keyboard;
  for (;;) {
    if (!sendDue(error)) return End::Failed;
    if (hungUp_) return End::HungUp;
    if (ended_ && settings_.once) {
      // After the close command nothing more is owed; after an entry, the
      // host reads the end of the reply first.
      if (!closed_) waitUntilRead(stopFd);
      return End::Once;
    }
    int timeout = 100;
    if (blocked_) {
      // A pseudo-terminal does not always say when its reader made room:
      // the write is tried again now and then, never in a busy loop.
      timeout = 20;
    } else if (session_ != Session::None && next_ < queue_.size()) {
      const int64_t wait = nextAtMs_ - nowMs();
      timeout = wait <= 0 ? 0 : static_cast<int>(wait < 100 ? wait : 100);
    }
    // Keys are taken from the keyboard only while a session wants them; the
    // rest waits in the terminal's queue.
    const bool wantKeys = keyboard != nullptr && (session_ == Session::Keys ||
                                                  (session_ == Session::Entry && !entryKeyed_));
    const short lineEvents = static_cast<short>(POLLIN | (blocked_ ? POLLOUT : 0));
    struct pollfd fds[4] = {{master_, lineEvents, 0},
                            {stopFd, POLLIN, 0},
                            {wantKeys ? keyboard->fd() : -1, POLLIN, 0},
                            {watch_, POLLIN, 0}};
    const int ready = poll(fds, 4, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      error = systemError("cannot wait for the host");
      return End::Failed;
    }
    if (fds[1].revents != 0) return End::Stopped;
    if (ready == 0 && keyboard != nullptr) keyboard->decoder().quiet();
    blocked_ = false;
    if (fds[3].revents & POLLIN) hostsChanged();
    if (fds[0].revents & POLLIN) {
      unsigned char bytes[64];
      const ssize_t n = read(master_, bytes, sizeof bytes);
      for (ssize_t i = 0; i < n; ++i) received(bytes[i]);
      if (hungUp_) return End::HungUp;
    } else if (fds[0].revents & (POLLHUP | POLLERR)) {
      usleep(20'000);  // not while the pad holds its side; waited out anyway
    }
    if (wantKeys && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      const int key = keyboard->readKey();
      if (key == -2) {
        error = "the keyboard is gone";
        return End::Failed;
      }
      if (key >= 0 && session_ != Session::None) {
        queue_.append(static_cast<char>(key));
        if (session_ == Session::Entry && key == CR) entryKeyed_ = true;
      }
    }
  }
}

}  // namespace pinpad
