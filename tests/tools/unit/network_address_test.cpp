// SPDX-License-Identifier: MIT
// The addresses the command line takes for a line on the network: HOST:PORT
// and the ports with a scheme.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "line_name.h"
#include "socket.h"

namespace {

// What the name's parse says of `port` as a line on the network: whether it
// names one at all, and whether one can be opened (with `why` when not).
bool isNetworkPort(const std::string &port) {
  pinpad::LineRules rules;
  rules.noNetwork = "on the network";
  pinpad::LineName lineName;
  return pinpad::parseLine(port, rules, lineName).why() == rules.noNetwork;
}
bool checkNetworkPort(const std::string &port, bool baudGiven, std::string &why) {
  pinpad::LineRules rules;
  rules.baudGiven = baudGiven;
  pinpad::LineName lineName;
  const pinpad::Status named = pinpad::parseLine(port, rules, lineName);
  why = named.why();
  return named.ok();
}

TEST(NetworkAddress, TheCommandLineForms) {
  const struct {
    const char *text;
    bool ok;
    const char *host, *port;
  } cases[] = {
      {"127.0.0.1:4000", true, "127.0.0.1", "4000"},
      {"pads.example:65535", true, "pads.example", "65535"},
      {"[::1]:7", true, "::1", "7"},
      {"[fe80::1%eth0]:2217", true, "fe80::1%eth0", "2217"},
      {"::1:4000", false, "", ""},
      {"host", false, "", ""},
      {":4000", false, "", ""},
      {"host:", false, "", ""},
      {"host:0", false, "", ""},
      {"host:65536", false, "", ""},
      {"host:99999999999999999999", false, "", ""},
      {"host:40a", false, "", ""},
      {"host:-1", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1]4000", false, "", ""},
      {"[::1]x2217", false, "", ""},
      {"[::1]:", false, "", ""},
      {"[]:4000", false, "", ""},
      {"", false, "", ""},
      {"pads example:1", false, "", ""},
      {"pads\n:1", false, "", ""},
      {"[::1/64]:1", false, "", ""},
  };
  for (const auto &c : cases) {
    pinpad::net::Address a;
    const pinpad::Status parsed = pinpad::net::parseAddress(c.text, a);
    const std::string &why = parsed.why();
    EXPECT_EQ(parsed.ok(), c.ok) << c.text << ": " << why;
    if (c.ok) {
      EXPECT_EQ(a.host, c.host) << c.text;
      EXPECT_EQ(a.port, c.port) << c.text;
    } else {
      EXPECT_FALSE(why.empty()) << c.text;
    }
  }
  std::string why;
  EXPECT_TRUE(isNetworkPort("rfc2217://h:1"));
  EXPECT_TRUE(isNetworkPort("tcp://h:1"));
  EXPECT_FALSE(isNetworkPort("/dev/ttyUSB0"));
  EXPECT_TRUE(checkNetworkPort("rfc2217://h:1", true, why));
  EXPECT_FALSE(checkNetworkPort("tcp://h:1", true, why));
  EXPECT_NE(why.find("--baud"), std::string::npos);
}

// What --port takes for a line on the network, and what it says of the
// rest: any address with a scheme is the network's, and refused by name
// unless it is one of the two; a device is no such address.
TEST(NetworkAddress, PortsWithASchemeAreTheNetworks) {
  const struct {
    const char *port;
    bool network;
    const char *why;  // "" for a port taken
  } cases[] = {
      {"rfc2217://h:1", true, ""},
      {"tcp://[::1]:2217", true, ""},
      {"rfc2217://h", true, "--port rfc2217://h: give HOST:PORT"},
      {"tcp://[::1]x2217", true, "--port tcp://[::1]x2217: give [IPv6-ADDRESS]:PORT"},
      {"http://pads:80", true,
       "--port http://pads:80: only rfc2217:// and tcp:// reach a line on "
       "the network, or rfc2217+tls:// and tcp+tls:// inside TLS"},
      {"udp://h:1", true,
       "--port udp://h:1: only rfc2217:// and tcp:// reach a line on the network, or "
       "rfc2217+tls:// and tcp+tls:// inside TLS"},
      {"TCP://h:1", true,
       "--port TCP://h:1: only rfc2217:// and tcp:// reach a line on the network, or "
       "rfc2217+tls:// and tcp+tls:// inside TLS"},
      {"tcp://h:1?timeout=1", true,
       "--port tcp://h:1?timeout=1: no options in a network line's "
       "address: give tcp://HOST:PORT"},
      {"tcp://h:1/", true,
       "--port tcp://h:1/: no options in a network line's address: give "
       "tcp://HOST:PORT"},
      {"rfc2217://[::1]:1#x", true,
       "--port rfc2217://[::1]:1#x: no options in a network line's "
       "address: give rfc2217://HOST:PORT"},
      {"rfc2217://[::1/64]:1", true,
       "--port rfc2217://[::1/64]:1: the host is a name or an "
       "address"},
      {"/dev/ttyUSB0", false, ""},
      {"C://pad", false, ""},
      {"./a://b", false, ""},
      {"1tcp://h:1", false, ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(isNetworkPort(c.port), c.network) << c.port;
    if (!c.network) continue;
    std::string why;
    EXPECT_EQ(checkNetworkPort(c.port, false, why), c.why[0] == '\0') << c.port;
    EXPECT_EQ(why, c.why) << c.port;
  }
}

}  // namespace
