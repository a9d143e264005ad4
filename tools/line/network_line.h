// SPDX-License-Identifier: MIT
// The line to a pad on the network, beside the serial lines of
// serial_line.h and with their contract (line.h): a serial device server
// (or ser2net) in front of the pad's serial line, reached as
//   rfc2217://HOST:PORT  telnet with RFC 2217's COM-PORT-OPTION: the
//                        server's line is set as the name's settings say,
//                        and its input purged at open
//   tcp://HOST:PORT      plain bytes; the speed is the server's own setting
//   rfc2217+tls://, tcp+tls://  the same inside a TLS session (tls.h):
//                        a server that cannot be verified fails the open,
//                        and nothing is ever sent in the clear
// (line_name.h parses the address). Each open connects and, over TLS,
// finishes the handshake (both within kConnectMs), then sets the line up
// (within kAgreeMs); a connection lost
// after the pad's first reply reads as a hang-up. The server keeps the
// line for one client at a time.
#ifndef PINPAD_LINE_NETWORK_LINE_H
#define PINPAD_LINE_NETWORK_LINE_H

#include <memory>

#include "line.h"

namespace pinpad {

constexpr int kConnectMs = 5000;
constexpr int kAgreeMs = 2000;
// A tcp:// open waits this long, and three times what the connect took
// more, for a server that refuses a client with a line of text and a
// close; before the first reply the line holds what comes for kHoldMs, for
// the same. A connection the server ends during the open or before the
// first reply is an open that failed: openStatus() then says why, quoting
// the server's words when they read as words.
constexpr int kSettleMs = 50;
constexpr int kHoldMs = 20;

// The line `lineName` names on the network (rfc2217:// or tcp://, either
// inside TLS).
std::unique_ptr<Line> networkLine(const LineName &lineName);

}  // namespace pinpad

#endif
