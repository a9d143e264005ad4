// SPDX-License-Identifier: MIT
// pinpad-tap between a host and a pad (pinpad-sim standing in for the real
// one), and recordings, by the tap and by pinpad-host --record, played
// again by pinpad-sim --play: all as separate programs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/tools.h"

namespace {

using tests::Launch;
using tests::LineClient;
using tests::Process;
using tests::runHost;
using tests::Sim;

Sim tap(std::vector<std::string> args) { return Sim(std::move(args), {}, PINPAD_TAP_PATH); }

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Exchange {
  std::vector<std::string> host;
  std::string out;
};

// The host gets through the tap what it gets from the pad directly, for
// every kind of exchange, several in a row and with each its own open.
TEST(Tap, TheHostGetsWhatItGetsDirectly) {
  const std::vector<Exchange> exchanges = {{{}, "PIN entered: 5 characters *****\n"},
                                           {{"keys"}, "* * * * * CR\n"},
                                           {{"keys", "--open", "2"}, "* * * * * CR\n"},
                                           {{}, "PIN entered: 5 characters *****\n"}};
  Sim pad({"--keys", "12345", "--delay", "50"});
  ASSERT_FALSE(pad.device.empty()) << pad.process->err();
  for (const Exchange &e : exchanges) {
    std::vector<std::string> args = {"--port", pad.device};
    args.insert(args.end(), e.host.begin(), e.host.end());
    const tests::Finished direct = runHost(args);
    EXPECT_EQ(direct.status, 0) << direct.err;
    EXPECT_EQ(direct.out, e.out);
  }
  Sim t = tap({"--port", pad.device});
  ASSERT_EQ(t.device.rfind("/dev/pts/", 0), 0u) << t.process->err();
  for (const Exchange &e : exchanges) {
    std::vector<std::string> args = {"--port", t.device};
    args.insert(args.end(), e.host.begin(), e.host.end());
    const tests::Finished through = runHost(args);
    EXPECT_EQ(through.status, 0) << through.err;
    EXPECT_EQ(through.out, e.out);
  }
}

// The bytes of one entry, read by a client of the test's own, with the time
// each came after the command went out.
std::vector<LineClient::Byte> oneEntry(const std::string &device, size_t count) {
  LineClient client(device);
  if (!client.ok()) return {};
  const long sent = client.msSinceStart();
  client.send("\x1b\x49");
  std::vector<LineClient::Byte> bytes = client.read(count, 5000);
  for (LineClient::Byte &b : bytes) b.ms -= sent;
  return bytes;
}

void expectSameBytesInTime(const std::vector<LineClient::Byte> &played,
                           const std::vector<LineClient::Byte> &recorded, long slackMs) {
  ASSERT_EQ(played.size(), recorded.size());
  for (size_t i = 0; i < played.size(); ++i) {
    EXPECT_EQ(played[i].value, recorded[i].value) << "byte " << i;
    if (slackMs >= 0) {
      EXPECT_NEAR(played[i].ms, recorded[i].ms, slackMs) << "byte " << i;
    } else {
      EXPECT_LT(played[i].ms, 100) << "byte " << i << " with --speed 0";
    }
  }
}

// A recording of one entry of the keys 12345, played by a fresh simulator
// with the same keys: the same bytes, each within 20 ms of when it came at
// first; with --speed 0, at once. The keys are nowhere in it.
void playsAsRecorded(const std::string &record, const std::vector<LineClient::Byte> &first) {
  const std::string text = readFile(record);
  EXPECT_EQ(text.find("12345"), std::string::npos) << text;
  for (const char *speed : {"1", "0"}) {
    Sim play({"--play", record, "--keys", "12345", "--speed", speed});
    ASSERT_FALSE(play.device.empty()) << play.process->err() << text;
    expectSameBytesInTime(oneEntry(play.device, 7), first, speed[0] == '1' ? 20 : -1);
    ASSERT_TRUE(play.process->finish(5000));
    EXPECT_EQ(play.process->exitCode(), 0) << play.process->err() << text;
  }
}

// A session recorded through the tap plays again with the same bytes, each
// within 20 ms of when it came; with --speed 0, at once.
TEST(Tap, ARecordingPlaysAsItWasRecorded) {
  const std::string record = tests::scratchFolder() + "/tap.scn";
  Sim pad({"--keys", "12345", "--delay", "150", "--gap", "40"});
  ASSERT_FALSE(pad.device.empty());
  std::vector<LineClient::Byte> recorded;
  {
    Sim t = tap({"--port", pad.device, "--record", record});
    ASSERT_FALSE(t.device.empty()) << t.process->err();
    recorded = oneEntry(t.device, 7);
    ASSERT_EQ(recorded.size(), 7u);
    t.process->signal(SIGTERM);
    ASSERT_TRUE(t.process->finish(5000));
    EXPECT_EQ(t.process->signalled(), SIGTERM);
  }
  playsAsRecorded(record, recorded);
}

// The same for a recording pinpad-host makes of its own exchange.
TEST(HostRecord, ARecordingPlaysAsItWasRecorded) {
  const std::string record = tests::scratchFolder() + "/host.scn";
  Sim pad({"--keys", "12345", "--delay", "150", "--gap", "40"});
  ASSERT_FALSE(pad.device.empty());
  const std::vector<LineClient::Byte> direct = oneEntry(pad.device, 7);
  ASSERT_EQ(direct.size(), 7u);
  const tests::Finished host = runHost({"--port", pad.device, "--record", record});
  EXPECT_EQ(host.status, 0) << host.err;
  playsAsRecorded(record, direct);
}

// Keys of a byte nothing names, through the tap with its trace and its
// recording and into the host's recording: in no output and no file, as
// text or as hex.
TEST(Tap, KeysShowNowhere) {
  const std::string folder = tests::scratchFolder();
  Sim pad({"--keys", "~~~~"});
  ASSERT_FALSE(pad.device.empty());
  Sim t = tap({"--port", pad.device, "--trace", "--record", folder + "/tap.scn"});
  ASSERT_FALSE(t.device.empty());
  std::vector<tests::Finished> hosts;
  hosts.push_back(runHost({"--port", t.device, "--record", folder + "/host.scn", "--trace"}));
  hosts.push_back(runHost({"--port", t.device, "keys", "--record", folder + "/keys.scn"}));
  t.process->signal(SIGINT);
  ASSERT_TRUE(t.process->finish(5000));
  // However the pad's bytes came in bursts, each of its eight keys is a
  // star.
  std::istringstream lines(t.process->err());
  long stars = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("  pad  ") != std::string::npos)
      stars += std::count(line.begin(), line.end(), '*');
  }
  EXPECT_EQ(stars, 8) << t.process->err();
  std::vector<std::string> texts = {t.process->out(), t.process->err(),
                                    readFile(folder + "/tap.scn"), readFile(folder + "/host.scn"),
                                    readFile(folder + "/keys.scn")};
  for (const tests::Finished &h : hosts) {
    EXPECT_EQ(h.status, 0) << h.err;
    texts.push_back(h.out);
    texts.push_back(h.err);
  }
  for (const std::string &text : texts) {
    EXPECT_EQ(text.find('~'), std::string::npos) << text;
    EXPECT_EQ(text.find("7E"), std::string::npos) << text;
    EXPECT_EQ(text.find("7e"), std::string::npos) << text;
  }
}

// SIGINT, SIGTERM and SIGHUP: the pad's line gets its settings back, the
// link goes, and the tap ends by the signal.
TEST(Tap, ASignalPutsTheLineBackAndRemovesTheLink) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    tests::PtyPair line;
    ASSERT_GE(line.slave, 0);
    ASSERT_TRUE(tests::setCookedAt1200(line.slave));
    const std::string link = tests::scratchFolder() + "/tap";

    Sim t = tap({"--port", line.device, "--baud", "19200", "--link", link});
    ASSERT_FALSE(t.device.empty()) << t.process->err();
    struct termios during;
    ASSERT_EQ(tcgetattr(line.slave, &during), 0);
    EXPECT_EQ(cfgetospeed(&during), static_cast<speed_t>(B19200));
    EXPECT_FALSE(during.c_lflag & ICANON);
    struct stat st;
    EXPECT_EQ(lstat(link.c_str(), &st), 0);

    t.process->signal(signal);
    ASSERT_TRUE(t.process->finish(5000));
    EXPECT_EQ(t.process->signalled(), signal) << t.process->err();
    struct termios after;
    ASSERT_EQ(tcgetattr(line.slave, &after), 0);
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B1200)) << signal;
    EXPECT_TRUE(after.c_lflag & ICANON) << signal;
    EXPECT_NE(lstat(link.c_str(), &st), 0) << signal;
    EXPECT_EQ(flock(line.slave, LOCK_EX | LOCK_NB), 0);
  }
}

// The pad's line hanging up ends the tap with a message; the host that was
// on the tap fails as it would on the pad.
TEST(Tap, ThePadsLineHangingUpEndsIt) {
  Sim pad({"--keys", "12345", "--hangup-after", "2"});
  ASSERT_FALSE(pad.device.empty());
  Sim t = tap({"--port", pad.device});
  ASSERT_FALSE(t.device.empty());
  const tests::Finished host = runHost({"--port", t.device, "keys"});
  EXPECT_EQ(host.status, 1);
  EXPECT_EQ(host.out, "* *\n");
  ASSERT_TRUE(t.process->finish(5000));
  EXPECT_EQ(t.process->exitCode(), 1);
  EXPECT_NE(t.process->err().find("pinpad-tap: the line " + pad.device + " hung up"),
            std::string::npos)
      << t.process->err();
}

TEST(Tap, UsageErrors) {
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{}, "pinpad-tap: give --port"},
      {{"--port", "/dev/null", "--baud", "12345"}, "--baud takes a serial speed: 1200"},
      {{"--port", "/dev/null", "--nope"}, "pinpad-tap: unknown option --nope"},
  };
  for (const auto &c : cases) {
    Launch launch;
    launch.args = c.args;
    launch.args.insert(launch.args.begin(), PINPAD_TAP_PATH);
    const tests::Finished run = tests::runToEnd(launch);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  Launch notALine;
  notALine.args = {PINPAD_TAP_PATH, "--port", "/dev/null"};
  const tests::Finished run = tests::runToEnd(notALine);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "pinpad-tap: cannot open /dev/null: not a serial line\n");
}

}  // namespace
