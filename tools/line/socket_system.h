// SPDX-License-Identifier: MIT
// What socket.cpp asks of each platform (socket_posix.cpp, Winsock in
// socket_windows.cpp): the calls that differ, in the system's own terms. An
// error here is the system's number, which kindOf() and message() read;
// socket.cpp makes the Status of them.
#ifndef PINPAD_LINE_SOCKET_SYSTEM_H
#define PINPAD_LINE_SOCKET_SYSTEM_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "socket.h"
#include "status.h"

struct sockaddr;

namespace pinpad {
namespace net {
namespace os {

// One address a name resolved to, as the system gave it.
struct Endpoint {
  Endpoint(int f, int t, int p, const void *bytes, size_t length)
      : family(f), type(t), protocol(p), address(static_cast<const char *>(bytes), length) {}
  const struct sockaddr *socketAddress() const {
    return reinterpret_cast<const struct sockaddr *>(address.data());
  }
  int family, type, protocol;
  std::string address;  // the socket address's bytes
};

// The addresses of `address`, in the resolver's order; failed with the
// reason alone ("no such host").
Status resolve(const Address &address, std::vector<Endpoint> &endpoints);
// A non-blocking socket for `endpoint` in `handle`; 0, or the error.
int openSocket(const Endpoint &endpoint, intptr_t &handle);
// Connects `handle` to `endpoint`, waiting until `deadline` (nowMs()) at
// most; 0, or the error (Kind::TimedOut after the deadline).
int connectSocket(intptr_t handle, const Endpoint &endpoint, int64_t deadline);
// The errors a person is told of in words of this program's own; the
// rest in the system's.
enum class Kind { Refused, Reset, TimedOut, Other };
// The system's errors of each kind but Other (each platform's file).
struct ErrorKind {
  int error;
  Kind kind;
};
extern const ErrorKind kErrorKinds[];
extern const size_t kErrorKindCount;
// Of those, the kind of `error`; Other for the rest (socket.cpp).
Kind kindOf(int error);
std::string message(int error);
// The words for `error` (socket.cpp).
std::string reason(int error);
// A pad's bytes are few and each awaited: none waits to fill a segment.
void sendAtOnce(intptr_t handle);

bool ready(intptr_t handle, bool writable, int timeoutMs);
long receive(intptr_t handle, unsigned char *into, size_t max);
long send(intptr_t handle, const unsigned char *bytes, size_t length);
bool shutdownSending(intptr_t handle);
int unsent(intptr_t handle);
void closeSocket(intptr_t handle);

}  // namespace os
}  // namespace net
}  // namespace pinpad

#endif
