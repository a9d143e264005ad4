// SPDX-License-Identifier: MIT
// What names the line a tool drives a pad on, or serves a host on: the
// text of --port, taken once into the kind of line it is, where it is and
// how it is set. Every line of a pad is set the same way but for its
// speed: one value, LineSettings, which the serial line of each platform
// and the RFC 2217 line read.
#ifndef PINPAD_LINE_LINE_NAME_H
#define PINPAD_LINE_LINE_NAME_H

#include <string>

#include "socket.h"
#include "status.h"
#include "tls.h"

namespace pinpad {

// The speeds a line can be set to at all (the driver may still refuse
// one), and the one it has unless --baud says otherwise.
inline constexpr long kSerialSpeeds[] = {1200,  2400,  4800,   9600,  19200,
                                         38400, 57600, 115200, 230400};
inline constexpr int kSerialSpeedCount = sizeof kSerialSpeeds / sizeof kSerialSpeeds[0];
inline constexpr long kDefaultBaud = 9600;
// Where `baud` is in kSerialSpeeds, -1 when it is none of them.
int serialSpeedIndex(long baud);
inline bool isSerialSpeed(long baud) { return serialSpeedIndex(baud) >= 0; }

enum class Parity : char { None = 'N', Odd = 'O', Even = 'E' };

// How a line is set: the speed asked for, and what the pad's line always
// is besides (8N1, no flow control), written here alone.
struct LineSettings {
  long baud = kDefaultBaud;
  int dataBits = 8;
  Parity parity = Parity::None;
  int stopBits = 1;
  bool flowControl = false;
  // "9600 baud 8N1", as messages and traces name it.
  std::string text() const;
};

struct LineName {
  enum class Kind { Serial, Rfc2217, Tcp };
  Kind kind = Kind::Serial;
  // As it was given: the device, or the address with its scheme.
  std::string name;
  // Where a line on the network is.
  net::Address address;
  // What a serial line is set to, and what rfc2217:// asks the server's
  // line to be; over tcp:// the speed is the server's own setting.
  LineSettings settings;
  // rfc2217+tls:// and tcp+tls://: the same lines (Kind Rfc2217 and Tcp)
  // inside a TLS session, set as --ca, --cert and --key say.
  net::TlsSettings tls;
  bool onNetwork() const { return kind != Kind::Serial; }
};

// The serial line `device` at `baud`.
LineName serialLineName(const std::string &device, long baud = kDefaultBaud);

// What a tool was given besides the line's name, and what it takes.
struct LineRules {
  long baud = kDefaultBaud;  // --baud, or its default
  bool baudGiven = false;
  // The words that refuse a line on the network where none can be used;
  // nullptr where one can.
  const char *noNetwork = nullptr;
  // --ca, --cert and --key as given ("" when not): for a +tls line alone.
  std::string ca, cert, key;
};

// The line `text` names: with a scheme (two characters or more, then
// "://"), on the network: rfc2217://HOST:PORT or tcp://HOST:PORT, or the
// same inside TLS, rfc2217+tls://HOST:PORT or tcp+tls://HOST:PORT;
// nothing after PORT, --baud not with tcp:// or tcp+tls://, --ca, --cert
// and --key with a +tls scheme alone, and --cert with --key. Without a
// scheme, a serial device. Refused, with a whole usage message, when it
// can be no line here (a +tls scheme too, in a build without TLS).
Status parseLine(const std::string &text, const LineRules &rules, LineName &lineName);
// Refused when `rules` has --ca, --cert or --key: for a tool given no line
// that could use them.
Status noTlsFiles(const LineRules &rules);

}  // namespace pinpad

#endif
