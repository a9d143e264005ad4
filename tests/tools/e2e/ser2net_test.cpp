// SPDX-License-Identifier: MIT
// The tools on lines on the network, as separate programs: pinpad-host,
// pinpad-tap and pinpad-sim against ser2net in front of a simulated pad
// (or of a virtual null-modem pair), and against stand-ins of the test's
// own where a server misbehaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/network.h"
#include "support/process.h"
#include "support/tools.h"

namespace {

using tests::Finished;
using tests::runHost;
using tests::Ser2net;
using tests::Sim;

#define ASSERT_SERVER(server)                                                \
  do {                                                                       \
    if (SER2NET_PATH[0] == '\0') GTEST_SKIP() << "ser2net is not installed"; \
    ASSERT_TRUE((server).ok());                                              \
  } while (0)

// A simulated pad on a pseudo-terminal with ser2net in front of it.
struct PadBehindServer {
  PadBehindServer(bool rfc2217, std::vector<std::string> simArgs)
      : folder(tests::scratchFolder()),
        pad([&] {
          simArgs.insert(simArgs.end(), {"--link", folder + "/pad"});
          return simArgs;
        }()),
        server(folder + "/pad", rfc2217) {}
  std::string folder;
  Sim pad;
  Ser2net server;
};

struct Exchange {
  std::vector<std::string> host;
  std::string out;
};

TEST(Ser2net, TheHostRunsEveryExchangeOverBothKindsOfLine) {
  const std::vector<Exchange> exchanges = {{{}, "PIN entered: 5 characters *****\n"},
                                           {{"keys"}, "* * * * * CR\n"},
                                           {{"keys", "--open", "2"}, "* * * * * CR\n"},
                                           {{}, "PIN entered: 5 characters *****\n"},
                                           {{}, "PIN entered: 5 characters *****\n"}};
  for (bool rfc2217 : {true, false}) {
    PadBehindServer site(rfc2217, {"--keys", "12345", "--delay", "0", "--trace"});
    ASSERT_SERVER(site.server);
    for (const Exchange &e : exchanges) {
      std::vector<std::string> args = {"--port", site.server.address()};
      args.insert(args.end(), e.host.begin(), e.host.end());
      const Finished run = runHost(args);
      EXPECT_EQ(run.status, 0) << site.server.address() << ": " << run.err;
      EXPECT_EQ(run.out, e.out) << site.server.address();
    }
    site.pad.process->signal(SIGTERM);
    ASSERT_TRUE(site.pad.process->finish(5000));
    EXPECT_NE(site.pad.process->err().find("recv 1B 45 81  open command 2"), std::string::npos)
        << site.pad.process->err();
  }
}

// --baud reaches the pad's line through the server; a reply holding 0xFF
// arrives as one byte; the trace says what was agreed.
TEST(Ser2net, TheSpeedReachesTheLineAnd0xFFComesWhole) {
  PadBehindServer site(true, {"--keys", "1\\xff2\\xff\\xff", "--delay", "0", "--gap", "150"});
  ASSERT_SERVER(site.server);
  tests::Launch launch;
  launch.args = tests::hostCommand({"--port", site.server.address(), "--baud", "19200", "--trace"});
  tests::Process run(launch);
  // The line has the speed the server set while the exchange lasts (the
  // server puts the line back when the client leaves).
  ASSERT_TRUE(run.waitForErr("read(5) -> *", 5000)) << run.err();
  const int fd = open(site.pad.device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  struct termios t;
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  close(fd);
  EXPECT_EQ(cfgetospeed(&t), B19200);
  ASSERT_TRUE(run.finish(10000));
  EXPECT_EQ(run.exitCode(), 0) << run.err();
  EXPECT_EQ(run.out(), "PIN entered: 5 characters *****\n");
  EXPECT_NE(run.err().find(site.server.address() + ": connected to 127.0.0.1 port " +
                           std::to_string(site.server.port()) +
                           "; BINARY both ways, SUPPRESS-GO-AHEAD both ways, COM-PORT-OPTION; "
                           "19200 baud 8N1, no flow control; its input purged"),
            std::string::npos)
      << run.err();

  // A key-by-key session sees each byte once.
  const Finished keys = runHost({"--port", site.server.address(), "keys", "--count", "5"});
  EXPECT_EQ(keys.out, "* * * * *\n") << keys.err;
}

// What the host gets through the tap on an RFC 2217 line is what it gets
// directly, and the tap's recording plays back.
TEST(Ser2net, TheTapOnANetworkLine) {
  PadBehindServer site(true, {"--keys", "12345", "--delay", "0"});
  ASSERT_SERVER(site.server);
  const std::string direct = runHost({"--port", site.server.address(), "--trace"}).err;
  const std::string recording = site.folder + "/site.scn";
  Sim tap({"--port", site.server.address(), "--trace", "--record", recording}, {}, PINPAD_TAP_PATH);
  ASSERT_FALSE(tap.device.empty()) << tap.process->err();
  const Finished pin = runHost({"--port", tap.device, "--trace"});
  EXPECT_EQ(pin.out, "PIN entered: 5 characters *****\n") << pin.err;
  const Finished keys = runHost({"--port", tap.device, "keys"});
  EXPECT_EQ(keys.out, "* * * * * CR\n") << keys.err;
  tap.process->signal(SIGTERM);
  ASSERT_TRUE(tap.process->finish(5000));
  // The port calls and what they brought, without the times.
  const auto calls = [](const std::string &trace) {
    static const std::regex time("^\\+[0-9.]+  ");
    std::string out;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
      line = std::regex_replace(line, time, "");
      // Reads that brought nothing are folded by time, which differs.
      if (line.find("no byte") != std::string::npos) continue;
      if (line.rfind("read(", 0) == 0 || line.rfind("write(", 0) == 0) out += line + "\n";
    }
    return out;
  };
  EXPECT_EQ(calls(pin.err), calls(direct));
  EXPECT_NE(calls(direct).find("write(1B 49) = 2"), std::string::npos) << direct;
  EXPECT_NE(tap.process->err().find("tap on " + tap.device + " for " + site.server.address()),
            std::string::npos);
  EXPECT_NE(tap.process->err().find("COM-PORT-OPTION; 9600 baud 8N1"), std::string::npos)
      << tap.process->err();
  EXPECT_EQ(tap.process->err().find("12345"), std::string::npos);

  Sim play({"--play", recording, "--keys", "98765"});
  ASSERT_FALSE(play.device.empty()) << play.process->err();
  EXPECT_EQ(runHost({"--port", play.device}).out, "PIN entered: 5 characters *****\n");
  EXPECT_EQ(runHost({"--port", play.device, "keys"}).out, "* * * * * CR\n");
  ASSERT_TRUE(play.process->finish(5000));
  EXPECT_EQ(play.process->exitCode(), 0) << play.process->err();
}

// The simulator plays the pad on a device server's line to the host: here
// one end of a virtual pair, with the host on the other.
TEST(Ser2net, TheSimulatorOnADeviceServersLine) {
  if (SOCAT_PATH[0] == '\0') GTEST_SKIP() << "socat is not installed";
  tests::VirtualPair pair;
  ASSERT_TRUE(pair.ok());
  Ser2net server(pair.a, true);
  ASSERT_SERVER(server);
  Sim pad({"--port", server.address(), "--keys", "12345", "--delay", "0", "--trace",
           "--no-reconnect"});
  ASSERT_EQ(pad.device, server.address()) << pad.process->err();
  EXPECT_EQ(runHost({"--port", pair.b}).out, "PIN entered: 5 characters *****\n");
  EXPECT_EQ(runHost({"--port", pair.b, "keys", "--open", "2"}).out, "* * * * * CR\n");
  // The server going away ends the pad with 1, with --no-reconnect.
  server.stop();
  ASSERT_TRUE(pad.process->finish(5000));
  EXPECT_EQ(pad.process->exitCode(), 1) << pad.process->err();
  EXPECT_NE(pad.process->err().find("COM-PORT-OPTION"), std::string::npos) << pad.process->err();
  EXPECT_EQ(pad.process->err().find("12345"), std::string::npos);
}

// A server stopped in the middle of an exchange is a line that hung up.
TEST(Ser2net, AServerStoppedMidExchangeIsAHangUp) {
  for (bool rfc2217 : {true, false}) {
    PadBehindServer site(rfc2217, {"--keys", "12345", "--delay", "0", "--gap", "300"});
    ASSERT_SERVER(site.server);
    tests::Launch launch;
    launch.args = tests::hostCommand({"--port", site.server.address(), "keys"});
    tests::Process host(launch);
    ASSERT_TRUE(host.waitFor("*", 5000)) << host.err();
    site.server.stop();
    ASSERT_TRUE(host.finish(10000));
    EXPECT_EQ(host.exitCode(), 1) << site.server.address();
    EXPECT_NE(host.err().find("pinpad-host: the line hung up"), std::string::npos) << host.err();
  }
}

// The server keeps its line for one client: a second host, while the
// first has it, is refused and told why; the first goes on.
TEST(Ser2net, ASecondClientIsRefusedWhileTheFirstHasTheLine) {
  PadBehindServer site(true, {"--keys", "12345", "--delay", "0", "--gap", "100"});
  ASSERT_SERVER(site.server);
  tests::Launch launch;
  launch.args = tests::hostCommand({"--port", site.server.address(), "keys"});
  tests::Process first(launch);
  ASSERT_TRUE(first.waitFor("*", 5000)) << first.err();
  const Finished second = runHost({"--port", site.server.address(), "keys"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "pinpad-host: cannot open " + site.server.address() +
                            ": the server ended the connection before the line was set up, "
                            "saying \"Port already in use\" (a device server does so when "
                            "another client has the line, or when it cannot open it)\n");
  ASSERT_TRUE(first.finish(10000));
  EXPECT_EQ(first.exitCode(), 0) << first.err();
  EXPECT_EQ(first.out(), "* * * * * CR\n");
}

const char kWhy[] =
    " (a device server does so when another client has the line, or when it cannot open it)\n";

// A simulated pad behind ser2net as docs/real-pad.md configures it: one
// device, on an rfc2217:// port and a tcp:// one.
struct DocumentedSite {
  explicit DocumentedSite(std::vector<std::string> simArgs)
      : folder(tests::scratchFolder()),
        pad([&] {
          simArgs.insert(simArgs.end(), {"--link", folder + "/pad"});
          return simArgs;
        }()),
        server(folder + "/pad", Ser2net::AsDocumented{}) {}
  std::string folder;
  Sim pad;
  Ser2net server;
};

// ser2net lets the device go some milliseconds after a client leaves; a
// host that must have it tries again after such a refusal, a moment later.
bool refusedAsBusy(int status, const std::string &err) {
  return status == 1 && err.find("already in use\"") != std::string::npos;
}
Finished runWhenFree(const std::vector<std::string> &args) {
  Finished run = runHost(args);
  for (int i = 0; i < 40 && refusedAsBusy(run.status, run.err); ++i) {
    usleep(50'000);
    run = runHost(args);
  }
  return run;
}
// A key-by-key session on `port` that has the device once it shows a key.
std::unique_ptr<tests::Process> holdTheDevice(const std::string &port) {
  tests::Launch launch;
  launch.args = tests::hostCommand({"--port", port, "keys"});
  for (int i = 0;; ++i) {
    auto session = std::make_unique<tests::Process>(launch);
    if (session->waitFor("*", 5000) || i == 40) return session;
    session->finish(5000);
    if (!refusedAsBusy(session->exitCode(), session->err())) return session;
    usleep(50'000);
  }
}

// The two ports of the documented configuration take turns on the device:
// while a client has it, another is refused on either port, in the words
// ser2net has for each, and the open fails with them; a tcp:// address on
// the telnet port is told to use rfc2217://. The first client goes on.
TEST(Ser2net, TheDocumentedPortsTakeTurnsOnTheDevice) {
  ASSERT_FALSE(Ser2net::documented().empty()) << "docs/real-pad.md has no ser2net configuration";
  DocumentedSite site({"--keys", "12345", "--delay", "0", "--gap", "200"});
  ASSERT_SERVER(site.server);
  const std::string telnet = site.server.address(), raw = site.server.rawAddress();
  // Each port works alone, for either kind of exchange.
  for (const std::string &port : {telnet, raw}) {
    EXPECT_EQ(runWhenFree({"--port", port}).out, "PIN entered: 5 characters *****\n") << port;
  }
  const std::string samePort = "Port already in use", otherPort = "Port's device already in use";
  const struct {
    std::string first, second;
    std::vector<std::string> mode;
    std::string said;
  } cases[] = {
      {telnet, telnet, {}, "before the line was set up, saying \"" + samePort + "\""},
      {telnet, raw, {}, "before the first reply, saying \"" + otherPort + "\""},
      {raw, raw, {"keys"}, "before the first reply, saying \"" + samePort + "\""},
      {raw, telnet, {"keys"}, "before the line was set up, saying \"" + otherPort + "\""},
  };
  for (const auto &c : cases) {
    std::unique_ptr<tests::Process> held = holdTheDevice(c.first);
    tests::Process &first = *held;
    ASSERT_NE(first.out().find('*'), std::string::npos) << first.err();
    std::vector<std::string> args = {"--port", c.second};
    args.insert(args.end(), c.mode.begin(), c.mode.end());
    const Finished second = runHost(args);
    EXPECT_EQ(second.status, 1) << c.first << " then " << c.second;
    EXPECT_EQ(second.out, "") << c.first << " then " << c.second;
    EXPECT_EQ(second.err, "pinpad-host: cannot open " + c.second +
                              ": the server ended the connection " + c.said + kWhy);
    ASSERT_TRUE(first.finish(10000));
    EXPECT_EQ(first.exitCode(), 0) << first.err();
    EXPECT_EQ(first.out(), "* * * * * CR\n") << c.first;
  }
  const Finished wrong = runHost({"--port", "tcp" + telnet.substr(std::string("rfc2217").size())});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.out, "");
  EXPECT_NE(wrong.err.find("a telnet port: use " + telnet + "\n"), std::string::npos) << wrong.err;
}

// For a few milliseconds after a client leaves, ser2net still holds the
// device, and refuses a client on the other port. Whether a client comes
// that soon is the machine's to decide; whichever it is, the host either
// has its keys or fails with ser2net's words, never a reply made of them.
TEST(Ser2net, AClientRightAfterAnotherOnTheOtherPort) {
  DocumentedSite site({"--keys", "12345", "--delay", "0"});
  ASSERT_SERVER(site.server);
  int refused = 0;
  for (int i = 0; i < 16; ++i) {
    const std::string port = i % 2 == 0 ? site.server.address() : site.server.rawAddress();
    const Finished run = runHost({"--port", port, "keys"});
    if (run.status == 0) {
      EXPECT_EQ(run.out, "* * * * * CR\n") << port;
      continue;
    }
    ++refused;
    EXPECT_EQ(run.status, 1) << port << ": " << run.err;
    EXPECT_EQ(run.out, "") << port;
    EXPECT_NE(run.err.find(", saying \"Port's device already in use\" (a device server"),
              std::string::npos)
        << run.err;
  }
  std::printf("%d of 16 clients came while ser2net still held the device\n", refused);
}

// A refusal over tcp:// is no reply, in either kind of exchange, whether
// it comes at once or only once the command went.
TEST(Ser2net, ARefusalIsNoReply) {
  const std::string words = "Port's device already in use";
  const struct {
    std::vector<std::string> mode;
    bool late;
  } cases[] = {{{}, false}, {{"keys"}, false}, {{"keys"}, true}, {{"keys", "--open", "2"}, true}};
  for (const auto &c : cases) {
    tests::StandIn server([&](int fd, const std::atomic<bool> &) {
      if (c.late) tests::awaitBytes(fd);
      tests::sendBytes(fd, words + "\r\n");
    });
    std::vector<std::string> args = {"--port", server.address("tcp")};
    args.insert(args.end(), c.mode.begin(), c.mode.end());
    const Finished run = runHost(args);
    EXPECT_EQ(run.status, 1) << args.size() << " late " << c.late;
    SCOPED_TRACE(std::to_string(args.size()) + (c.late ? " late" : " at once"));
    EXPECT_EQ(run.out, "");
    // Words that come only after the command may be keys a person typed:
    // they are never quoted.
    EXPECT_EQ(run.err, "pinpad-host: cannot open " + server.address("tcp") +
                           ": the server ended the connection before the first reply" +
                           (c.late ? "" : ", saying \"" + words + "\"") + kWhy);
  }
}

// Misbehaving servers and addresses nobody answers on, through the
// command line: each named, with exit 1.
TEST(Ser2net, ServersThatCannotBeUsed) {
  const tests::RefusingPort nobody;
  const Finished refused = runHost({"--port", "rfc2217://127.0.0.1:" + nobody.text()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "pinpad-host: cannot open rfc2217://127.0.0.1:" + nobody.text() +
                             ": 127.0.0.1 port " + nobody.text() +
                             ": connection refused (nothing listens there)\n");

  tests::StandIn silent([](int, const std::atomic<bool> &stopping) {
    for (int i = 0; i < 300 && !stopping; ++i) usleep(10'000);
  });
  const Finished quiet = runHost({"--port", silent.address("rfc2217"), "keys"});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_NE(quiet.err.find("the server said nothing within 2 s"), std::string::npos) << quiet.err;

  // A server that answers every request with requests of its own.
  std::atomic<long> heard{0};
  tests::StandIn storm([&](int fd, const std::atomic<bool> &stopping) {
    std::string requests;
    for (int option = 0; option < 256; ++option) {
      requests +=
          {'\xff', '\xfb', static_cast<char>(option), '\xff', '\xfd', static_cast<char>(option)};
    }
    tests::sendBytes(fd, requests);
    while (!stopping) {
      const std::string got = tests::readQuiet(fd, 20, 50);
      if (!got.empty()) {
        heard += static_cast<long>(got.size());
        tests::sendBytes(fd, requests);
      } else if (tests::peerClosed(fd)) {
        break;
      }
    }
  });
  const Finished stormed = runHost({"--port", storm.address("rfc2217")});
  EXPECT_EQ(stormed.status, 1);
  EXPECT_NE(stormed.err.find("did not answer SET-BAUDRATE"), std::string::npos) << stormed.err;
  EXPECT_LT(heard.load(), 64 * 1024);
}

// A pad's reply with telnet commands and notifications among its bytes.
TEST(Ser2net, TelnetCommandsInsideAReplyAreNoKeys) {
  tests::StandIn server([](int fd, const std::atomic<bool> &) {
    const std::string own = {'\xff', '\xfd', '\x00', '\xff', '\xfb', '\x00', '\xff', '\xfd',
                             '\x03', '\xff', '\xfb', '\x03', '\xff', '\xfd', '\x2c'};
    tests::sendBytes(fd, own);
    std::string got;
    for (int i = 0; i < 50 && got.find("\xff\xfa\x2c\x0c\x01\xff\xf0") == std::string::npos; ++i) {
      got += tests::readQuiet(fd, 20, 100);
    }
    for (const char setting : {'\x01', '\x02', '\x03', '\x04', '\x05', '\x0c'}) {
      const size_t at = got.find(std::string("\xff\xfa\x2c") + setting);
      const size_t end = got.find("\xff\xf0", at);
      std::string body = got.substr(at + 3, end - at - 3);
      body[0] = static_cast<char>(body[0] + 100);
      tests::sendBytes(fd, "\xff\xfa\x2c" + body + "\xff\xf0");
    }
    tests::readQuiet(fd, 100, 2000);  // the entry command
    // STX 1 NOP 2 NOTIFY-MODEMSTATE 3 0xFF WILL 24 4 NOTIFY-LINESTATE CR
    const unsigned char reply[] = {2,    '1', 255, 241, '2', 255,  250, 44,  107,
                                   0x30, 255, 240, '3', 255, 255,  255, 251, 24,
                                   '4',  255, 250, 44,  106, 0x60, 255, 240, '\r'};
    tests::sendBytes(fd, std::string(reinterpret_cast<const char *>(reply), sizeof reply));
    tests::readQuiet(fd, 100, 2000);
  });
  const Finished run = runHost({"--port", server.address("rfc2217"), "--trace"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "PIN entered: 5 characters *****\n") << run.err;
}

TEST(Ser2net, UsageErrors) {
  const struct {
    std::vector<std::string> args;
    const char *program;
    const char *message;
  } cases[] = {
      {{"--port", "rfc2217://pads"}, PINPAD_HOST_PATH, "--port rfc2217://pads: give HOST:PORT"},
      {{"--port", "tcp://h:1", "--baud", "1200"},
       PINPAD_HOST_PATH,
       "--baud goes with a serial line or rfc2217://"},
      {{"--port", "tcp://::1:80"}, PINPAD_HOST_PATH, "an IPv6 address goes in brackets"},
      {{"--port", "tcp://h:70000"}, PINPAD_TAP_PATH, "the port is a number from 1 to 65535"},
      {{"--port", "http://pads:80"},
       PINPAD_HOST_PATH,
       "--port http://pads:80: only rfc2217:// and tcp:// reach a line on the network"},
      {{"--port", "http://pads:80"}, PINPAD_TAP_PATH, "only rfc2217:// and tcp://"},
      {{"--port", "http://pads:80"}, PINPAD_SIM_PATH, "only rfc2217:// and tcp://"},
      {{"--port", "tcp://h:1?timeout=1"},
       PINPAD_HOST_PATH,
       "--port tcp://h:1?timeout=1: no options in a network line's address"},
      {{"--port", "rfc2217://h:1/"}, PINPAD_SIM_PATH, "no options in a network line's address"},
      {{"--port", "tcp://[::1]x2217"}, PINPAD_HOST_PATH, "give [IPv6-ADDRESS]:PORT"},
      {{"--port", "/dev/null", "--host-port", "tcp://h:1"},
       PINPAD_TAP_PATH,
       "--host-port is a serial line"},
      {{"--port", "tcp://h:1", "--baud", "1200"},
       PINPAD_SIM_PATH,
       "--baud goes with a serial line"},
  };
  for (const auto &c : cases) tests::expectUsageError(c.program, c.args, c.message);
}

}  // namespace
