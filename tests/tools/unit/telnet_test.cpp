// SPDX-License-Identifier: MIT
// The telnet codec on its own: what it takes out of the bytes that come,
// what it answers, and what it escapes of the bytes that go.
#include "telnet.h"
#include "tools/telnet_bytes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using pinpad::telnet::Codec;
namespace telnet = pinpad::telnet;

using namespace telnet_bytes;

// Feeds `raw` to the codec in pieces of `piece` bytes; the data that came.
std::string feed(Codec &codec, const std::string &raw, size_t piece) {
  std::string data;
  for (size_t at = 0; at < raw.size(); at += piece) {
    std::string chunk = raw.substr(at, piece);
    const size_t n = codec.take(reinterpret_cast<const unsigned char *>(chunk.data()), chunk.size(),
                                reinterpret_cast<unsigned char *>(&chunk[0]));
    data += chunk.substr(0, n);
  }
  return data;
}

// Data comes out whole, however the commands around it are cut, and a
// doubled 0xFF is one data byte.
TEST(TelnetCodec, DataComesOutOfTheCommandsAroundIt) {
  const struct {
    const char *what;
    std::string raw, data;
  } cases[] = {
      {"plain",
       "\x02"
       "12\r",
       "\x02"
       "12\r"},
      {"a doubled 0xFF", bytes({2, IAC, IAC, 3}), bytes({2, 255, 3})},
      {"NOP and GA", bytes({'a', IAC, NOP, 'b', IAC, 249, 'c'}), "abc"},
      {"an option", bytes({'a', IAC, WONT, 1, 'b'}), "ab"},
      {"a subnegotiation", bytes({'a', IAC, SB, 44, 107, 0x30, IAC, SE, 'b'}), "ab"},
      {"0xFF inside one", bytes({IAC, SB, 44, 101, IAC, IAC, 1, IAC, SE, 'x'}), "x"},
      {"one left open", bytes({IAC, SB, 44, 1, 2, IAC, WILL, 1, 'y'}), "y"},
      {"a stray command byte", bytes({'a', IAC, 'b', 'c'}), "ac"},
  };
  for (const auto &c : cases) {
    for (size_t piece : {c.raw.size(), size_t{1}, size_t{2}}) {
      Codec codec;
      EXPECT_EQ(feed(codec, c.raw, piece), c.data) << c.what << ", pieces of " << piece;
    }
  }
}

// A subnegotiation the server leaves open ends at the next command, which
// is a command still: its WILL is answered, however the bytes are cut.
TEST(TelnetCodec, ACommandAfterASubnegotiationLeftOpenIsAnswered) {
  for (size_t piece : {size_t{1}, size_t{3}, size_t{64}}) {
    std::vector<std::string> bodies;
    Codec codec([&](unsigned char, const std::string &body, bool) { bodies.push_back(body); });
    EXPECT_EQ(
        feed(codec, bytes({IAC, SB, 44, 1, 2, IAC, WILL, 1, 'y', IAC, SB, 44, 7, IAC, SE}), piece),
        "y")
        << piece;
    EXPECT_EQ(codec.answers(), bytes({IAC, DONT, 1})) << "pieces of " << piece;
    EXPECT_EQ(codec.theirs(telnet::kEcho), Codec::kOff);
    // The one left open is dropped; the next one is whole.
    EXPECT_EQ(bodies, std::vector<std::string>{bytes({7})}) << piece;
  }
}

TEST(TelnetCodec, SubnegotiationsAreHandedOnBoundedAndCut) {
  std::vector<std::string> bodies;
  std::vector<bool> cut;
  Codec codec([&](unsigned char option, const std::string &body, bool wasCut) {
    EXPECT_EQ(option, 44);
    bodies.push_back(body);
    cut.push_back(wasCut);
  });
  std::string raw = bytes({IAC, SB, 44, 101, 0, 0, IAC, IAC, 0x80, IAC, SE});
  raw += bytes({IAC, SB, 44}) + std::string(10000, 'z') + bytes({IAC, SE, 'd'});
  EXPECT_EQ(feed(codec, raw, 7), "d");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], bytes({101, 0, 0, 255, 0x80}));
  EXPECT_FALSE(cut[0]);
  EXPECT_EQ(bodies[1].size(), Codec::kMostBody);
  EXPECT_TRUE(cut[1]);
}

// RFC 1143: a request is sent once, its answer is not answered, an
// option asked for is refused once, and no server gets more than a few
// answers for an option however often it asks.
TEST(TelnetCodec, OptionsAreAgreedWithoutLoops) {
  Codec codec;
  codec.askOurs(telnet::kBinary);
  codec.askTheirs(telnet::kBinary);
  codec.askOurs(telnet::kBinary);  // asked already: not sent again
  EXPECT_EQ(codec.answers(), bytes({IAC, WILL, 0, IAC, DO, 0}));
  codec.answers().clear();
  EXPECT_EQ(codec.ours(telnet::kBinary), Codec::kAsked);

  // The answers: nothing goes back.
  feed(codec, bytes({IAC, DO, 0, IAC, WILL, 0, IAC, DO, 0}), 64);
  EXPECT_EQ(codec.ours(telnet::kBinary), Codec::kOn);
  EXPECT_EQ(codec.theirs(telnet::kBinary), Codec::kOn);
  EXPECT_EQ(codec.answers(), "");

  // What the server asks for and this side does not want.
  feed(codec, bytes({IAC, WILL, 1, IAC, DO, 24}), 64);
  EXPECT_EQ(codec.answers(), bytes({IAC, DONT, 1, IAC, WONT, 24}));
  EXPECT_EQ(codec.declined(), "ECHO, option 24");
  codec.answers().clear();

  // A server that keeps asking gets a bounded number of answers.
  std::string storm;
  for (int i = 0; i < 1000; ++i)
    storm += bytes({IAC, WILL, 1, IAC, DO, 24, IAC, WILL, 0, IAC, WONT, 0});
  feed(codec, storm, 100);
  EXPECT_LE(codec.answers().size(), static_cast<size_t>(3 * 3 * Codec::kAnswers));
  EXPECT_EQ(codec.declined(), "ECHO, option 24");

  // A refusal of what this side asked for is seen, and not answered.
  Codec refused;
  refused.askOurs(telnet::kComPortOption);
  refused.answers().clear();
  feed(refused, bytes({IAC, DONT, 44}), 64);
  EXPECT_TRUE(refused.refusedOurs(telnet::kComPortOption));
  EXPECT_EQ(refused.ours(telnet::kComPortOption), Codec::kOff);
  EXPECT_EQ(refused.answers(), "");

  // An option turned off that was on is acknowledged.
  Codec off;
  off.askTheirs(telnet::kSuppressGoAhead);
  off.answers().clear();
  feed(off, bytes({IAC, WILL, 3, IAC, WONT, 3}), 64);
  EXPECT_EQ(off.theirs(telnet::kSuppressGoAhead), Codec::kOff);
  EXPECT_FALSE(off.refusedTheirs(telnet::kSuppressGoAhead));
  EXPECT_EQ(off.answers(), bytes({IAC, DONT, 3}));
}

TEST(TelnetCodec, WhatGoesOutIsEscaped) {
  std::string out;
  const unsigned char data[] = {1, 255, 255, 2};
  telnet::escape(data, sizeof data, out);
  EXPECT_EQ(out, bytes({1, 255, 255, 255, 255, 2}));
  EXPECT_EQ(telnet::subnegotiation(44, bytes({1, 0, 0, 255, 0})),
            bytes({IAC, SB, 44, 1, 0, 0, 255, 255, 0, IAC, SE}));
  EXPECT_EQ(telnet::optionName(44), "COM-PORT-OPTION");
  EXPECT_EQ(telnet::optionName(37), "option 37");
}

// Of a piece escaped, how much is gone when the connection took `sent`
// bytes of it, and whether a 0xFF went without its double: it counts as
// gone (the line sends the second half next), so that it is not sent twice.
TEST(TelnetCodec, WhatAShortWriteTook) {
  const struct {
    std::string data;
    size_t sent, taken;
    bool cut;
  } cases[] = {
      {"abc", 0, 0, false},
      {"abc", 2, 2, false},
      {"abc", 3, 3, false},
      {bytes({'a', IAC, 'b'}), 1, 1, false},
      {bytes({'a', IAC, 'b'}), 2, 2, true},
      {bytes({'a', IAC, 'b'}), 3, 2, false},
      {bytes({'a', IAC, 'b'}), 4, 3, false},
      {bytes({IAC, IAC}), 1, 1, true},
      {bytes({IAC, IAC}), 3, 2, true},
      {bytes({IAC, IAC}), 4, 2, false},
  };
  for (const auto &c : cases) {
    bool cut = !c.cut;
    const size_t taken = telnet::escapedSent(reinterpret_cast<const unsigned char *>(c.data.data()),
                                             c.data.size(), c.sent, cut);
    EXPECT_EQ(taken, c.taken) << hex(c.data) << "sent " << c.sent;
    EXPECT_EQ(cut, c.cut) << hex(c.data) << "sent " << c.sent;
  }
}

}  // namespace
