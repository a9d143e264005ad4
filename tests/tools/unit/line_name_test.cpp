// SPDX-License-Identifier: MIT
// What names a line: the text of --port taken once, with the tool's rules,
// into a LineName; the speeds and the settings every line of a pad has.
#include "line_name.h"

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "baud_option.h"
#include "tls.h"

namespace {

using Kind = pinpad::LineName::Kind;

// Each kind of text, with and without --baud, where the network may be
// named and where it may not: what it names, or the usage message that
// refuses it.
TEST(LineName, TheTextIsTakenOnceWithTheToolsRules) {
  const char *const kNoNetwork = "the network is not for this side";
  const struct {
    const char *text;
    long baud;
    bool baudGiven;
    const char *noNetwork;
    const char *why;  // "" when taken
    Kind kind;
    const char *host, *port;
  } cases[] = {
      {"/dev/ttyUSB0", 9600, false, nullptr, "", Kind::Serial, "", ""},
      {"/dev/ttyUSB0", 19200, true, nullptr, "", Kind::Serial, "", ""},
      {"COM3", 1200, true, kNoNetwork, "", Kind::Serial, "", ""},
      {"C://pad", 9600, false, kNoNetwork, "", Kind::Serial, "", ""},
      {"rfc2217://pads:2217", 115200, true, nullptr, "", Kind::Rfc2217, "pads", "2217"},
      {"tcp://[::1]:4000", 9600, false, nullptr, "", Kind::Tcp, "::1", "4000"},
      {"tcp://h:1", 19200, true, nullptr,
       "--baud goes with a serial line or rfc2217://: over tcp:// the speed is the server's",
       Kind::Serial, "", ""},
      {"rfc2217://h", 9600, false, nullptr, "--port rfc2217://h: give HOST:PORT", Kind::Serial, "",
       ""},
      {"http://pads:80", 9600, false, nullptr,
       "--port http://pads:80: only rfc2217:// and tcp:// reach a line on the network, or "
       "rfc2217+tls:// and tcp+tls:// inside TLS",
       Kind::Serial, "", ""},
      {"tcp://h:1/x", 9600, false, nullptr,
       "--port tcp://h:1/x: no options in a network line's address: give tcp://HOST:PORT",
       Kind::Serial, "", ""},
      // Where the network is refused, any scheme is, before its address is
      // looked at.
      {"rfc2217://h:1", 9600, false, kNoNetwork, kNoNetwork, Kind::Serial, "", ""},
      {"http://x", 9600, true, kNoNetwork, kNoNetwork, Kind::Serial, "", ""},
  };
  for (const auto &c : cases) {
    pinpad::LineRules rules;
    rules.baud = c.baud;
    rules.baudGiven = c.baudGiven;
    rules.noNetwork = c.noNetwork;
    pinpad::LineName lineName;
    lineName.name = "untouched";
    const pinpad::Status named = pinpad::parseLine(c.text, rules, lineName);
    EXPECT_EQ(named.why(), c.why) << c.text;
    if (c.why[0] != '\0') {
      // A usage error, exit status 2; the LineName is left as it was.
      EXPECT_EQ(named.code(), pinpad::Status::Code::Refused) << c.text;
      EXPECT_EQ(lineName.name, "untouched") << c.text;
      continue;
    }
    ASSERT_TRUE(named.ok()) << c.text;
    EXPECT_EQ(lineName.kind, c.kind) << c.text;
    EXPECT_EQ(lineName.onNetwork(), c.kind != Kind::Serial) << c.text;
    EXPECT_EQ(lineName.name, c.text);
    EXPECT_EQ(lineName.address.host, c.host) << c.text;
    EXPECT_EQ(lineName.address.port, c.port) << c.text;
    EXPECT_EQ(lineName.settings.baud, c.baud) << c.text;
  }
}

// The TLS schemes are the same lines inside TLS, and --ca, --cert and --key
// are theirs alone: with any other line they are refused, as they would be
// ignored while the person believes the server checked against them.
TEST(LineName, TheTlsFilesGoWithATlsSchemeAlone) {
  const bool tls = pinpad::net::tlsAvailable();
  const char *const kNoTls =
      "--ca, --cert and --key are for the TLS lines, rfc2217+tls:// and tcp+tls://";
  const struct {
    const char *text;
    const char *ca, *cert, *key;
    bool baudGiven;
    const char *why;  // "" when taken
    Kind kind;
  } cases[] = {
      {"rfc2217+tls://pads:2217", "ca.pem", "", "", true, "", Kind::Rfc2217},
      {"tcp+tls://[::1]:4000", "", "me.pem", "me.key", false, "", Kind::Tcp},
      {"rfc2217+tls://pads:2217", "", "", "", false, "", Kind::Rfc2217},
      {"tcp+tls://h:1", "", "", "", true,
       "--baud goes with a serial line or rfc2217://: over tcp+tls:// the speed is the server's",
       Kind::Serial},
      {"rfc2217+tls://h:1", "", "me.pem", "", false,
       "--cert and --key go together: the certificate and its private key", Kind::Serial},
      {"tcp+tls://h:1", "", "", "me.key", false,
       "--cert and --key go together: the certificate and its private key", Kind::Serial},
      {"rfc2217+tls://h:1/", "", "", "", false,
       "--port rfc2217+tls://h:1/: no options in a network line's address: give "
       "rfc2217+tls://HOST:PORT",
       Kind::Serial},
      {"tcp://h:1", "ca.pem", "", "", false, kNoTls, Kind::Serial},
      {"rfc2217://h:1", "", "me.pem", "me.key", false, kNoTls, Kind::Serial},
      {"/dev/ttyUSB0", "", "", "me.key", false, kNoTls, Kind::Serial},
      {"tls://h:1", "", "", "", false,
       "--port tls://h:1: only rfc2217:// and tcp:// reach a line on the network, or "
       "rfc2217+tls:// and tcp+tls:// inside TLS",
       Kind::Serial},
  };
  for (const auto &c : cases) {
    pinpad::LineRules rules;
    rules.baudGiven = c.baudGiven;
    rules.ca = c.ca;
    rules.cert = c.cert;
    rules.key = c.key;
    pinpad::LineName lineName;
    lineName.name = "untouched";
    const pinpad::Status named = pinpad::parseLine(c.text, rules, lineName);
    std::string why = c.why;
    // A build without TLS refuses the schemes themselves, whatever else.
    if (!tls && std::string(c.text).find("+tls://") != std::string::npos &&
        why.find("no options") == std::string::npos) {
      std::unique_ptr<pinpad::net::TlsSession> none;
      why = "--port " + std::string(c.text) + ": " +
            pinpad::net::makeTlsSession(pinpad::net::TlsSettings(), none).why();
      if (std::string(c.text) == "tcp+tls://h:1" && c.baudGiven) why = c.why;
    }
    EXPECT_EQ(named.why(), why) << c.text;
    if (!why.empty()) {
      EXPECT_EQ(named.code(), pinpad::Status::Code::Refused) << c.text;
      EXPECT_EQ(lineName.name, "untouched") << c.text;
      continue;
    }
    ASSERT_TRUE(named.ok()) << c.text;
    EXPECT_EQ(lineName.kind, c.kind) << c.text;
    EXPECT_TRUE(lineName.onNetwork()) << c.text;
    EXPECT_TRUE(lineName.tls.on) << c.text;
    EXPECT_EQ(lineName.tls.ca, c.ca) << c.text;
    EXPECT_EQ(lineName.tls.cert, c.cert) << c.text;
    EXPECT_EQ(lineName.tls.key, c.key) << c.text;
  }
  // A line in the clear asks for no TLS; a tool with no line takes no files.
  pinpad::LineName clear;
  ASSERT_TRUE(pinpad::parseLine("rfc2217://h:1", pinpad::LineRules(), clear).ok());
  EXPECT_FALSE(clear.tls.on);
  pinpad::LineRules files;
  EXPECT_TRUE(pinpad::noTlsFiles(files).ok());
  files.ca = "ca.pem";
  EXPECT_EQ(pinpad::noTlsFiles(files).why(), kNoTls);
  EXPECT_EQ(pinpad::noTlsFiles(files).code(), pinpad::Status::Code::Refused);
}

// Every line of a pad is 8N1 without flow control, at the speed asked for.
TEST(LineName, ASerialLineIsSetAsEveryPadsIs) {
  const pinpad::LineName lineName = pinpad::serialLineName("/dev/ttyS1", 4800);
  EXPECT_EQ(lineName.kind, Kind::Serial);
  EXPECT_EQ(lineName.name, "/dev/ttyS1");
  EXPECT_EQ(lineName.settings.baud, 4800);
  EXPECT_EQ(lineName.settings.dataBits, 8);
  EXPECT_EQ(lineName.settings.parity, pinpad::Parity::None);
  EXPECT_EQ(lineName.settings.stopBits, 1);
  EXPECT_FALSE(lineName.settings.flowControl);
  EXPECT_EQ(lineName.settings.text(), "4800 baud 8N1");
  EXPECT_EQ(pinpad::serialLineName("COM3").settings.text(), "9600 baud 8N1");
}

// The speeds are the ones --baud offers, 9600 its default, and no other.
TEST(LineName, TheSpeedsAreWhatBaudTakes) {
  const std::vector<long> speeds(std::begin(pinpad::kSerialSpeeds),
                                 std::end(pinpad::kSerialSpeeds));
  EXPECT_EQ(speeds,
            (std::vector<long>{1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400}));
  for (int i = 0; i < pinpad::kSerialSpeedCount; ++i) {
    EXPECT_EQ(pinpad::serialSpeedIndex(speeds[static_cast<size_t>(i)]), i);
    EXPECT_TRUE(pinpad::isSerialSpeed(speeds[static_cast<size_t>(i)]));
  }
  for (long other : {0L, -9600L, 14400L, 9601L, 460800L}) {
    EXPECT_EQ(pinpad::serialSpeedIndex(other), -1) << other;
    EXPECT_FALSE(pinpad::isSerialSpeed(other)) << other;
  }
  const pinpad::Option baud = pinpad::baudOption("its speed");
  EXPECT_STREQ(baud.name, "--baud");
  EXPECT_EQ(baud.values, speeds);
  EXPECT_EQ(baud.byDefault, 9600);
  EXPECT_EQ(pinpad::LineSettings().baud, 9600);
}

}  // namespace
