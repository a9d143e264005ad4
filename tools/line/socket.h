// SPDX-License-Identifier: MIT
// A TCP connection as the network line uses one, the same on each
// platform: socket.cpp, over the few calls (socket_system.h) that
// socket_posix.cpp (BSD sockets) and socket_windows.cpp (Winsock) make.
// Nothing here waits longer than it is told to.
// A Status of these calls holds the reason alone ("no such host",
// "127.0.0.1 port 4000: connection refused (nothing listens there)"):
// the caller knows what the address was for, and puts that before it.
#ifndef PINPAD_LINE_SOCKET_H
#define PINPAD_LINE_SOCKET_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "status.h"

namespace pinpad {
namespace net {

// An address as the command line gives it: HOST:PORT, where HOST is a
// name, an IPv4 address or an IPv6 address in brackets.
struct Address {
  std::string host;  // without the brackets
  std::string port;  // decimal, 1 to 65535
};
// Refused when `text` is no HOST:PORT.
Status parseAddress(const std::string &text, Address &address);

class Socket {
 public:
  Socket() = default;
  ~Socket() { close(); }
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;

  // Resolves and connects, trying each address the name has in turn,
  // within `timeoutMs` in all; failed with each address tried and why
  // it failed.
  Status connect(const Address &address, int timeoutMs);
  bool isOpen() const;
  // Takes a connected, non-blocking socket made elsewhere (a test's or a
  // fuzzer's socketpair), to close it as its own.
  void adopt(intptr_t handle, const std::string &peer);
  // The address connected to, as numbers ("127.0.0.1 port 4000").
  const std::string &peer() const { return peer_; }

  // Waits at most `timeoutMs` until bytes came (or the connection ended);
  // true when it is so.
  bool waitReadable(int timeoutMs) const;
  bool waitWritable(int timeoutMs) const;
  // Without waiting: bytes read, 0 when none are there, -1 when the
  // connection ended or failed.
  long receive(unsigned char *into, size_t max);
  // Without waiting: bytes taken, 0 when the connection takes no more now,
  // -1 when it ended or failed.
  long send(const unsigned char *bytes, size_t length);
  // All of `bytes`, waiting at most `timeoutMs` for room; false when the
  // connection ended or took not all in time.
  bool sendAll(const std::string &bytes, int timeoutMs);
  // Bytes sent that the server has not acknowledged yet (0 where the
  // system cannot tell).
  int unsent() const;

  // Ends the connection in order: what was sent still arrives, then the
  // server's close is awaited at most `timeoutMs`.
  void closeInOrder(int timeoutMs);
  void close();
  // The descriptor (POSIX), for a loop that waits on more; -1 while closed.
  int fd() const;

 private:
  intptr_t handle_ = -1;
  std::string peer_;
};

}  // namespace net
}  // namespace pinpad

#endif
