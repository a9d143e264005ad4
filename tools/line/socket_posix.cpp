// SPDX-License-Identifier: MIT
// The connection on POSIX: a non-blocking socket, waited on through wait.h.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "clock.h"
#include "socket.h"
#include "wait.h"

namespace pinpad {
namespace net {
namespace {

std::string numeric(const struct sockaddr *address, socklen_t length) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getnameinfo(address, length, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return std::string(host) + " port " + port;
}

std::string reason(int error) {
  switch (error) {
    case ECONNREFUSED:
      return "connection refused (nothing listens there)";
    case ECONNRESET:
      return "the connection was reset";
    case ETIMEDOUT:
      return "no answer";
    default:
      return strerror(error);
  }
}

}  // namespace

bool Socket::connect(const Address &address, int timeoutMs, std::string &why) {
  close();
  const int64_t deadline = nowMs() + timeoutMs;
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *found = nullptr;
  const int rc = getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found);
  if (rc != 0) {
    why = rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc);
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL) why = "no such host";
    return false;
  }
  why.clear();
  for (struct addrinfo *a = found; a != nullptr; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          a->ai_protocol);
    if (fd < 0) {
      why = strerror(errno);
      continue;
    }
    const std::string at = numeric(a->ai_addr, a->ai_addrlen);
    int error = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        const int64_t left = deadline - nowMs();
        const int ready = waitFor(fd, kWritable, left > 0 ? static_cast<int>(left) : 0);
        socklen_t size = sizeof error;
        if (ready <= 0) {
          error = ETIMEDOUT;
        } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
          error = errno;
        }
      }
    }
    if (error != 0) {
      why = (why.empty() ? "" : why + "; ") + at + ": " +
            (error == ETIMEDOUT ? "no answer within " + std::to_string(timeoutMs / 1000) + " s"
                                : reason(error));
      ::close(fd);
      if (nowMs() >= deadline) break;
      continue;
    }
    // A pad's bytes are few and each awaited: none waits to fill a segment.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    handle_ = fd;
    peer_ = at;
    why.clear();
    break;
  }
  freeaddrinfo(found);
  return handle_ >= 0;
}

bool Socket::isOpen() const { return handle_ >= 0; }
int Socket::fd() const { return static_cast<int>(handle_); }

bool Socket::waitReadable(int timeoutMs) const {
  return handle_ >= 0 && waitFor(fd(), kReadable, timeoutMs) != 0;
}

bool Socket::waitWritable(int timeoutMs) const {
  return handle_ >= 0 && waitFor(fd(), kWritable, timeoutMs) != 0;
}

long Socket::receive(unsigned char *into, size_t max) {
  if (handle_ < 0) return -1;
  for (;;) {
    const ssize_t n = recv(fd(), into, max, 0);
#if defined(TCP_QUICKACK)
    // A server that keeps its next bytes back until these are acknowledged
    // (Nagle's rule, where the server has not turned it off) would wait out
    // the system's delayed acknowledgement, some 40 ms; the system turns
    // this off again by itself, so it is set after every read.
    const int one = 1;
    setsockopt(fd(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#endif
    if (n > 0) return n;
    if (n == 0) return -1;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

long Socket::send(const unsigned char *bytes, size_t length) {
  if (handle_ < 0) return -1;
  for (;;) {
    // MSG_NOSIGNAL: a server that went away is an error here, not SIGPIPE.
    const ssize_t n = ::send(fd(), bytes, length, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

bool Socket::shutdownSending() { return isOpen() && shutdown(fd(), SHUT_WR) == 0; }

int Socket::unsent() const {
  int queued = 0;
  if (handle_ < 0 || ioctl(fd(), TIOCOUTQ, &queued) != 0) return 0;
  return queued;
}

void Socket::close() {
  if (handle_ >= 0) ::close(fd());
  handle_ = -1;
}

}  // namespace net
}  // namespace pinpad
