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
#include "socket_system.h"
#include "wait.h"

namespace pinpad {
namespace net {
namespace {

int fdOf(intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

namespace os {

Status resolve(const Address &address, std::vector<Endpoint> &endpoints) {
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *found = nullptr;
  const int rc = getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found);
  if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL) return Status::failed("no such host");
  if (rc != 0) return Status::failed(rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc));
  for (struct addrinfo *a = found; a != nullptr; a = a->ai_next) {
    endpoints.emplace_back(a->ai_family, a->ai_socktype, a->ai_protocol, a->ai_addr, a->ai_addrlen);
  }
  freeaddrinfo(found);
  return Status();
}

int openSocket(const Endpoint &endpoint, intptr_t &handle) {
  const int fd =
      socket(endpoint.family, endpoint.type | SOCK_NONBLOCK | SOCK_CLOEXEC, endpoint.protocol);
  if (fd < 0) return errno;
  handle = fd;
  return 0;
}

int connectSocket(intptr_t handle, const Endpoint &endpoint, int64_t deadline) {
  const socklen_t length = static_cast<socklen_t>(endpoint.address.size());
  if (::connect(fdOf(handle), endpoint.socketAddress(), length) == 0) return 0;
  int error = errno;
  if (error != EINPROGRESS) return error;
  const int64_t left = deadline - nowMs();
  const int ready = waitFor(fdOf(handle), kWritable, left > 0 ? static_cast<int>(left) : 0);
  socklen_t size = sizeof error;
  if (ready <= 0) return ETIMEDOUT;
  if (getsockopt(fdOf(handle), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

const ErrorKind kErrorKinds[] = {
    {ECONNREFUSED, Kind::Refused}, {ECONNRESET, Kind::Reset}, {ETIMEDOUT, Kind::TimedOut}};
const size_t kErrorKindCount = sizeof kErrorKinds / sizeof kErrorKinds[0];

std::string message(int error) { return strerror(error); }

void sendAtOnce(intptr_t handle) {
  const int one = 1;
  setsockopt(fdOf(handle), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool ready(intptr_t handle, bool writable, int timeoutMs) {
  return waitFor(fdOf(handle), writable ? kWritable : kReadable, timeoutMs) != 0;
}

long receive(intptr_t handle, unsigned char *into, size_t max) {
  for (;;) {
    const ssize_t n = recv(fdOf(handle), into, max, 0);
    const int error = errno;
#if defined(TCP_QUICKACK)
    // A server that keeps its next bytes back until these are acknowledged
    // (Nagle's rule, where the server has not turned it off) would wait out
    // the system's delayed acknowledgement, some 40 ms; the system turns
    // this off again by itself, so it is set after every read.
    const int one = 1;
    setsockopt(fdOf(handle), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#endif
    if (n > 0) return n;
    if (n == 0) return -1;
    // recv's error, which a setsockopt that fails (on a socket that is no
    // TCP one, a test's socketpair) would otherwise replace.
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) return 0;
    return -1;
  }
}

long send(intptr_t handle, const unsigned char *bytes, size_t length) {
  for (;;) {
    // MSG_NOSIGNAL: a server that went away is an error here, not SIGPIPE.
    const ssize_t n = ::send(fdOf(handle), bytes, length, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

bool shutdownSending(intptr_t handle) { return shutdown(fdOf(handle), SHUT_WR) == 0; }

int unsent(intptr_t handle) {
  int queued = 0;
  if (ioctl(fdOf(handle), TIOCOUTQ, &queued) != 0) return 0;
  return queued;
}

void closeSocket(intptr_t handle) { ::close(fdOf(handle)); }

}  // namespace os

int Socket::fd() const { return static_cast<int>(handle_); }

}  // namespace net
}  // namespace pinpad
