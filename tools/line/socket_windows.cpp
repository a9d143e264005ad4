// SPDX-License-Identifier: MIT
// The connection on Windows: a non-blocking Winsock socket, waited on with
// WSAPoll.
// Winsock's headers before windows.h, which would bring the old ones.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include "clock.h"
#include "socket.h"
#include "socket_system.h"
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

// Winsock takes a length as an int: a larger piece goes in turns.
int most(size_t length) { return static_cast<int>(length > 65536 ? 65536 : length); }

}  // namespace

namespace os {

Status resolve(const Address &address, std::vector<Endpoint> &endpoints) {
  if (!started()) return Status::failed("Winsock cannot be started");
  struct addrinfoW hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfoW *found = nullptr;
  const int rc =
      GetAddrInfoW(widen(address.host).c_str(), widen(address.port).c_str(), &hints, &found);
  if (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA || rc == EAI_NONAME) {
    return Status::failed("no such host");
  }
  if (rc != 0) return Status::failed(reason(rc));
  for (struct addrinfoW *a = found; a != nullptr; a = a->ai_next) {
    endpoints.emplace_back(a->ai_family, a->ai_socktype, a->ai_protocol, a->ai_addr, a->ai_addrlen);
  }
  FreeAddrInfoW(found);
  return Status();
}

int openSocket(const Endpoint &endpoint, intptr_t &handle) {
  const SOCKET s = WSASocketW(endpoint.family, endpoint.type, endpoint.protocol, nullptr, 0,
                              WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return WSAGetLastError();
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  handle = static_cast<intptr_t>(s);
  return 0;
}

int connectSocket(intptr_t handle, const Endpoint &endpoint, int64_t deadline) {
  const SOCKET s = socketOf(handle);
  if (::connect(s, endpoint.socketAddress(), static_cast<int>(endpoint.address.size())) == 0)
    return 0;
  int error = WSAGetLastError();
  if (error != WSAEWOULDBLOCK) return error;
  const int64_t left = deadline - nowMs();
  const short ready = pollFor(s, POLLWRNORM, left > 0 ? static_cast<int>(left) : 0);
  int size = sizeof error;
  error = 0;
  if (ready == 0) return WSAETIMEDOUT;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &size) != 0) {
    return WSAGetLastError();
  }
  // A refusal may come as POLLERR alone, SO_ERROR still 0.
  if (error == 0 && (ready & (POLLERR | POLLHUP))) return WSAECONNREFUSED;
  return error;
}

const ErrorKind kErrorKinds[] = {{WSAECONNREFUSED, Kind::Refused},
                                 {WSAECONNRESET, Kind::Reset},
                                 {WSAECONNABORTED, Kind::Reset},
                                 {WSAETIMEDOUT, Kind::TimedOut}};
const size_t kErrorKindCount = sizeof kErrorKinds / sizeof kErrorKinds[0];

std::string message(int error) { return systemMessage(static_cast<DWORD>(error)); }

void sendAtOnce(intptr_t handle) {
  const BOOL one = TRUE;
  setsockopt(socketOf(handle), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one),
             sizeof one);
}

bool ready(intptr_t handle, bool writable, int timeoutMs) {
  return pollFor(socketOf(handle), writable ? POLLWRNORM : POLLRDNORM, timeoutMs) != 0;
}

long receive(intptr_t handle, unsigned char *into, size_t max) {
  const int n = recv(socketOf(handle), reinterpret_cast<char *>(into), most(max), 0);
  if (n > 0) return n;
  if (n == 0) return -1;
  return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

long send(intptr_t handle, const unsigned char *bytes, size_t length) {
  const int n = ::send(socketOf(handle), reinterpret_cast<const char *>(bytes), most(length), 0);
  if (n >= 0) return n;
  return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

bool shutdownSending(intptr_t handle) { return shutdown(socketOf(handle), SD_SEND) == 0; }

// Winsock does not tell what the server has yet to acknowledge.
int unsent(intptr_t) { return 0; }

void closeSocket(intptr_t handle) { closesocket(socketOf(handle)); }

}  // namespace os

// There is no descriptor to wait on beside others on Windows.
int Socket::fd() const { return -1; }

}  // namespace net
}  // namespace pinpad
