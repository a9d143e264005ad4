// SPDX-License-Identifier: MIT
// The line to a pad on the network, beside the serial lines of
// serial_line.h and with their contract: a serial device server (or
// ser2net) in front of the pad's serial line, reached as
//   rfc2217://HOST:PORT  telnet with RFC 2217's COM-PORT-OPTION: the
//                        server's line is set to the speed asked for, 8N1,
//                        no flow control, and its input purged at open
//   tcp://HOST:PORT      plain bytes; the speed is the server's own setting
// HOST is a name, an IPv4 address or an IPv6 address in brackets; any other
// scheme, and anything after PORT, is refused. Each open connects (within
// kConnectMs) and sets the line up (within kAgreeMs); a connection lost
// after the pad's first reply reads as a hang-up. The server keeps the
// line for one client at a time.
#ifndef PINPAD_LINE_NETWORK_LINE_H
#define PINPAD_LINE_NETWORK_LINE_H

#include <stddef.h>

#include <functional>
#include <memory>
#include <string>

#include "serial_line.h"

namespace pinpad {

constexpr int kConnectMs = 5000;
constexpr int kAgreeMs = 2000;
// A tcp:// open waits this long, and three times what the connect took
// more, for a server that refuses a client with a line of text and a
// close; before the first reply the line holds what comes for kHoldMs, for
// the same. A connection the server ends during the open or before the
// first reply is an open that failed: openFailure() then says why, quoting
// the server's words when they read as words.
constexpr int kSettleMs = 50;
constexpr int kHoldMs = 20;

// Whether `port` names a line on the network: it has a scheme (two
// characters or more, then "://"), which checkNetworkPort checks.
bool isNetworkPort(const std::string &port);
// For a network port: false, with `why`, when it is not well formed, or
// when --baud was given for tcp://; `why` is a whole usage message.
bool checkNetworkPort(const std::string &port, bool baudGiven, std::string &why);

class NetworkLine : public Line {
 public:
  // Lines for a trace: what was agreed with the server at each open.
  using Notes = std::function<void(const std::string &)>;
  virtual void noteTo(Notes notes) = 0;
  // The open, the reads and writes of ServedLine (served_line.h), for a
  // tool that waits on more than the line: connect() as PortOps' open;
  // readSome and writeSome never wait (each answers the server's telnet
  // commands as they come), and -1 with errno EIO means the connection
  // was lost. After the open, waitFd() polls readable when bytes came.
  virtual bool connect() = 0;
  virtual long readSome(unsigned char *into, size_t max) = 0;
  virtual long writeSome(const unsigned char *bytes, size_t length) = 0;
  // Bytes sent that the server has not taken yet.
  virtual int unsent() const = 0;
  virtual void disconnect() = 0;
};

// `port` as checkNetworkPort takes it, at `baud` (rfc2217:// only).
std::unique_ptr<NetworkLine> networkLine(const std::string &port, long baud);
// The line `port` names: on the network, or a serial line.
std::unique_ptr<Line> lineFor(const std::string &port, long baud);

}  // namespace pinpad

#endif
