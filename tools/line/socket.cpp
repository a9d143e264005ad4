// SPDX-License-Identifier: MIT
// What the connection does the same on each platform, over the calls of
// socket_system.h.
#include "socket.h"

// getnameinfo() is the same call in both; only its header differs.
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <vector>

#include "clock.h"
#include "key_text.h"
#include "socket_system.h"

namespace pinpad {
namespace net {
namespace {

// "127.0.0.1 port 4000", as a failure or a note names the address.
std::string numeric(const os::Endpoint &endpoint) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getnameinfo(endpoint.socketAddress(), static_cast<socklen_t>(endpoint.address.size()), host,
                  sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return std::string(host) + " port " + port;
}

}  // namespace

os::Kind os::kindOf(int error) {
  for (size_t i = 0; i < kErrorKindCount; ++i) {
    if (kErrorKinds[i].error == error) return kErrorKinds[i].kind;
  }
  return Kind::Other;
}

std::string os::reason(int error) {
  switch (kindOf(error)) {
    case Kind::Refused:
      return "connection refused (nothing listens there)";
    case Kind::Reset:
      return "the connection was reset";
    case Kind::TimedOut:
      return "no answer";
    case Kind::Other:
      break;
  }
  return message(error);
}

Status Socket::connect(const Address &address, int timeoutMs) {
  close();
  const int64_t deadline = nowMs() + timeoutMs;
  std::vector<os::Endpoint> endpoints;
  const Status resolved = os::resolve(address, endpoints);
  if (!resolved) return resolved;
  // Each address that fails is named in the reason, in the order tried;
  // a socket that cannot be made is no address's fault, and says so alone.
  std::string why;
  for (const os::Endpoint &endpoint : endpoints) {
    intptr_t handle = -1;
    int error = os::openSocket(endpoint, handle);
    if (error != 0) {
      why = os::reason(error);
      continue;
    }
    const std::string at = numeric(endpoint);
    error = os::connectSocket(handle, endpoint, deadline);
    if (error != 0) {
      why = (why.empty() ? "" : why + "; ") + at + ": " +
            (os::kindOf(error) == os::Kind::TimedOut
                 ? "no answer within " + std::to_string(timeoutMs / 1000) + " s"
                 : os::reason(error));
      os::closeSocket(handle);
      if (nowMs() >= deadline) break;
      continue;
    }
    os::sendAtOnce(handle);
    handle_ = handle;
    peer_ = at;
    return Status();
  }
  return Status::failed(why);
}

bool Socket::isOpen() const { return handle_ != -1; }

void Socket::adopt(intptr_t handle, const std::string &peer) {
  close();
  handle_ = handle;
  peer_ = peer;
}

bool Socket::waitReadable(int timeoutMs) const {
  return isOpen() && os::ready(handle_, false, timeoutMs);
}

bool Socket::waitWritable(int timeoutMs) const {
  return isOpen() && os::ready(handle_, true, timeoutMs);
}

long Socket::receive(unsigned char *into, size_t max) {
  return isOpen() ? os::receive(handle_, into, max) : -1;
}

long Socket::send(const unsigned char *bytes, size_t length) {
  return isOpen() ? os::send(handle_, bytes, length) : -1;
}

bool Socket::sendAll(const std::string &bytes, int timeoutMs) {
  const int64_t deadline = nowMs() + timeoutMs;
  const unsigned char *next = reinterpret_cast<const unsigned char *>(bytes.data());
  size_t left = bytes.size();
  while (left > 0) {
    const long n = send(next, left);
    if (n < 0) return false;
    next += n;
    left -= static_cast<size_t>(n);
    const int64_t wait = deadline - nowMs();
    if (left > 0 && (wait <= 0 || !waitWritable(static_cast<int>(wait)))) return false;
  }
  return true;
}

int Socket::unsent() const { return isOpen() ? os::unsent(handle_) : 0; }

void Socket::closeInOrder(int timeoutMs) {
  if (!isOpen()) return;
  // A close with bytes unread would reset the connection, and a reset may
  // lose what was sent last: the server is told this side is done, and
  // what it still sends is read until it closes too.
  if (os::shutdownSending(handle_)) {
    const int64_t deadline = nowMs() + timeoutMs;
    unsigned char drop[512];
    for (;;) {
      const int64_t left = deadline - nowMs();
      if (left <= 0 || !waitReadable(static_cast<int>(left))) break;
      const long n = receive(drop, sizeof drop);
      if (n < 0) break;
      wipeBytes(drop, static_cast<size_t>(n));
    }
  }
  close();
}

void Socket::close() {
  if (isOpen()) os::closeSocket(handle_);
  handle_ = -1;
}

}  // namespace net
}  // namespace pinpad
