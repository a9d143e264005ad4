// SPDX-License-Identifier: MIT
// What the connection does the same on each platform, over the calls of
// socket_posix.cpp and socket_windows.cpp.
#include "clock.h"
#include "key_text.h"
#include "socket.h"

namespace pinpad {
namespace net {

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

void Socket::closeInOrder(int timeoutMs) {
  if (!isOpen()) return;
  // A close with bytes unread would reset the connection, and a reset may
  // lose what was sent last: the server is told this side is done, and
  // what it still sends is read until it closes too.
  if (shutdownSending()) {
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

}  // namespace net
}  // namespace pinpad
