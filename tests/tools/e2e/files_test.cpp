// SPDX-License-Identifier: MIT
// Files and secrets: a file named with --record is taken as a careful tool
// takes one (no link followed, regular files only, one recorder at a time,
// replaced only once the work has started); a tool that holds keys writes
// no core file; a link the simulator made is removed only while it is
// still its own. All through the command lines, as separate programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "key_text.h"
#include "recorder.h"
#include "scenario.h"
#include "support/process.h"
#include "support/tools.h"

namespace {

using tests::Launch;
using tests::Sim;

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

const char kOther[] = "another user's file\n";

// Who records: the host of one exchange, or the tap, each on a pad.
struct Recorder {
  const char *name;
  bool tap;
};
const Recorder kRecorders[] = {{"pinpad-host", false}, {"pinpad-tap", true}};

// Runs the recorder on `port` with --record `path`; the tap is ended by
// SIGTERM after its device line, or ends by itself when it fails.
tests::Finished record(const Recorder &r, const std::string &port, const std::string &path) {
  if (!r.tap) return tests::runHost({"--port", port, "--record", path});
  Sim t({"--port", port, "--record", path}, {}, PINPAD_TAP_PATH);
  if (!t.device.empty()) {
    // Once the line is open the work has begun.
    tests::runHost({"--port", t.device});
    t.process->signal(SIGTERM);
  }
  t.process->finish(10000);
  return {t.process->exitCode(), t.process->out(), t.process->err()};
}

// What --record refuses, before the line is used: the file that was there
// stays as it was, and the message names the file and why.
TEST(RecordFile, WhatIsNoPlaceForARecordingIsRefused) {
  for (const Recorder &r : kRecorders) {
    Sim pad({"--keys", "1234", "--delay", "0"});
    ASSERT_FALSE(pad.device.empty());
    const std::string folder = tests::scratchFolder();
    const std::string other = folder + "/other";
    writeFile(other, kOther);
    const struct {
      const char *name;
      std::string path;
      std::string says;
    } cases[] = {
        {"a link to a file", folder + "/link", "it is a symbolic link, which is not followed"},
        {"a dangling link", folder + "/dangling", "it is a symbolic link, which is not followed"},
        {"a directory", folder + "/folder", "it is a directory"},
        {"a FIFO", folder + "/fifo", "it is no regular file"},
        {"a device", "/dev/full", "it is no regular file"},
    };
    ASSERT_EQ(symlink(other.c_str(), cases[0].path.c_str()), 0);
    ASSERT_EQ(symlink((folder + "/missing").c_str(), cases[1].path.c_str()), 0);
    ASSERT_EQ(mkdir(cases[2].path.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(cases[3].path.c_str(), 0644), 0);
    for (const auto &c : cases) {
      const tests::Finished run = record(r, pad.device, c.path);
      EXPECT_EQ(run.status, 1) << r.name << ", " << c.name << "\n" << run.err;
      EXPECT_NE(run.err.find(std::string(r.name) + ": cannot write " + c.path + ": " + c.says),
                std::string::npos)
          << r.name << ", " << c.name << "\n"
          << run.err;
      EXPECT_EQ(run.out, "") << r.name << ", " << c.name;
    }
    EXPECT_EQ(readFile(other), kOther) << r.name;
    struct stat st;
    EXPECT_NE(lstat((folder + "/missing").c_str(), &st), 0) << r.name;
  }
}

// A recorder that fails before the line is open leaves an existing file as
// it was, and takes away a file it made itself; one whose work began
// replaces the file.
TEST(RecordFile, AFileIsReplacedOnlyOnceTheWorkHasStarted) {
  for (const Recorder &r : kRecorders) {
    const std::string folder = tests::scratchFolder();
    const std::string kept = folder + "/kept.scn", made = folder + "/made.scn";
    // Longer than the recording that replaces it: none of it may be left.
    std::string other;
    for (int i = 0; i < 500; ++i) other += kOther;
    writeFile(kept, other);
    for (const std::string &path : {kept, made}) {
      const tests::Finished run = record(r, folder + "/no-such-line", path);
      EXPECT_EQ(run.status, 1) << r.name << "\n" << run.err;
      EXPECT_NE(run.err.find("cannot open " + folder + "/no-such-line"), std::string::npos)
          << run.err;
    }
    EXPECT_EQ(readFile(kept), other) << r.name;
    struct stat st;
    EXPECT_NE(stat(made.c_str(), &st), 0) << r.name << " left the file it made";

    Sim pad({"--keys", "1234", "--delay", "0"});
    ASSERT_FALSE(pad.device.empty());
    const tests::Finished run = record(r, pad.device, kept);
    EXPECT_EQ(run.status, r.tap ? -1 : 0) << r.name << "\n" << run.err;
    const std::string text = readFile(kept);
    EXPECT_EQ(text.rfind("pinpad-scenario 1\n", 0), 0u) << r.name << "\n" << text;
    EXPECT_EQ(text.find("another user"), std::string::npos) << r.name;
    EXPECT_NE(text.find("expect entry"), std::string::npos) << r.name << "\n" << text;
  }
}

// Two recorders on one file: the second is refused while the first holds
// it, and the first's recording is whole.
TEST(RecordFile, ASecondRecorderIsRefused) {
  const std::string path = tests::scratchFolder() + "/one.scn";
  Sim pad({"--keys", "1234", "--delay", "0"});
  ASSERT_FALSE(pad.device.empty());
  Sim first({"--port", pad.device, "--record", path}, {}, PINPAD_TAP_PATH);
  ASSERT_FALSE(first.device.empty()) << first.process->err();
  for (const Recorder &r : kRecorders) {
    Sim other({"--keys", "1234", "--delay", "0"});
    const tests::Finished second = record(r, other.device, path);
    EXPECT_EQ(second.status, 1) << r.name << "\n" << second.err;
    EXPECT_NE(second.err.find("cannot write " + path + ": another recording is writing it"),
              std::string::npos)
        << second.err;
  }
  EXPECT_EQ(tests::runHost({"--port", first.device}).status, 0);
  first.process->signal(SIGTERM);
  ASSERT_TRUE(first.process->finish(10000));
  const std::string text = readFile(path);
  EXPECT_NE(text.find("# recorded by pinpad-tap"), std::string::npos) << text;
  EXPECT_NE(text.find("expect entry"), std::string::npos) << text;
}

// A tool that holds keys (the simulator its --keys, the host and the tap a
// PIN as it passes) and crashes writes no core file, where the system
// would write one for any other program.
TEST(CoreFiles, AToolThatHoldsKeysWritesNone) {
  if (tests::emulated()) GTEST_SKIP() << "the emulator writes core files of its own";
  const auto coresIn = [](const std::string &folder) {
    int cores = 0;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
      cores += entry.path().filename().string().rfind("core", 0) == 0;
    }
    return cores;
  };
  {
    const std::string folder = tests::scratchFolder();
    Launch control;
    control.args = {"/bin/sleep", "30"};
    control.cwd = folder;
    control.coreFiles = true;
    tests::Process p(control);
    usleep(100'000);
    p.signal(SIGSEGV);
    ASSERT_TRUE(p.finish(10000));
    if (coresIn(folder) == 0) GTEST_SKIP() << "this system writes no core files here";
  }
  Sim silent({"--silent"});
  ASSERT_FALSE(silent.device.empty());
  const struct {
    const char *name;
    std::vector<std::string> args;
  } tools[] = {
      {"pinpad-sim", {PINPAD_SIM_PATH, "--keys", "1234"}},
      {"pinpad-host", {PINPAD_HOST_PATH, "--port", silent.device}},
      {"pinpad-tap", {PINPAD_TAP_PATH, "--port", silent.device}},
  };
  for (const auto &tool : tools) {
    const std::string folder = tests::scratchFolder();
    Launch launch;
    launch.args = tool.args;
    launch.cwd = folder;
    launch.coreFiles = true;
    tests::Process p(launch);
    usleep(300'000);
    p.signal(SIGSEGV);
    ASSERT_TRUE(p.finish(10000));
    EXPECT_EQ(p.signalled(), SIGSEGV) << tool.name << "\n" << p.err();
    EXPECT_EQ(coresIn(folder), 0) << tool.name;
  }
}

// The simulator removes its link when it ends only while the link is still
// its own: one that another program put there since is left alone.
TEST(SimLink, AnotherProgramsLinkIsLeftAlone) {
  const std::string folder = tests::scratchFolder();
  const std::string link = folder + "/pad";
  Sim sim({"--keys", "1234", "--link", link});
  ASSERT_FALSE(sim.device.empty()) << sim.process->err();
  ASSERT_EQ(unlink(link.c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
  sim.process->signal(SIGTERM);
  ASSERT_TRUE(sim.process->finish(10000));
  EXPECT_EQ(sim.process->exitCode(), 0);
  char target[64] = {};
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << "the other link was removed";
  EXPECT_STREQ(target, "/dev/null");
}

// A key text wipes every buffer that held the key, however short it is:
// the one it keeps (to its whole capacity, a small-string buffer inside the
// object too) when it is cleared or moved from, and the one it leaves when
// it grows.
TEST(Secrets, AKeyTextLeavesNoKeyBehind) {
  // Letters in an order no pointer or count spells: three of them in a row
  // are a key left behind.
  const auto keyOf = [](size_t length) {
    std::string key(length, '\0');
    for (size_t i = 0; i < length; ++i) key[i] = static_cast<char>('A' + i % 23);
    return key;
  };
  const auto runIn = [](const void *object, size_t size, const std::string &key) {
    const std::string bytes(static_cast<const char *>(object), size);
    for (size_t i = 0; i + 3 <= key.size(); ++i) {
      if (bytes.find(key.substr(i, 3)) != std::string::npos) return true;
    }
    return false;
  };
  // What it keeps, wiped to its capacity, and none of the key in the object.
  const auto wiped = [&](const pinpad::SecretText &text, const std::string &key) {
    const std::string &kept = text.view();
    for (size_t i = 0; i < kept.capacity(); ++i) {
      if (kept.data()[i] != '\0') return false;
    }
    return !runIn(&text, sizeof text, key);
  };
  const auto secret = [](const std::string &bytes) {
    pinpad::SecretText text;
    text.assign(bytes.data(), bytes.size());
    return text;
  };
  for (size_t length : {1, 2, 3, 7, 14, 15, 16, 17, 40, 300}) {
    const std::string key = keyOf(length);
    {
      pinpad::SecretText text = secret(key);
      text.clear();
      EXPECT_TRUE(wiped(text, key)) << "cleared, " << length;
    }
    {
      pinpad::SecretText from = secret(key);
      pinpad::SecretText to(std::move(from));
      EXPECT_TRUE(wiped(from, key)) << "moved from, " << length;
      EXPECT_EQ(to.view(), key);
    }
    {
      // Into a text that held a longer key: neither is left in the one
      // moved from, nor the longer one's end in the one moved to.
      const std::string longer = keyOf(length + 20).substr(20);
      pinpad::SecretText from = secret(key);
      pinpad::SecretText to = secret(std::string(40, 'z') + longer);
      to = std::move(from);
      EXPECT_TRUE(wiped(from, key)) << "moved from by assignment, " << length;
      EXPECT_EQ(to.view(), key);
      const std::string &kept = to.view();
      EXPECT_EQ(std::string(kept.data(), kept.capacity()).find('z'), std::string::npos)
          << length;
    }
    {
      // Grown a byte at a time past its small-string buffer: the object
      // itself keeps no byte of it.
      pinpad::SecretText text;
      for (char c : key) text.append(c);
      EXPECT_EQ(text.view(), key);
      if (text.view().data() != reinterpret_cast<const char *>(&text) &&
          (text.view().data() < reinterpret_cast<const char *>(&text) ||
           text.view().data() >= reinterpret_cast<const char *>(&text + 1))) {
        EXPECT_FALSE(runIn(&text, sizeof text, key)) << "grown, " << length;
      }
      pinpad::SecretText more;
      more.append(text);
      text.clear();
      EXPECT_TRUE(wiped(text, key)) << "appended, then cleared, " << length;
      EXPECT_EQ(more.view(), key);
    }
  }
}

// Every recording a recorder writes is one the reader takes, however heavy
// the traffic: the pad's replies and the file are bounded, and what was
// left out is counted in comments, to the byte and to the command.
TEST(Recordings, HeavyTrafficStillMakesAScenario) {
  const std::string folder = tests::scratchFolder();
  const std::string reply = "\x02" "1234" "\x03";
  const struct {
    const char *name;
    size_t padBytes;      // a pad's flood of this many bytes, in bursts of `burst`
    size_t burst;
    size_t exchanges;     // then entries and their replies
    size_t strayEach;     // bytes of the host that are no command, before each entry
    bool hangUp;
    std::vector<std::string> says;  // in the file
  } cases[] = {
      {"a flood of the pad", 50u << 20, 4096, 0, 0, true,
       {"# the pad sent " + std::to_string((50u << 20) - 4096) +
            " bytes more here, not recorded: a recording holds 4096 bytes of a reply\n",
        "\nhangup\n"}},
      {"a reply just within a reply's size", 4096, 4096, 0, 0, false, {"send after 0 "}},
      // The burst that passes the size is cut, and what is left out is said
      // after what is kept of it.
      {"a reply cut within a burst", 10000, 3000, 0, 0, true,
       {" 0xF1\n# the pad sent 5904 bytes more here", "bytes of a reply\nsilent "}},
      {"many commands", 0, 0, 200000, 0, true,
       {"# the recording is full: what passed after this is counted, not recorded\n",
        "; then the pad's line hung up\n"}},
      {"many commands, and bytes that are none", 0, 0, 120000, 3, false,
       {"# the host sent 3 bytes that are no command\nexpect entry\n",
        "# the recording is full"}},
  };
  for (const auto &c : cases) {
    const std::string path = folder + "/heavy.scn";
    size_t padSent = 0, commandsSent = 0;
    {
      pinpad::scenario::Recorder recorder;
      const pinpad::Status claimed = recorder.claim(path);
      ASSERT_TRUE(claimed) << claimed.why();
      recorder.begin("a test");
      int64_t ms = 0;
      std::vector<uint8_t> burst(std::max<size_t>(c.burst, 1));
      for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<uint8_t>(i * 7);
      for (size_t sent = 0; sent < c.padBytes; sent += burst.size()) {
        recorder.fromPad(ms++, burst.data(), std::min(burst.size(), c.padBytes - sent));
        padSent += std::min(burst.size(), c.padBytes - sent);
      }
      const std::string stray(c.strayEach, '7');
      for (size_t i = 0; i < c.exchanges; ++i) {
        const std::string host = stray + "\x1b\x49";
        recorder.fromHost(ms++, reinterpret_cast<const uint8_t *>(host.data()), host.size());
        recorder.fromPad(ms++, reinterpret_cast<const uint8_t *>(reply.data()), reply.size());
        ++commandsSent;
        padSent += reply.size();
      }
      if (c.hangUp) recorder.hungUp(ms + 5);
      const pinpad::Status closed = recorder.close();
      ASSERT_TRUE(closed) << c.name << ": " << closed.why();
    }
    const std::string text = readFile(path);
    EXPECT_LE(text.size(), size_t{4} << 20) << c.name;
    pinpad::scenario::Scenario played;
    const pinpad::Status loaded = pinpad::scenario::load(path, played);
    EXPECT_TRUE(loaded) << c.name << ": " << loaded.why();
    for (const std::string &said : c.says) {
      EXPECT_NE(text.find(said), std::string::npos) << c.name << ": " << said << "\n"
                                                    << text.substr(text.size() - 600);
    }
    // What is recorded and what is said to be left out add up to what came.
    size_t recordedCommands = 0, recordedPad = 0;
    for (const pinpad::scenario::Step &step : played.steps) {
      if (std::holds_alternative<pinpad::scenario::Expect>(step.what)) ++recordedCommands;
      if (const auto *send = std::get_if<pinpad::scenario::Send>(&step.what)) {
        for (const pinpad::scenario::Item &item : send->items) recordedPad += item.count;
      }
    }
    size_t leftCommands = 0, leftPad = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      unsigned long long n = 0, m = 0;
      if (std::sscanf(line.c_str(), "# the pad sent %llu", &n) == 1) leftPad += n;
      if (std::sscanf(line.c_str(), "# left out, the recording being full: %llu command%*s of "
                                    "the host, %llu",
                      &n, &m) == 2) {
        leftCommands += n;
        leftPad += m;
      }
    }
    EXPECT_EQ(recordedCommands + leftCommands, commandsSent) << c.name;
    EXPECT_EQ(recordedPad + leftPad, padSent) << c.name;
    // Once full, nothing but comments: not even the hang-up is a step.
    const size_t full = text.find("# the recording is full");
    if (full != std::string::npos) {
      std::istringstream rest(text.substr(full));
      for (std::string line; std::getline(rest, line);) EXPECT_EQ(line[0], '#') << c.name << line;
    }
    // Each reply is bounded on its own: short replies of many exchanges
    // are written whole.
    EXPECT_EQ(text.find(" more here, not recorded") != std::string::npos, c.padBytes > 4096)
        << c.name;
    EXPECT_EQ(text.find("7777"), std::string::npos) << c.name;
    EXPECT_EQ(text.find("1234"), std::string::npos) << c.name;
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.size() > 7 && text.compare(text.size() - 7, 7, "hangup\n") == 0,
              c.hangUp && c.exchanges == 0)
        << c.name;
  }
}

}  // namespace
