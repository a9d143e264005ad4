// SPDX-License-Identifier: MIT
// The line on the network: its PortOps against servers of the test's own
// that behave as a good one does, and as no good one does.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "line.h"
#include "network_line.h"
#include "socket.h"
#include "support/network.h"
#include "telnet.h"
#include "tools/telnet_bytes.h"

namespace {

// The line `port` names, at `baud`; a line every open of which fails when
// it names none.
std::unique_ptr<pinpad::Line> lineOn(const std::string &port, long baud = 9600) {
  pinpad::LineRules rules;
  rules.baud = baud;
  pinpad::LineName lineName;
  EXPECT_TRUE(pinpad::parseLine(port, rules, lineName).ok()) << port;
  return pinpad::makeLine(lineName);
}

using pinpad::telnet::Codec;
namespace telnet = pinpad::telnet;

using namespace telnet_bytes;

// A server that agrees as ser2net does: its own requests at once, each of
// the client's answered, every COM-PORT-OPTION setting answered with what
// was asked (or with `baud` for the speed, when it is not 0). `stale`, the
// pad's bytes from before the open, comes in one write with the answers,
// behind them, as bytes on their way while the server purged: there when
// the client has its last answer. Returns what the client sent.
std::string agreeAsAServer(int fd, uint32_t baud = 0, const std::string &stale = "") {
  tests::sendBytes(fd, bytes({IAC, WILL, 3, IAC, DO, 3, IAC, WILL, 1, IAC, DO, 0, IAC, WILL, 0,
                              IAC, DO, 44}));
  std::string got;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const std::string purge = bytes({IAC, SB, 44, 12, 1, IAC, SE});
  while (got.find(purge) == std::string::npos && std::chrono::steady_clock::now() < giveUp) {
    got += tests::readQuiet(fd, 20, 100);
  }
  std::string answers;
  for (size_t at = 0; (at = got.find(bytes({IAC, SB, 44}), at)) != std::string::npos; at += 3) {
    const size_t end = got.find(bytes({IAC, SE}), at);
    if (end == std::string::npos) break;
    std::string body = got.substr(at + 3, end - at - 3);
    if (body[0] == 1 && baud != 0) {
      body = bytes({1, static_cast<int>(baud >> 24), static_cast<int>((baud >> 16) & 255),
                    static_cast<int>((baud >> 8) & 255), static_cast<int>(baud & 255)});
    }
    body[0] = static_cast<char>(body[0] + 100);
    answers += bytes({IAC, SB, 44}) + body + bytes({IAC, SE});
  }
  tests::sendBytes(fd, answers + stale);
  return got;
}

// Waits `ms`, or less once the server stops.
void idle(const std::atomic<bool> &stopping, int ms) {
  for (int i = 0; i < ms / 10 && !stopping; ++i) usleep(10'000);
}

struct Opened {
  std::unique_ptr<pinpad::Line> line;
  int32_t open;
};
Opened openLine(const std::string &port, long baud = 9600) {
  Opened o{lineOn(port, baud), 0};
  o.open = o.line->ops().open(o.line->port(), 0);
  return o;
}

// What the client asks for, in one go of each kind; what it reads and
// writes on an agreed line, escaped both ways, with the server's telnet
// commands and notifications between the data bytes taken out.
TEST(NetworkLine, AgreesThenCarriesBytesBothWays) {
  std::string asked, received;
  std::atomic<bool> done{false};
  tests::StandIn server([&](int fd, const std::atomic<bool> &stopping) {
    // Stale input from before the open, then the reply to a command, with
    // commands and a notification in between. Stale bytes sent apart from
    // the answers could come after the open, on a loaded machine; more
    // than the client reads at once while it agrees, some of them are
    // still waiting when it has its last answer.
    std::string stale;
    while (stale.size() < 1000) stale += "stale";
    asked = agreeAsAServer(fd, 0, stale);
    received = tests::readQuiet(fd, 300, 3000);
    // Data of 0xFF 0xFB first: over RFC 2217 that is no telnet command.
    tests::sendBytes(
        fd, bytes({IAC, IAC, WILL, 2,    IAC, NOP, '1', IAC, SB, 44,  107,  0x30, IAC, SE,
                   IAC, IAC, IAC,  WILL, 5,   '2', IAC, SB,  44, 106, 0x60, IAC,  SE,  3}));
    received += tests::readQuiet(fd, 300, 3000);
    while (!stopping && !done) usleep(10'000);
  });
  ASSERT_TRUE(server.ok());
  std::vector<std::string> notes;
  std::unique_ptr<pinpad::Line> line = lineOn(server.address("rfc2217"), 19200);
  line->noteTo([&](const std::string &n) { notes.push_back(n); });
  ASSERT_EQ(line->ops().open(line->port(), 0), 0) << line->openStatus().why();
  EXPECT_EQ(line->openStatus().why(), "");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("BINARY both ways, SUPPRESS-GO-AHEAD both ways, COM-PORT-OPTION; 19200 "
                          "baud 8N1, no flow control; its input purged; declined ECHO"),
            std::string::npos)
      << notes[0];

  const unsigned char command[] = {0x1B, 0xFF, 0x49};
  EXPECT_EQ(line->ops().write(line->port(), command, 3), 3);
  std::string reply;
  unsigned char cell;
  while (line->ops().read(line->port(), &cell, 1, 1000) == 1)
    reply.push_back(static_cast<char>(cell));
  EXPECT_EQ(reply, bytes({255, WILL, 2, '1', 255, '2', 3}));
  done = true;
  ASSERT_TRUE(server.waitServed(1, 5000));
  // Each kind of request at once: the options, then the settings.
  EXPECT_EQ(asked.substr(0, 15),
            bytes({IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3, IAC, WILL, 44}));
  for (const std::string &setting :
       {bytes({IAC, SB, 44, 1, 0, 0, 0x4B, 0, IAC, SE}), bytes({IAC, SB, 44, 2, 8, IAC, SE}),
        bytes({IAC, SB, 44, 3, 1, IAC, SE}), bytes({IAC, SB, 44, 4, 1, IAC, SE}),
        bytes({IAC, SB, 44, 5, 1, IAC, SE}), bytes({IAC, SB, 44, 12, 1, IAC, SE}),
        bytes({IAC, DONT, 1})}) {
    EXPECT_NE(asked.find(setting), std::string::npos) << hex(setting) << "in " << hex(asked);
  }
  EXPECT_EQ(asked.find(bytes({IAC, SB, 44, 5, 8})), std::string::npos) << "DTR is not set";
  // The stale bytes were dropped at the open; the answer to WILL 5 went
  // back. NOPs, which carry the client's acknowledgements during the open,
  // mean nothing.
  for (size_t nop; (nop = received.find(bytes({IAC, NOP}))) != std::string::npos;) {
    received.erase(nop, 2);
  }
  EXPECT_EQ(received, bytes({0x1B, IAC, IAC, 0x49, IAC, DONT, 5}));
  EXPECT_EQ(line->ops().close(line->port()), 0);
  EXPECT_FALSE(line->hungUp());
}

// The serial settings wait for the server to take COM-PORT-OPTION: a
// subnegotiation of an option not agreed is one a server may drop.
TEST(NetworkLine, TheSettingsWaitForComPortOption) {
  std::atomic<bool> early{true};
  tests::StandIn server([&](int fd, const std::atomic<bool> &) {
    tests::readQuiet(fd, 50, 500);
    tests::sendBytes(fd, bytes({IAC, DO, 0, IAC, WILL, 0, IAC, DO, 3, IAC, WILL, 3}));
    early = tests::readQuiet(fd, 100, 300).find(bytes({IAC, SB})) != std::string::npos;
    agreeAsAServer(fd);
    usleep(200'000);
  });
  Opened o = openLine(server.address("rfc2217"));
  EXPECT_EQ(o.open, 0) << o.line->openStatus().why();
  EXPECT_FALSE(early.load());
}

// A write larger than the connection takes at once is sent whole, each
// 0xFF doubled, never one half of a pair, however the server's small
// window cuts it.
TEST(NetworkLine, ALongWriteGoesWhole) {
  std::string received;
  tests::StandIn server(
      [&](int fd, const std::atomic<bool> &) {
        agreeAsAServer(fd);
        received = tests::readQuiet(fd, 300, 10000);
      },
      4096);
  Opened o = openLine(server.address("rfc2217"));
  ASSERT_EQ(o.open, 0) << o.line->openStatus().why();
  std::string data;
  for (int i = 0; i < 300000; ++i) data += (i % 3 != 0) ? '\xff' : static_cast<char>('a' + i % 7);
  EXPECT_EQ(o.line->ops().write(o.line->port(), data.data(), static_cast<int32_t>(data.size())),
            static_cast<int32_t>(data.size()));
  ASSERT_TRUE(server.waitServed(1, 15000));
  o.line->ops().close(o.line->port());
  for (size_t nop; (nop = received.find(bytes({IAC, NOP}))) != std::string::npos;) {
    received.erase(nop, 2);
  }
  std::string doubled;
  for (char c : data) doubled += c == '\xff' ? std::string("\xff\xff") : std::string(1, c);
  EXPECT_EQ(received.size(), doubled.size());
  EXPECT_TRUE(received == doubled);
}

// The close command is the last thing a host writes, and it must arrive
// even when the pad has sent bytes nobody read and the server is slow to
// read: a plain close with bytes unread resets the connection, and a reset
// drops what still waits to be sent.
TEST(NetworkLine, WhatWasSentLastArrivesThoughBytesAreUnread) {
  for (const char *scheme : {"tcp", "rfc2217"}) {
    std::string received;
    tests::StandIn server(
        [&](int fd, const std::atomic<bool> &) {
          if (std::string(scheme) == "rfc2217") agreeAsAServer(fd);
          tests::sendBytes(fd, std::string(2000, '7'));  // the pad's, unread
          usleep(300'000);
          received = tests::readQuiet(fd, 200, 5000);
        },
        4096);
    Opened o = openLine(server.address(scheme));
    ASSERT_EQ(o.open, 0) << o.line->openStatus().why();
    usleep(100'000);
    const std::string data(60000, 'a');
    EXPECT_EQ(o.line->ops().write(o.line->port(), data.data(), static_cast<int32_t>(data.size())),
              static_cast<int32_t>(data.size()));
    const unsigned char close[] = {0x1B, 0x45, 0x82};
    EXPECT_EQ(o.line->ops().write(o.line->port(), close, 3), 3);
    EXPECT_EQ(o.line->ops().close(o.line->port()), 0);
    ASSERT_TRUE(server.waitServed(1, 5000));
    EXPECT_EQ(received.size() >= 3 ? received.substr(received.size() - 3) : received,
              "\x1b\x45\x82")
        << scheme << ": " << received.size() << " bytes";
  }
}

TEST(NetworkLine, APlainTcpLineCarriesBytesAsTheyAre) {
  std::string received;
  tests::StandIn server([&](int fd, const std::atomic<bool> &) {
    received = tests::readQuiet(fd, 200, 3000);
    // A 0xFF first, and no telnet command after it.
    tests::sendBytes(fd, bytes({IAC, 2, IAC, IAC, 3}));
    usleep(300'000);
  });
  ASSERT_TRUE(server.ok());
  Opened o = openLine(server.address("tcp"));
  ASSERT_EQ(o.open, 0) << o.line->openStatus().why();
  const unsigned char command[] = {0x1B, 0xFF};
  EXPECT_EQ(o.line->ops().write(o.line->port(), command, 2), 2);
  std::string reply;
  unsigned char cell;
  while (o.line->ops().read(o.line->port(), &cell, 1, 300) == 1)
    reply.push_back(static_cast<char>(cell));
  EXPECT_EQ(reply, bytes({IAC, 2, IAC, IAC, 3}));
  ASSERT_TRUE(server.waitServed(1, 5000));
  EXPECT_EQ(received, bytes({0x1B, 0xFF}));
}

// A connection lost during the exchange reads as a hang-up, and the read
// still waits out its time-out. The server ends it only once the reply has
// been read (the host writes again), so that the reply is one.
TEST(NetworkLine, AConnectionLostIsAHangUp) {
  for (const char *scheme : {"rfc2217", "tcp"}) {
    tests::StandIn server([&](int fd, const std::atomic<bool> &) {
      if (std::string(scheme) == "rfc2217") agreeAsAServer(fd);
      tests::awaitBytes(fd);  // the command
      tests::sendBytes(fd,
                       "\x02"
                       "1");
      tests::awaitBytes(fd);  // the host's next byte
    });
    Opened o = openLine(server.address(scheme));
    ASSERT_EQ(o.open, 0) << o.line->openStatus().why();
    unsigned char cell;
    const PortOps &ops = o.line->ops();
    EXPECT_EQ(ops.write(o.line->port(), "\x1bI", 2), 2);
    std::string reply;
    while (reply.size() < 2 && ops.read(o.line->port(), &cell, 1, 2000) == 1) reply += cell;
    EXPECT_EQ(reply,
              "\x02"
              "1")
        << scheme;
    EXPECT_EQ(ops.write(o.line->port(), "\x83", 1), 1) << scheme;
    int32_t got;
    while ((got = ops.read(o.line->port(), &cell, 1, 100)) == -1) {
    }
    const auto start = std::chrono::steady_clock::now();
    got = ops.read(o.line->port(), &cell, 1, 200);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got, -2) << scheme;
    EXPECT_TRUE(o.line->hungUp()) << scheme;
    // A hang-up after a reply is no failed open.
    EXPECT_EQ(o.line->openStatus().why(), "") << scheme;
    EXPECT_GE(waited, std::chrono::milliseconds(190)) << scheme;
    EXPECT_EQ(ops.write(o.line->port(), "\x1b", 1), -1) << scheme;
    EXPECT_EQ(ops.close(o.line->port()), 0) << scheme;
    EXPECT_EQ(ops.read(o.line->port(), &cell, 1, 0), -1) << "closed: " << scheme;
    EXPECT_EQ(ops.close(o.line->port()), -1) << "closed: " << scheme;
  }
}

// What a host sees of a server: the open, then, when it worked, a command
// and the reads of its reply until none comes. A server's refusal comes
// during the open or after it, as the machine's load has it; the host must
// see the same either way.
struct Seen {
  std::string reply;    // the bytes handed on
  std::string failure;  // the open's failure
};
Seen exchange(const std::string &port) {
  std::unique_ptr<pinpad::Line> line = lineOn(port, 9600);
  const PortOps &ops = line->ops();
  Seen seen;
  if (ops.open(line->port(), 0) == 0) {
    ops.write(line->port(), "\x1bI", 2);
    unsigned char cell;
    int32_t got;
    while ((got = ops.read(line->port(), &cell, 1, 500)) == 1) seen.reply += cell;
    ops.close(line->port());
  }
  seen.failure = line->openStatus().why();
  return seen;
}

// Reads until the client closes, at most `ms`.
void untilClosed(int fd, const std::atomic<bool> &stopping, int ms = 5000) {
  for (int waited = 0; waited < ms && !stopping && !tests::peerClosed(fd); waited += 50) {
    tests::readQuiet(fd, 50, 50);
  }
}

// What ser2net's telnet accepter sends first, to every client.
const std::string kSer2netOptions = bytes(
    {IAC, WILL, 3, IAC, DO, 3, IAC, WILL, 1, IAC, DONT, 1, IAC, DO, 0, IAC, WILL, 0, IAC, DO, 44});

// A server that ends the connection during the open or before the first
// reply fails the open, whatever it wrote first, and nothing it wrote is
// taken for the pad's reply; its words are quoted when they read as words,
// one line, bounded, and never a pad's bytes: what comes once the host has
// sent a command may be keys a person typed, letters and spaces too, and
// is never quoted.
TEST(NetworkLine, AConnectionEndedBeforeTheFirstReplyIsAFailedOpen) {
  const std::string why =
      " (a device server does so when another client has the line, or when it cannot open it)";
  const std::string busy = "Port's device already in use";
  const auto atOnce = [](std::string said) {
    return [said](int fd, const std::atomic<bool> &) { tests::sendBytes(fd, said); };
  };
  const auto atTheCommand = [](std::string said, bool agree) {
    return [said, agree](int fd, const std::atomic<bool> &) {
      if (agree) agreeAsAServer(fd);
      tests::awaitBytes(fd);
      tests::sendBytes(fd, said);
    };
  };
  const std::string wide = [] {
    std::string w;
    for (int i = 0; i < 60; ++i) w += "no ";
    return w;
  }();
  const struct {
    const char *what, *scheme;
    std::function<void(int, const std::atomic<bool> &)> serve;
    std::string failure;
  } cases[] = {
      {"ser2net's busy device", "tcp", atOnce(busy + "\r\n"),
       "the server ended the connection before the first reply, saying \"" + busy + "\"" + why},
      {"words after the command", "tcp", atTheCommand("Port already in use\r\n", false),
       "the server ended the connection before the first reply" + why},
      {"letter keys and a space after the command", "tcp", atTheCommand("ab cd\r", false),
       "the server ended the connection before the first reply" + why},
      {"no words", "tcp", atOnce(""),
       "the server ended the connection before the first reply" + why},
      {"a pad's bytes", "tcp", atOnce("1234\r"),
       "the server ended the connection before the first reply" + why},
      {"a pad's letter keys", "tcp", atOnce("ABCD\r"),
       "the server ended the connection before the first reply" + why},
      {"keys and a space", "tcp", atTheCommand("12 34\r", false),
       "the server ended the connection before the first reply" + why},
      {"keys among words", "tcp",
       atTheCommand("\x02"
                    "ab 12\x03",
                    false),
       "the server ended the connection before the first reply" + why},
      {"the first line only", "tcp", atOnce("\r\nGo away now\r\nsecret 1234\r\n"),
       "the server ended the connection before the first reply, saying \"Go away now\"" + why},
      {"a long line", "tcp", atOnce(wide + "\r\n"),
       "the server ended the connection before the first reply, saying \"" + wide.substr(0, 80) +
           "...\"" + why},
      {"ser2net's telnet port refusing", "rfc2217", atOnce(kSer2netOptions + busy + "\r\n"),
       "the server ended the connection before the line was set up, saying \"" + busy + "\"" + why},
      {"an RFC 2217 server ending after the command", "rfc2217",
       atTheCommand("Port already in use\r\n", true),
       "the server ended the connection before the first reply" + why},
      {"letter keys over RFC 2217", "rfc2217", atTheCommand("ab cd", true),
       "the server ended the connection before the first reply" + why},
      {"an RFC 2217 server's words before the command", "rfc2217",
       [](int fd, const std::atomic<bool> &) {
         agreeAsAServer(fd, 0, "Port already in use\r\n");
         tests::awaitBytes(fd);
       },
       "the server ended the connection before the first reply, saying \"Port already in use\"" +
           why},
  };
  for (const auto &c : cases) {
    tests::StandIn server(c.serve);
    ASSERT_TRUE(server.ok());
    const Seen seen = exchange(server.address(c.scheme));
    EXPECT_EQ(seen.reply, "") << c.what;
    EXPECT_EQ(seen.failure, "cannot open " + server.address(c.scheme) + ": " + c.failure) << c.what;
  }
}

// A tcp:// open waits for a refusal that comes at once, so that a whole
// PIN entry fails at its open and does not wait out the entry's minute.
// The server may be slower than the wait on a loaded machine: one open of
// a few that fails is enough.
TEST(NetworkLine, ARefusalAtOnceFailsTheTcpOpenItself) {
  tests::StandIn server([](int fd, const std::atomic<bool> &) {
    tests::sendBytes(fd, "Port's device already in use\r\n");
  });
  bool failed = false;
  for (int attempt = 0; attempt < 5 && !failed; ++attempt) {
    Opened o = openLine(server.address("tcp"));
    failed = o.open == -1;
    if (failed) {
      EXPECT_NE(o.line->openStatus().why().find(", saying \"Port's device already in use\""),
                std::string::npos)
          << o.line->openStatus().why();
    } else {
      o.line->ops().close(o.line->port());
    }
  }
  EXPECT_TRUE(failed);
}

// tcp:// on a telnet port: the server's option requests are no reply, and
// the host is told which address to use, whether they come at once or
// only after the command.
TEST(NetworkLine, ATcpLineOnATelnetPortIsToldSo) {
  for (bool late : {false, true}) {
    tests::StandIn server([&](int fd, const std::atomic<bool> &stopping) {
      if (late) tests::awaitBytes(fd);
      tests::sendBytes(fd, kSer2netOptions);
      untilClosed(fd, stopping);
    });
    const Seen seen = exchange(server.address("tcp"));
    EXPECT_EQ(seen.reply, "") << "late " << late;
    EXPECT_EQ(seen.failure, "cannot open " + server.address("tcp") +
                                ": the server opened with telnet's option requests: a telnet "
                                "port: use rfc2217://127.0.0.1:" +
                                server.address("tcp").substr(server.address("tcp").rfind(':') + 1))
        << "late " << late;
  }
}

// Words that came before the first reply are not handed on while the
// connection may still end right after them: the test ends it only once a
// read has found them there.
TEST(NetworkLine, WordsAreHeldBackWhileTheConnectionMayEnd) {
  for (const char *scheme : {"tcp", "rfc2217"}) {
    std::atomic<bool> sent{false}, end{false};
    tests::StandIn server([&](int fd, const std::atomic<bool> &stopping) {
      if (std::string(scheme) == "rfc2217") agreeAsAServer(fd);
      tests::awaitBytes(fd);
      tests::sendBytes(fd, "Go away\r\n");
      sent = true;
      while (!end && !stopping) usleep(5'000);
    });
    Opened o = openLine(server.address(scheme));
    ASSERT_EQ(o.open, 0) << o.line->openStatus().why();
    const PortOps &ops = o.line->ops();
    EXPECT_EQ(ops.write(o.line->port(), "\x1bI", 2), 2);
    while (!sent) usleep(5'000);
    struct pollfd p = {o.line->waitItem(0).what, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    unsigned char cell;
    EXPECT_EQ(ops.read(o.line->port(), &cell, 1, 0), -1) << scheme << ": handed on at once";
    end = true;
    ASSERT_TRUE(server.waitServed(1, 5000));
    EXPECT_EQ(ops.read(o.line->port(), &cell, 1, 300), -2) << scheme;
    EXPECT_EQ(o.line->openStatus().why(),
              "cannot open " + server.address(scheme) +
                  ": the server ended the connection before the first reply "
                  "(a device server does so when another client has the line, or when it cannot "
                  "open it)")
        << scheme;
    ops.close(o.line->port());
  }
}

// What was held back goes with its connection, and so does the first
// reply: the next open's reply is its own, though the host closed the line
// while bytes were held, and a refusal after a reply on the open before is
// still no reply.
TEST(NetworkLine, WhatIsHeldBackGoesWithItsConnection) {
  const char *const said[] = {
      "\x02"
      "9",
      "\x02"
      "1\x03",
      "Port already in use\r\n"};
  tests::StandIn server([&](int fd, const std::atomic<bool> &stopping) {
    const int connection = server.connections();
    tests::awaitBytes(fd);
    tests::sendBytes(fd, said[std::min(connection, 3) - 1]);
    if (connection < 3) untilClosed(fd, stopping);
  });
  std::unique_ptr<pinpad::Line> line = lineOn(server.address("tcp"), 9600);
  const PortOps &ops = line->ops();
  ASSERT_EQ(ops.open(line->port(), 0), 0) << line->openStatus().why();
  ops.write(line->port(), "\x1bI", 2);
  struct pollfd p = {line->waitItem(0).what, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  unsigned char cell;
  EXPECT_EQ(ops.read(line->port(), &cell, 1, 0), -1) << "held";
  EXPECT_EQ(ops.close(line->port()), 0);
  for (const std::string want : {"\x02"
                                 "1\x03",
                                 ""}) {
    ASSERT_EQ(ops.open(line->port(), 0), 0) << line->openStatus().why();
    ops.write(line->port(), "\x1bI", 2);
    std::string reply;
    while (reply.size() < 3 && ops.read(line->port(), &cell, 1, 1000) == 1) reply += cell;
    EXPECT_EQ(reply, want);
    ops.close(line->port());
  }
  // The refusal came after the command, where keys may come: not quoted.
  EXPECT_NE(line->openStatus().why().find("before the first reply ("), std::string::npos)
      << line->openStatus().why();
}

// What is held back before the first reply is handed on once it cannot be
// a refusal: more than a line of text, even with the connection ended
// right after it, or bytes that stayed with the connection open.
TEST(NetworkLine, AReplyIsHeldBackOnlyWhileItCouldBeARefusal) {
  const std::string many(300, '7');
  tests::StandIn server([&](int fd, const std::atomic<bool> &) {
    tests::awaitBytes(fd);
    tests::sendBytes(fd, many);
  });
  const Seen seen = exchange(server.address("tcp"));
  EXPECT_EQ(seen.reply, many);
  EXPECT_EQ(seen.failure, "");
}

// Servers that are no good RFC 2217 server: each is named, within the
// time the open has, never waited on for ever.
TEST(NetworkLine, ServersThatDoNotAgreeAreNamed) {
  const struct {
    const char *what;
    std::function<void(int, const std::atomic<bool> &)> serve;
    const char *failure;
  } cases[] = {
      {"says nothing", [](int, const std::atomic<bool> &stop) { idle(stop, 3000); },
       "the server said nothing within 2 s: is it an RFC 2217 server? (a plain TCP port is "
       "tcp://)"},
      {"agrees to the options but not the settings",
       [](int fd, const std::atomic<bool> &stop) {
         tests::sendBytes(fd,
                          bytes({IAC, DO, 0, IAC, WILL, 0, IAC, DO, 3, IAC, WILL, 3, IAC, DO, 44}));
         idle(stop, 3000);
       },
       "the server did not answer SET-BAUDRATE, SET-DATASIZE, SET-PARITY, SET-STOPSIZE, "
       "SET-CONTROL, PURGE-DATA within 2 s"},
      {"refuses COM-PORT-OPTION",
       [](int fd, const std::atomic<bool> &stop) {
         tests::sendBytes(fd, bytes({IAC, DO, 0, IAC, WILL, 0, IAC, DONT, 44}));
         idle(stop, 500);
       },
       "the server refused COM-PORT-OPTION: it is no RFC 2217 server (a plain TCP port is "
       "tcp://)"},
      {"refuses BINARY",
       [](int fd, const std::atomic<bool> &stop) {
         tests::sendBytes(fd, bytes({IAC, WONT, 0}));
         idle(stop, 500);
       },
       "the server refused BINARY"},
      {"sets another speed",
       [](int fd, const std::atomic<bool> &stop) {
         agreeAsAServer(fd, 4800);
         idle(stop, 500);
       },
       "the server set its line to 4800 baud, not 9600"},
      {"answers SET-BAUDRATE short",
       [](int fd, const std::atomic<bool> &stop) {
         tests::sendBytes(fd, bytes({IAC, DO, 0,  IAC, WILL, 0,  IAC, DO, 3, IAC, WILL, 3,
                                     IAC, DO, 44, IAC, SB,   44, 101, 1,  2, IAC, SE}));
         idle(stop, 500);
       },
       "the server sent a malformed answer to SET-BAUDRATE (2 bytes of value, not 4)"},
      {"answers SET-DATASIZE long",
       [](int fd, const std::atomic<bool> &stop) {
         tests::sendBytes(fd, bytes({IAC, DO, 0,  IAC, WILL, 0,  IAC, DO, 3, IAC, WILL, 3,
                                     IAC, DO, 44, IAC, SB,   44, 102, 8,  8, IAC, SE}));
         idle(stop, 500);
       },
       "the server sent a malformed answer to SET-DATASIZE (2 bytes of value, not 1)"},
      {"closes at once", [](int, const std::atomic<bool> &) {},
       "the server ended the connection before the line was set up (a device server does so "
       "when another client has the line, or when it cannot open it)"},
  };
  for (const auto &c : cases) {
    tests::StandIn server([&](int fd, const std::atomic<bool> &stop) { c.serve(fd, stop); });
    const auto start = std::chrono::steady_clock::now();
    Opened o = openLine(server.address("rfc2217"));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(o.open, -1) << c.what;
    EXPECT_EQ(o.line->openStatus().why(),
              std::string("cannot open ") + server.address("rfc2217") + ": " + c.failure)
        << c.what;
    EXPECT_LT(took, std::chrono::milliseconds(2500)) << c.what;
  }
}

// A server that answers everything with requests of its own, again and
// again: the client answers a bounded number of them, agrees, and goes on.
TEST(NetworkLine, AStormOfRequestsGetsNoLoop) {
  std::atomic<long> answered{0};
  std::atomic<bool> done{false};
  tests::StandIn server([&](int fd, const std::atomic<bool> &stopping) {
    std::string storm;
    for (int option = 0; option < 256; ++option) {
      if (option != 0 && option != 3 && option != 44)
        storm += bytes({IAC, WILL, option, IAC, DO, option});
    }
    tests::sendBytes(fd, storm + storm);
    agreeAsAServer(fd);
    // Each time the client says anything, the whole storm again.
    while (!stopping && !done) {
      const std::string got = tests::readQuiet(fd, 50, 100);
      if (got.empty()) continue;
      answered += static_cast<long>(got.size());
      tests::sendBytes(fd, storm);
    }
  });
  Opened o = openLine(server.address("rfc2217"));
  ASSERT_EQ(o.open, 0) << o.line->openStatus().why();
  unsigned char cell;
  // Reads while the storm goes on bring no data and end.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(o.line->ops().read(o.line->port(), &cell, 1, 100), -1);
  done = true;
  // 253 options, each side, a few answers each, and no more.
  EXPECT_LE(answered.load(), 253L * 2 * 3 * Codec::kAnswers);
  EXPECT_FALSE(o.line->hungUp());
}

// A server whose queue of connections is full takes no more: the connect
// is given up after its time-out, and said.
TEST(NetworkLine, AConnectNobodyAnswersIsGivenUp) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&a), &size), 0);
  // Connections nobody accepts, until one is left hanging.
  std::vector<int> waiting;
  for (int i = 0; i < 4; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    waiting.push_back(fd);
  }
  usleep(100'000);
  const std::string port = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  const auto start = std::chrono::steady_clock::now();
  Opened o = openLine(port);
  const auto took = std::chrono::steady_clock::now() - start;
  for (int fd : waiting) close(fd);
  close(listener);
  EXPECT_EQ(o.open, -1);
  EXPECT_EQ(o.line->openStatus().why(), "cannot open " + port + ": 127.0.0.1 port " +
                                       std::to_string(ntohs(a.sin_port)) +
                                       ": no answer within 5 s");
  EXPECT_GE(took, std::chrono::milliseconds(pinpad::kConnectMs - 50));
  EXPECT_LT(took, std::chrono::milliseconds(pinpad::kConnectMs + 1500));
}

TEST(NetworkLine, AddressesThatCannotBeReached) {
  const tests::RefusingPort refusing;
  const int port = refusing.port();
  const struct {
    std::string port;
    const char *failure;
  } cases[] = {
      {"rfc2217://127.0.0.1:" + std::to_string(port),
       "127.0.0.1 port %: connection refused (nothing listens there)"},
      {"tcp://[::1]:" + std::to_string(port),
       "::1 port %: connection refused (nothing listens there)"},
      {"tcp://localhost:" + std::to_string(port), "connection refused (nothing listens there)"},
      {"tcp://no-such-host.invalid:" + std::to_string(port), "no such host"},
  };
  for (const auto &c : cases) {
    Opened o = openLine(c.port);
    EXPECT_EQ(o.open, -1) << c.port;
    std::string failure = c.failure;
    const size_t mark = failure.find('%');
    if (mark != std::string::npos) failure.replace(mark, 1, std::to_string(port));
    const std::string message = o.line->openStatus().why();
    EXPECT_EQ(message.find("cannot open " + c.port + ": "), 0u) << message;
    EXPECT_NE(message.find(failure), std::string::npos) << message;
  }
}

}  // namespace
