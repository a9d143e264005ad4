// SPDX-License-Identifier: MIT
// The connection on Windows: a non-blocking Winsock socket, waited on with
// WSAPoll.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "clock.h"
#include "socket.h"
#include "windows_text.h"

namespace pinpad {
namespace net {
namespace {

// Winsock is started once, for the life of the program.
bool started() {
  static const bool ok = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

SOCKET socketOf(intptr_t handle) { return static_cast<SOCKET>(handle); }

short pollFor(SOCKET s, short events, int timeoutMs) {
  WSAPOLLFD p = {};
  p.fd = s;
  p.events = events;
  const int rc = WSAPoll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
  return rc > 0 ? p.revents : 0;
}

std::string reason(int error) {
  switch (error) {
    case WSAECONNREFUSED:
      return "connection refused (nothing listens there)";
    case WSAECONNRESET:
    case WSAECONNABORTED:
      return "the connection was reset";
    case WSAETIMEDOUT:
      return "no answer";
    default:
      return systemMessage(static_cast<DWORD>(error));
  }
}

std::string numeric(const struct sockaddr *address, socklen_t length) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getnameinfo(address, length, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return std::string(host) + " port " + port;
}

}  // namespace

bool Socket::connect(const Address &address, int timeoutMs, std::string &why) {
  close();
  if (!started()) return why = "Winsock cannot be started", false;
  const int64_t deadline = nowMs() + timeoutMs;
  struct addrinfoW hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfoW *found = nullptr;
  const int rc = GetAddrInfoW(widen(address.host).c_str(), widen(address.port).c_str(), &hints,
                              &found);
  if (rc != 0) {
    why = rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA || rc == EAI_NONAME ? "no such host"
                                                                          : reason(rc);
    return false;
  }
  why.clear();
  for (struct addrinfoW *a = found; a != nullptr; a = a->ai_next) {
    const SOCKET s = WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0,
                                WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      why = reason(WSAGetLastError());
      continue;
    }
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    const std::string at = numeric(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen));
    int error = 0;
    if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      error = WSAGetLastError();
      if (error == WSAEWOULDBLOCK) {
        const int64_t left = deadline - nowMs();
        const short ready = pollFor(s, POLLWRNORM, left > 0 ? static_cast<int>(left) : 0);
        int size = sizeof error;
        error = 0;
        if (ready == 0) {
          error = WSAETIMEDOUT;
        } else if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error),
                              &size) != 0) {
          error = WSAGetLastError();
        } else if (error == 0 && (ready & (POLLERR | POLLHUP))) {
          error = WSAECONNREFUSED;
        }
      }
    }
    if (error != 0) {
      why = (why.empty() ? "" : why + "; ") + at + ": " +
            (error == WSAETIMEDOUT ? "no answer within " + std::to_string(timeoutMs / 1000) + " s"
                                   : reason(error));
      closesocket(s);
      if (nowMs() >= deadline) break;
      continue;
    }
    // A pad's bytes are few and each awaited: none waits to fill a segment.
    const BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
    handle_ = static_cast<intptr_t>(s);
    peer_ = at;
    why.clear();
    break;
  }
  FreeAddrInfoW(found);
  return handle_ != -1;
}

bool Socket::isOpen() const { return handle_ != -1; }
// There is no descriptor to wait on beside others on Windows.
int Socket::fd() const { return -1; }

bool Socket::waitReadable(int timeoutMs) const {
  return isOpen() && pollFor(socketOf(handle_), POLLRDNORM, timeoutMs) != 0;
}

bool Socket::waitWritable(int timeoutMs) const {
  return isOpen() && pollFor(socketOf(handle_), POLLWRNORM, timeoutMs) != 0;
}

long Socket::receive(unsigned char *into, size_t max) {
  if (!isOpen()) return -1;
  const int n = recv(socketOf(handle_), reinterpret_cast<char *>(into),
                     static_cast<int>(max > 65536 ? 65536 : max), 0);
  if (n > 0) return n;
  if (n == 0) return -1;
  const int error = WSAGetLastError();
  if (error == WSAEWOULDBLOCK) return 0;
  return -1;
}

long Socket::send(const unsigned char *bytes, size_t length) {
  if (!isOpen()) return -1;
  const int n = ::send(socketOf(handle_), reinterpret_cast<const char *>(bytes),
                       static_cast<int>(length > 65536 ? 65536 : length), 0);
  if (n >= 0) return n;
  const int error = WSAGetLastError();
  if (error == WSAEWOULDBLOCK) return 0;
  return -1;
}

bool Socket::shutdownSending() { return isOpen() && shutdown(socketOf(handle_), SD_SEND) == 0; }

// Winsock does not tell what the server has yet to acknowledge.
int Socket::unsent() const { return 0; }

void Socket::close() {
  if (isOpen()) closesocket(socketOf(handle_));
  handle_ = -1;
}

}  // namespace net
}  // namespace pinpad
