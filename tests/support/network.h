// SPDX-License-Identifier: MIT
// Servers for the tools' network lines: ser2net, as a site runs it in front
// of a pad's serial line, and stand-ins of the test's own that behave as no
// good server does.
#ifndef TESTS_SUPPORT_NETWORK_H
#define TESTS_SUPPORT_NETWORK_H

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tests {

// A TCP port on the loopback address that nothing listens on now. Another
// program may take it before the test uses it: a server the test starts is
// better given port 0 and asked which it took, and a port that must refuse
// is a RefusingPort.
int freePort();
// Whether something listens on `port` (from /proc/net, without connecting).
bool listening(int port);

// A loopback port held bound and never listened on, for as long as this
// lives: a connection to it is refused, on 127.0.0.1 and on ::1 where the
// machine has IPv6, and no other program can take it meanwhile.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort &) = delete;
  RefusingPort &operator=(const RefusingPort &) = delete;
  int port() const { return port_; }
  std::string text() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = -1;
};

// ser2net in front of the serial line `device` (a pseudo-terminal, say),
// on a loopback port it picks itself (read back from the socket it
// listens on): telnet with RFC 2217 (`rfc2217`) or plain TCP, nodelay and
// chardelay off as docs/real-pad.md has them, from a configuration written
// in a scratch folder. `more` is added to the connection's options, one
// "name: value" a line.
class Ser2net {
 public:
  Ser2net(const std::string &device, bool rfc2217, const std::string &more = "");
  // ser2net with an accepter of the case's own: `stack` is what comes
  // before its address ("telnet(rfc2217),ssl(key=K,cert=C),tcp,"), and
  // address() has `scheme` ("rfc2217+tls://").
  struct Accepter {
    std::string scheme, stack;
  };
  Ser2net(const std::string &device, const Accepter &accepter, const std::string &more = "");
  // The configuration of docs/real-pad.md as it is written there, with
  // `device` for its device and loopback ports of ser2net's choosing for its two: address()
  // is then its rfc2217:// accepter and rawAddress() its tcp:// one, both
  // on the one device.
  struct AsDocumented {};
  Ser2net(const std::string &device, AsDocumented);
  // The same for the page's configuration with TLS, with the server's key
  // and certificate in place of the page's: rfc2217+tls:// and tcp+tls://.
  struct AsDocumentedTls {
    std::string key, cert;
  };
  Ser2net(const std::string &device, const AsDocumentedTls &files);
  ~Ser2net();
  Ser2net(const Ser2net &) = delete;
  Ser2net &operator=(const Ser2net &) = delete;
  bool ok() const { return pid_ > 0 && port_ > 0; }
  // "rfc2217://127.0.0.1:P" or "tcp://127.0.0.1:P" (or the scheme given).
  const std::string &address() const { return address_; }
  const std::string &rawAddress() const { return rawAddress_; }
  int port() const { return port_; }
  // The configuration docs/real-pad.md gives under `heading`, "" when it
  // has none.
  static std::string documented(const char *heading = "### ser2net in front of the pad");
  // Ends ser2net (SIGTERM), as a device server that goes away.
  void stop();
  // Starts it again after stop(), on the ports it had, as a device server
  // restarted: false when it cannot have them (another program took one
  // meanwhile, which the case cannot prevent).
  bool restart();

 private:
  Ser2net(const std::string &device, const std::string &config, const char *scheme,
          const char *rawScheme, const std::vector<std::pair<std::string, std::string>> &files);
  // Starts ser2net on the configuration `write` writes for its accepters'
  // addresses ("127.0.0.1,0" and a second one): address_ and rawAddress_
  // hold their schemes until then.
  void start(
      const std::function<std::string(const std::string &at, const std::string &second)> &write);

  // Runs ser2net on `config` until it listens, on `port` (and `second`)
  // when they are more than 0, and says where.
  bool launch(const std::string &config, int &port, int &second);

  pid_t pid_ = -1;
  int port_ = -1, rawPort_ = -1;
  std::string folder_;
  std::string address_;
  std::string rawAddress_;
};

// A server of the test's own on a free loopback port: each connection, one
// at a time, is handed to `serve` on a thread of the server's, and closed
// when it returns. `serve` should return once `stopping` is set.
class StandIn {
 public:
  using Serve = std::function<void(int fd, const std::atomic<bool> &stopping)>;
  // `receiveBuffer`, when not 0, is the size of the server's receive
  // buffer (SO_RCVBUF): a small one keeps a client's bytes waiting on its
  // side while the server does not read.
  explicit StandIn(Serve serve, int receiveBuffer = 0);
  ~StandIn();
  StandIn(const StandIn &) = delete;
  StandIn &operator=(const StandIn &) = delete;
  bool ok() const { return listener_ >= 0; }
  std::string address(const char *scheme) const;
  // Connections taken so far.
  int connections() const { return connections_; }
  // Waits until `serve` has returned for `count` connections, at most `ms`:
  // what it wrote for the test is then the test's to read.
  bool waitServed(int count, int ms) const;

 private:
  int listener_ = -1;
  int port_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> served_{0};
  Serve serve_;
  std::thread thread_;
};

// Reads what is there within `ms` (until none came for `quietMs`).
std::string readQuiet(int fd, int quietMs, int ms);
// Waits at most `ms` for bytes to come, then reads them until none came
// for 50 ms: what a client sent in one go, such as a command.
std::string awaitBytes(int fd, int ms = 5000);
void sendBytes(int fd, const std::string &bytes);
// Whether the other end has closed the connection (nothing left to read).
bool peerClosed(int fd);

}  // namespace tests

#endif
