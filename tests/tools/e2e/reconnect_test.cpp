// SPDX-License-Identifier: MIT
// A line that comes back, as separate programs: pinpad-sim --port and
// pinpad-tap on the two ends of a virtual pair that is ended and made
// again at the same links (a USB adapter pulled out and put back), and
// the tap on ser2net stopped and started again on the same port (a device
// server restarted); the same host gets a whole PIN before and after, from
// the same two processes. --no-reconnect ends them as before.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/network.h"
#include "support/process.h"
#include "support/tools.h"

namespace {

using tests::Finished;
using tests::LineClient;
using tests::Process;
using tests::runHost;
using tests::Sim;
using tests::VirtualPair;

const char kPin[] = "PIN entered: 5 characters *****\n";

Sim tap(std::vector<std::string> args) { return Sim(std::move(args), {}, PINPAD_TAP_PATH); }

size_t count(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Whether `needle` shows `times` times in `p`'s standard error within
// `ms` (generous: nothing here measures time).
bool saidTimes(Process &p, const std::string &needle, size_t times, int ms = 20000) {
  for (int waited = 0; count(p.err(), needle) < times && waited < ms; waited += 20) {
    p.waitForErr(std::string(1, '\x01'), 20);  // takes in what came meanwhile
  }
  return count(p.err(), needle) >= times;
}

#define ASSERT_SOCAT()                                                   \
  do {                                                                   \
    if (SOCAT_PATH[0] == '\0') GTEST_SKIP() << "socat is not installed"; \
  } while (0)

// The pair ends and is made again at the same links while the simulator
// serves one end and the tap the other: both say so, the tap's
// pseudo-terminal stays, what the host sent meanwhile is dropped and
// counted and never reaches the pad, and the same host gets its PIN again.
TEST(LineComesBack, ThePairEndedAndMadeAgain) {
  ASSERT_SOCAT();
  VirtualPair pair;
  ASSERT_TRUE(pair.ok());
  Sim pad({"--port", pair.a, "--keys", "12345", "--delay", "0", "--trace"});
  ASSERT_EQ(pad.device, pair.a) << pad.process->err();
  Sim t = tap({"--port", pair.b, "--trace"});
  ASSERT_FALSE(t.device.empty()) << t.process->err();
  const Finished before = runHost({"--port", t.device});
  EXPECT_EQ(before.out, kPin) << before.err;

  pair.cut();
  ASSERT_TRUE(saidTimes(*t.process,
                        "pinpad-tap: the pad's line " + pair.b +
                            " went away (it hung up); waiting for it to come back\n",
                        1))
      << t.process->err();
  ASSERT_TRUE(saidTimes(
      *pad.process,
      "pinpad-sim: the line " + pair.a + " went away (it hung up); waiting for it to come back\n",
      1))
      << pad.process->err();
  {
    // A host that asks while the line is away: taken, and dropped.
    LineClient host(t.device);
    ASSERT_TRUE(host.ok());
    host.send("\x1b\x49");
    ASSERT_TRUE(saidTimes(*t.process, "host ESC *  entry command", 2)) << t.process->err();
  }
  ASSERT_TRUE(pair.remake());
  EXPECT_TRUE(saidTimes(*t.process,
                        "pinpad-tap: the pad's line " + pair.b +
                            " is back; 2 bytes from the host dropped while it was away\n",
                        1))
      << t.process->err();
  EXPECT_TRUE(saidTimes(*pad.process, "pinpad-sim: the line " + pair.a + " is back\n", 1))
      << pad.process->err();
  // Both say it in their traces too.
  EXPECT_TRUE(saidTimes(*t.process, "  the pad's line " + pair.b + " is back", 1));
  EXPECT_TRUE(saidTimes(*pad.process, "  the line " + pair.a + " is back", 1));

  const Finished after = runHost({"--port", t.device});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out, kPin) << after.err;
  for (Sim *tool : {&pad, &t}) tool->process->signal(SIGTERM);
  ASSERT_TRUE(pad.process->finish(5000));
  EXPECT_EQ(pad.process->exitCode(), 0) << pad.process->err();
  ASSERT_TRUE(t.process->finish(5000));
  EXPECT_EQ(t.process->signalled(), SIGTERM) << t.process->err();
  // The pad got one entry command before and one after, none of the gap.
  EXPECT_EQ(count(pad.process->err(), "recv 1B 49  entry command"), 2u) << pad.process->err();
  for (Sim *tool : {&pad, &t}) {
    EXPECT_EQ(tool->process->err().find("12345"), std::string::npos) << tool->process->err();
  }
}

// A line comes back as often as it goes, more often than a tool keeps
// lines' settings to put back at once, and the tool holds no more open
// files for it after than before.
TEST(LineComesBack, AgainAndAgain) {
  ASSERT_SOCAT();
  VirtualPair pair;
  ASSERT_TRUE(pair.ok());
  Sim pad({"--port", pair.a, "--keys", "12345", "--delay", "0"});
  ASSERT_EQ(pad.device, pair.a) << pad.process->err();
  EXPECT_EQ(runHost({"--port", pair.b}).out, kPin);
  const int files = tests::openFiles(pad.process->pid());
  for (size_t round = 1; round <= 6; ++round) {
    SCOPED_TRACE(round);
    pair.cut();
    ASSERT_TRUE(saidTimes(*pad.process, " went away (it hung up)", round)) << pad.process->err();
    ASSERT_TRUE(pair.remake());
    ASSERT_TRUE(saidTimes(*pad.process, " is back\n", round)) << pad.process->err();
    const Finished run = runHost({"--port", pair.b});
    EXPECT_EQ(run.out, kPin) << run.err << pad.process->err();
  }
  if (!tests::emulated()) EXPECT_LE(tests::openFiles(pad.process->pid()), files);
}

// With --no-reconnect the line going away ends either tool with 1, as
// before; and a line that is not there at the start fails at once, with
// or without it: only a line that was open comes back.
TEST(LineComesBack, NotWithNoReconnectNorAtTheStart) {
  ASSERT_SOCAT();
  {
    VirtualPair pair;
    ASSERT_TRUE(pair.ok());
    Sim t = tap({"--port", pair.b, "--no-reconnect"});
    ASSERT_FALSE(t.device.empty()) << t.process->err();
    pair.cut();
    ASSERT_TRUE(t.process->finish(5000));
    EXPECT_EQ(t.process->exitCode(), 1);
    EXPECT_EQ(t.process->err(), "pinpad-tap: the line " + pair.b + " hung up\n");
  }
  const std::string missing = tests::scratchFolder() + "/no-adapter";
  const struct {
    const char *program;
    std::vector<std::string> args;
  } cases[] = {
      {PINPAD_TAP_PATH, {"--port", missing}},
      {PINPAD_SIM_PATH, {"--port", missing, "--keys", "1"}},
  };
  for (const auto &c : cases) {
    tests::Launch launch;
    launch.args = c.args;
    launch.args.insert(launch.args.begin(), c.program);
    const Finished run = tests::runToEnd(launch);
    EXPECT_EQ(run.status, 1) << c.program << run.err;
    EXPECT_NE(run.err.find("cannot open " + missing +
                           ": No such file or directory "
                           "(pinpad-host --list shows the serial ports there are)\n"),
              std::string::npos)
        << run.err;
  }
  tests::expectUsageError(PINPAD_SIM_PATH, {"--keys", "1", "--no-reconnect"},
                          "--no-reconnect is for --port");
}

// ser2net stopped and started again on the same port while the tap is its
// client: the tap says so, tries again with a back-off, traces what was
// agreed anew, and the same host gets its PIN again.
TEST(LineComesBack, ADeviceServerRestarted) {
  if (SER2NET_PATH[0] == '\0') GTEST_SKIP() << "ser2net is not installed";
  const std::string folder = tests::scratchFolder();
  Sim pad({"--keys", "12345", "--delay", "0", "--link", folder + "/pad"});
  ASSERT_FALSE(pad.device.empty()) << pad.process->err();
  tests::Ser2net server(folder + "/pad", true);
  ASSERT_TRUE(server.ok());
  Sim t = tap({"--port", server.address(), "--trace"});
  ASSERT_FALSE(t.device.empty()) << t.process->err();
  EXPECT_EQ(runHost({"--port", t.device}).out, kPin);

  server.stop();
  ASSERT_TRUE(saidTimes(
      *t.process, "pinpad-tap: the pad's line " + server.address() + " went away (it hung up", 1))
      << t.process->err();
  if (!server.restart()) GTEST_SKIP() << "another program took the server's port meanwhile";
  ASSERT_TRUE(
      saidTimes(*t.process, "pinpad-tap: the pad's line " + server.address() + " is back\n", 1))
      << t.process->err();
  EXPECT_TRUE(saidTimes(*t.process, "COM-PORT-OPTION; 9600 baud 8N1", 2)) << t.process->err();
  const Finished after = runHost({"--port", t.device});
  EXPECT_EQ(after.out, kPin) << after.err;
  t.process->signal(SIGTERM);
  ASSERT_TRUE(t.process->finish(5000));
  EXPECT_EQ(t.process->signalled(), SIGTERM) << t.process->err();
}

// The simulator as a device server's client, its host on the server's
// serial line: the server restarted, it connects again and serves on.
TEST(LineComesBack, TheSimulatorOnARestartedDeviceServer) {
  if (SER2NET_PATH[0] == '\0') GTEST_SKIP() << "ser2net is not installed";
  ASSERT_SOCAT();
  VirtualPair pair;
  ASSERT_TRUE(pair.ok());
  tests::Ser2net server(pair.a, true);
  ASSERT_TRUE(server.ok());
  Sim pad({"--port", server.address(), "--keys", "12345", "--delay", "0", "--trace"});
  ASSERT_EQ(pad.device, server.address()) << pad.process->err();
  EXPECT_EQ(runHost({"--port", pair.b}).out, kPin);
  server.stop();
  ASSERT_TRUE(saidTimes(*pad.process, "pinpad-sim: the line " + server.address() + " went away", 1))
      << pad.process->err();
  if (!server.restart()) GTEST_SKIP() << "another program took the server's port meanwhile";
  ASSERT_TRUE(saidTimes(*pad.process, "pinpad-sim: the line " + server.address() + " is back\n", 1))
      << pad.process->err();
  const Finished after = runHost({"--port", pair.b});
  EXPECT_EQ(after.out, kPin) << after.err << pad.process->err();
  EXPECT_TRUE(saidTimes(*pad.process, "COM-PORT-OPTION", 2)) << pad.process->err();
}

}  // namespace
