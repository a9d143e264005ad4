// SPDX-License-Identifier: MIT
// pinpad-sim --port and pinpad-tap --host-port on serial lines, as separate
// programs: on virtual null-modem pairs (socat), with pinpad-host on the
// other end, and on pseudo-terminals the test holds both sides of, standing
// in for a serial line whose settings it can see.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/tools.h"

namespace {

using tests::Launch;
using tests::LineClient;
using tests::runHost;
using tests::Sim;
using tests::VirtualPair;

#define ASSERT_PAIR(pair)                                               \
  do {                                                                  \
    if (SOCAT_PATH[0] == '\0') GTEST_SKIP() << "socat is not installed"; \
    ASSERT_TRUE((pair).ok());                                           \
  } while (0)

struct Exchange {
  std::vector<std::string> host;
  std::string out;
};

// Every kind of exchange, several in a row.
const std::vector<Exchange> &exchanges() {
  static const std::vector<Exchange> all = {{{}, "PIN entered: 5 characters *****\n"},
                                            {{"keys"}, "* * * * * CR\n"},
                                            {{"keys", "--open", "2"}, "* * * * * CR\n"},
                                            {{}, "PIN entered: 5 characters *****\n"}};
  return all;
}

void expectExchanges(const std::string &device) {
  for (const Exchange &e : exchanges()) {
    std::vector<std::string> args = {"--port", device};
    args.insert(args.end(), e.host.begin(), e.host.end());
    const tests::Finished run = runHost(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, e.out);
  }
}

Sim tap(std::vector<std::string> args) { return Sim(std::move(args), {}, PINPAD_TAP_PATH); }

// What comes on `fd` until `count` bytes came or `ms` passed.
std::string readFor(int fd, size_t count, int ms) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (got.size() < count && std::chrono::steady_clock::now() < end) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char bytes[256];
    const ssize_t n = read(fd, bytes, sizeof bytes);
    if (n > 0) got.append(bytes, static_cast<size_t>(n));
  }
  return got;
}

struct Settings {
  speed_t speed;
  bool cooked;
};
Settings settingsOf(int fd) {
  struct termios t;
  if (tcgetattr(fd, &t) != 0) return {0, false};
  return {cfgetospeed(&t), (t.c_lflag & ICANON) != 0};
}

TEST(SimOnPort, ServesAHostOnTheOtherEndOfAPair) {
  VirtualPair pair;
  ASSERT_PAIR(pair);
  Sim pad({"--port", pair.a, "--keys", "12345", "--delay", "0", "--trace"});
  ASSERT_EQ(pad.device, pair.a) << pad.process->err();
  expectExchanges(pair.b);
  pad.process->signal(SIGTERM);
  ASSERT_TRUE(pad.process->finish(5000));
  EXPECT_EQ(pad.process->exitCode(), 0) << pad.process->err();
  EXPECT_NE(pad.process->err().find("recv 1B 45 81  open command 2"), std::string::npos);
  EXPECT_EQ(pad.process->err().find("12345"), std::string::npos);
}

TEST(SimOnPort, PlaysAScenario) {
  VirtualPair pair;
  ASSERT_PAIR(pair);
  const std::string file = tests::scratchFolder() + "/two.scn";
  std::ofstream(file) << "pinpad-scenario 1\n"
                         "expect entry\nsend after 30 STX key key ETX\n"
                         "expect open1\nsend after 10 key CR\nexpect close\n";
  Sim play({"--play", file, "--keys", "12", "--port", pair.a});
  ASSERT_EQ(play.device, pair.a) << play.process->err();
  const tests::Finished entry = runHost({"--port", pair.b});
  EXPECT_EQ(entry.out, "PIN entered: 2 characters **\n") << entry.err;
  const tests::Finished keys = runHost({"--port", pair.b, "keys"});
  EXPECT_EQ(keys.out, "* CR\n") << keys.err;
  ASSERT_TRUE(play.process->finish(5000));
  EXPECT_EQ(play.process->exitCode(), 0) << play.process->err();
}

// The line is the pad's alone while it runs, raw at the speed asked, and
// has its own settings back after SIGINT or SIGTERM, which end it with 0.
TEST(SimOnPort, TheLineIsTakenForItselfAndPutBack) {
  for (int signal : {SIGINT, SIGTERM}) {
    tests::PtyPair line;
    ASSERT_TRUE(tests::setCookedAt1200(line.slave));
    Sim pad({"--port", line.device, "--baud", "19200", "--keys", "7", "--delay", "0"});
    ASSERT_EQ(pad.device, line.device) << pad.process->err();
    const Settings during = settingsOf(line.slave);
    EXPECT_EQ(during.speed, static_cast<speed_t>(B19200));
    EXPECT_FALSE(during.cooked);

    Launch second;
    second.args = {PINPAD_SIM_PATH, "--port", line.device, "--keys", "1"};
    const tests::Finished refused = tests::runToEnd(second);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "pinpad-sim: cannot open " + line.device +
                               ": the line is in use by another program\n");

    // The test is the host, on the other side.
    ASSERT_EQ(write(line.master, "\x1b\x49", 2), 2);
    EXPECT_EQ(readFor(line.master, 3, 5000), "\x02" "7" "\x03");

    pad.process->signal(signal);
    ASSERT_TRUE(pad.process->finish(5000));
    EXPECT_EQ(pad.process->exitCode(), 0) << signal << pad.process->err();
    const Settings after = settingsOf(line.slave);
    EXPECT_EQ(after.speed, static_cast<speed_t>(B1200)) << signal;
    EXPECT_TRUE(after.cooked) << signal;
    EXPECT_EQ(flock(line.slave, LOCK_EX | LOCK_NB), 0);
  }
}

// A serial line cannot tell a host's open from its close: a reply nobody
// reads is lost on the line, and the next host still gets its own.
TEST(SimOnPort, AReplyNobodyReadsIsLostOnTheLine) {
  VirtualPair pair;
  ASSERT_PAIR(pair);
  Sim pad({"--port", pair.a, "--keys", "12345", "--delay", "0"});
  ASSERT_EQ(pad.device, pair.a);
  {
    LineClient gone(pair.b);
    ASSERT_TRUE(gone.ok());
    gone.send("\x1b\x49");
  }
  usleep(100'000);
  expectExchanges(pair.b);
}

// With --no-reconnect, the line going away (the pair's socat ends, as an
// adapter pulled out) ends the pad with 1, for the built-in pad and the
// player alike.
TEST(SimOnPort, TheLineGoingAwayEndsIt) {
  const std::string file = tests::scratchFolder() + "/wait.scn";
  std::ofstream(file) << "pinpad-scenario 1\nexpect entry within 60000\n";
  const std::vector<std::vector<std::string>> pads = {{"--keys", "1"}, {"--play", file}};
  for (const std::vector<std::string> &args : pads) {
    VirtualPair pair;
    ASSERT_PAIR(pair);
    std::vector<std::string> withPort = {"--port", pair.a, "--no-reconnect"};
    withPort.insert(withPort.end(), args.begin(), args.end());
    Sim pad(withPort);
    ASSERT_EQ(pad.device, pair.a) << pad.process->err();
    const std::string device = pair.a;
    pair.cut();
    ASSERT_TRUE(pad.process->finish(5000)) << args[0];
    EXPECT_EQ(pad.process->exitCode(), 1) << args[0];
    EXPECT_EQ(pad.process->err(), "pinpad-sim: the line " + device + " hung up\n");
  }
}

TEST(SimOnPort, UsageErrors) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"--port", "/dev/null", "--link", "/tmp/x", "--keys", "1"}, 2,
       "pinpad-sim: --link is for the pseudo-terminal"},
      {{"--play", "scenario.txt", "--baud", "19200"}, 2,
       "pinpad-sim: --baud with --play is the speed of --port"},
      {{"--port", "/dev/null", "--baud", "12345", "--keys", "1"}, 2,
       "--baud takes a serial speed: 1200"},
      {{"--port", "/dev/null", "--keys", "1"}, 1,
       "pinpad-sim: cannot open /dev/null: not a serial line\n"},
      {{"--port", "/nonexistent/tty", "--keys", "1"}, 1,
       "pinpad-sim: cannot open /nonexistent/tty: No such file or directory "
       "(pinpad-host --list shows the serial ports there are)\n"},
  };
  for (const auto &c : cases) {
    Launch launch;
    launch.args = c.args;
    launch.args.insert(launch.args.begin(), PINPAD_SIM_PATH);
    const tests::Finished run = tests::runToEnd(launch);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

// Between two pairs, the host gets through the tap what it gets from the
// pad directly, and the same bytes pass both ways.
TEST(TapOnSerialLines, TheHostGetsWhatItGetsDirectly) {
  VirtualPair padPair, hostPair;
  ASSERT_PAIR(padPair);
  ASSERT_PAIR(hostPair);
  Sim pad({"--port", padPair.a, "--keys", "12345", "--delay", "20"});
  ASSERT_EQ(pad.device, padPair.a) << pad.process->err();
  expectExchanges(padPair.b);
  Sim t = tap({"--port", padPair.b, "--host-port", hostPair.a, "--trace"});
  ASSERT_EQ(t.device, hostPair.a) << t.process->err();
  expectExchanges(hostPair.b);
  {
    LineClient host(hostPair.b);
    ASSERT_TRUE(host.ok());
    host.send("\x1b\x49");
    std::string got;
    for (const LineClient::Byte &b : host.read(7, 5000)) got += static_cast<char>(b.value);
    EXPECT_EQ(got, "\x02" "12345" "\x03");
  }
  t.process->signal(SIGTERM);
  ASSERT_TRUE(t.process->finish(5000));
  EXPECT_EQ(t.process->signalled(), SIGTERM) << t.process->err();
  EXPECT_NE(t.process->err().find("tap on " + hostPair.a + " for " + padPair.b),
            std::string::npos)
      << t.process->err();
  EXPECT_NE(t.process->err().find("  open command 2"), std::string::npos);
  EXPECT_EQ(t.process->err().find("12345"), std::string::npos);
}

// Both lines are the tap's alone while it runs, and both have their own
// settings back after a signal.
TEST(TapOnSerialLines, ASignalPutsBothLinesBack) {
  tests::PtyPair padLine, hostLine;
  ASSERT_TRUE(tests::setCookedAt1200(padLine.slave));
  ASSERT_TRUE(tests::setCookedAt1200(hostLine.slave));
  Sim t = tap({"--port", padLine.device, "--host-port", hostLine.device, "--baud", "19200"});
  ASSERT_EQ(t.device, hostLine.device) << t.process->err();
  for (int fd : {padLine.slave, hostLine.slave}) {
    const Settings during = settingsOf(fd);
    EXPECT_EQ(during.speed, static_cast<speed_t>(B19200));
    EXPECT_FALSE(during.cooked);
    EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
  }
  ASSERT_EQ(write(hostLine.master, "\x1b\x49", 2), 2);
  EXPECT_EQ(readFor(padLine.master, 2, 5000), "\x1b\x49");
  ASSERT_EQ(write(padLine.master, "\x02\x31", 2), 2);
  EXPECT_EQ(readFor(hostLine.master, 2, 5000), "\x02\x31");

  t.process->signal(SIGTERM);
  ASSERT_TRUE(t.process->finish(5000));
  EXPECT_EQ(t.process->signalled(), SIGTERM);
  for (int fd : {padLine.slave, hostLine.slave}) {
    const Settings after = settingsOf(fd);
    EXPECT_EQ(after.speed, static_cast<speed_t>(B1200));
    EXPECT_TRUE(after.cooked);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  }
}

TEST(TapOnSerialLines, TheHostsLineGoingAwayEndsIt) {
  VirtualPair hostPair;
  ASSERT_PAIR(hostPair);
  tests::PtyPair padLine;
  Sim t = tap({"--port", padLine.device, "--host-port", hostPair.a});
  ASSERT_EQ(t.device, hostPair.a) << t.process->err();
  const std::string device = hostPair.a;
  hostPair.cut();
  ASSERT_TRUE(t.process->finish(5000));
  EXPECT_EQ(t.process->exitCode(), 1);
  EXPECT_NE(t.process->err().find("pinpad-tap: the line " + device + " hung up"),
            std::string::npos)
      << t.process->err();
  EXPECT_EQ(flock(padLine.slave, LOCK_EX | LOCK_NB), 0);  // the pad's line let go too
}

TEST(TapOnSerialLines, UsageErrorsAndLinesThatCannotBeTaken) {
  tests::PtyPair padLine;
  const struct {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"--port", padLine.device, "--host-port", padLine.device}, 2,
       "pinpad-tap: --host-port is the host's line, not the pad's"},
      {{"--port", padLine.device, "--host-port", "/dev/null", "--link", "/tmp/x"}, 2,
       "pinpad-tap: --link is for the pseudo-terminal"},
      {{"--port", padLine.device, "--host-port", "/dev/null"}, 1,
       "pinpad-tap: cannot open /dev/null: not a serial line\n"},
  };
  for (const auto &c : cases) {
    Launch launch;
    launch.args = c.args;
    launch.args.insert(launch.args.begin(), PINPAD_TAP_PATH);
    const tests::Finished run = tests::runToEnd(launch);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  // A host line refused leaves the pad's line as it was.
  EXPECT_EQ(flock(padLine.slave, LOCK_EX | LOCK_NB), 0);
}

// Hangs `line` up as a serial line does when its carrier drops: every
// open file of it reads 0 and polls POLLHUP from then on (a vhangup), not
// the EIO a pseudo-terminal's reader gets when its other side closes. Where
// the test may not (it takes CAP_SYS_ADMIN), the other side is closed.
void hangUpAsASerialLine(tests::PtyPair &line) {
  if (ioctl(line.slave, TIOCVHANGUP) == 0) return;
  close(line.master);
  line.master = -1;
}

// A serial line's hang-up ends whoever serves on it with 1 and says so:
// the built-in pad, the player and the tap on either of its lines.
TEST(ServedSerial, AHangUpOfTheLineIsSeen) {
  const std::string file = tests::scratchFolder() + "/wait.scn";
  std::ofstream(file) << "pinpad-scenario 1\nexpect entry within 60000\n";
  const struct {
    const char *name;
    const char *program;
    std::vector<std::string> args;  // the line that hangs up is --port
    bool onHostPort;                 // the tap's --host-port hangs up instead
  } cases[] = {
      {"the built-in pad", PINPAD_SIM_PATH, {"--keys", "1"}, false},
      {"the player", PINPAD_SIM_PATH, {"--play", file}, false},
      {"the tap's pad line", PINPAD_TAP_PATH, {}, false},
      {"the tap's host line", PINPAD_TAP_PATH, {}, true},
  };
  for (const auto &c : cases) {
    tests::PtyPair line, other;
    ASSERT_GE(line.slave, 0);
    std::vector<std::string> args = c.args;
    if (c.onHostPort) {
      args.insert(args.end(), {"--port", other.device, "--host-port", line.device});
    } else {
      args.insert(args.end(), {"--port", line.device});
    }
    Sim served(args, {}, c.program);
    ASSERT_FALSE(served.device.empty()) << c.name << served.process->err();
    usleep(100'000);
    hangUpAsASerialLine(line);
    ASSERT_TRUE(served.process->finish(5000)) << c.name;
    EXPECT_EQ(served.process->exitCode(), 1) << c.name << served.process->err();
    EXPECT_NE(served.process->err().find("the line " + line.device + " hung up"),
              std::string::npos)
        << c.name << ": " << served.process->err();
  }
}

}  // namespace
