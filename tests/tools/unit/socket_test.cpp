// SPDX-License-Identifier: MIT
// The connection's own code, on the machine's loopback: which addresses a
// failed connect names.
#include "socket.h"
#include "socket_system.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

namespace {

// A port on both loopback addresses that refuses every connection: bound,
// so that nobody else takes it while the test runs, and never listening.
struct RefusingPort {
  int v4 = -1, v6 = -1;
  unsigned port = 0;
  RefusingPort() {
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
      close();
      v4 = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a4 = {};
      a4.sin_family = AF_INET;
      a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t size = sizeof a4;
      if (bind(v4, reinterpret_cast<sockaddr *>(&a4), sizeof a4) != 0 ||
          getsockname(v4, reinterpret_cast<sockaddr *>(&a4), &size) != 0) {
        continue;
      }
      v6 = socket(AF_INET6, SOCK_STREAM, 0);
      sockaddr_in6 a6 = {};
      a6.sin6_family = AF_INET6;
      a6.sin6_addr = in6addr_loopback;
      a6.sin6_port = a4.sin_port;
      if (v6 >= 0 && bind(v6, reinterpret_cast<sockaddr *>(&a6), sizeof a6) == 0) {
        port = ntohs(a4.sin_port);
      }
    }
  }
  ~RefusingPort() { close(); }
  void close() {
    for (int *fd : {&v4, &v6}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
};

// How many addresses `host` resolves to for a stream.
int addressesOf(const char *host) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(host, "1", &hints, &found) != 0) return 0;
  int count = 0;
  for (addrinfo *a = found; a != nullptr; a = a->ai_next) ++count;
  freeaddrinfo(found);
  return count;
}

// The errors a person is told of in this program's words, the rest in the
// system's.
TEST(Socket, TheReasonsOfAFailedConnect) {
  const struct {
    int error;
    std::string words;
  } cases[] = {
      {ECONNREFUSED, "connection refused (nothing listens there)"},
      {ECONNRESET, "the connection was reset"},
      {ETIMEDOUT, "no answer"},
      {ENETUNREACH, strerror(ENETUNREACH)},
  };
  for (const auto &c : cases) EXPECT_EQ(pinpad::net::os::reason(c.error), c.words) << c.error;
}

// Each address tried is named with its reason, in one message; once the
// time is spent, the rest are not tried.
TEST(Socket, AFailedConnectNamesEachAddressTriedInTime) {
  if (addressesOf("localhost") != 2) GTEST_SKIP() << "localhost is not 127.0.0.1 and ::1 here";
  RefusingPort refusing;
  if (refusing.port == 0) GTEST_SKIP() << "no port free on both loopback addresses";
  const pinpad::net::Address address{"localhost", std::to_string(refusing.port)};
  const std::string port = " port " + std::to_string(refusing.port) + ": ";
  const struct {
    int timeoutMs;
    long named;
  } cases[] = {{5000, 2}, {0, 1}};
  for (const auto &c : cases) {
    pinpad::net::Socket socket;
    const pinpad::Status connected = socket.connect(address, c.timeoutMs);
    ASSERT_FALSE(connected);
    const std::string &why = connected.why();
    long named = 0;
    for (size_t at = 0; (at = why.find(port, at)) != std::string::npos; at += port.size()) ++named;
    EXPECT_EQ(named, c.named) << why;
    EXPECT_EQ(std::count(why.begin(), why.end(), ';'), c.named - 1) << why;
    EXPECT_FALSE(socket.isOpen());
  }
}

// A close in order leaves the server all that was sent and an orderly end,
// though bytes it sent were never read: a plain close with bytes unread
// resets the connection, and a reset drops what still waits to go.
TEST(Socket, ACloseInOrderLosesNothingSent) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&a), &size), 0);
  std::atomic<bool> filled{false};
  size_t heard = 0;
  int ended = -1;  // the last recv's result: 0 for an orderly end, else errno
  std::thread server([&] {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    const timeval bound = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    const std::string unread(100, 'x');
    if (send(fd, unread.data(), unread.size(), 0) != static_cast<ssize_t>(unread.size())) return;
    // Nothing is read until the client has filled what the connection
    // holds and begun its close.
    for (int i = 0; i < 500 && !filled; ++i) usleep(1000);
    usleep(100'000);
    char chunk[65536];
    ssize_t n;
    while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0) heard += static_cast<size_t>(n);
    ended = n < 0 ? errno : 0;
    ::close(fd);
  });
  pinpad::net::Socket socket;
  const pinpad::Status connected =
      socket.connect({"127.0.0.1", std::to_string(ntohs(a.sin_port))}, 5000);
  ASSERT_TRUE(connected) << connected.why();
  socket.waitReadable(5000);
  const std::string piece(65536, 'y');
  size_t sent = 0;
  for (long n; (n = socket.send(reinterpret_cast<const unsigned char *>(piece.data()),
                                piece.size())) > 0;) {
    sent += static_cast<size_t>(n);
  }
  // What fills the connection waits, unacknowledged, on this side.
  EXPECT_GT(socket.unsent(), 0);
  filled = true;
  socket.closeInOrder(10000);
  server.join();
  ::close(listener);
  EXPECT_GT(sent, 0u);
  EXPECT_EQ(heard, sent);
  EXPECT_EQ(ended, 0) << "the server's last read: " << strerror(ended);
}

}  // namespace
