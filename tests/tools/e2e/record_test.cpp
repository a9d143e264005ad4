// SPDX-License-Identifier: MIT
// --record, by pinpad-host and by pinpad-tap: the file named is taken as a
// careful tool takes one (no link followed, regular files only, one
// recorder at a time, replaced only once the work has started), and what
// pinpad-host records plays again by pinpad-sim --play. All through the
// command lines, as separate programs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "replay.h"
#include "support/process.h"
#include "support/tools.h"

namespace {

using tests::LineClient;
using tests::oneEntry;
using tests::playsAsRecorded;
using tests::readFile;
using tests::runHost;
using tests::Sim;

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

// A recording pinpad-host makes of its own exchange plays as a tap's does
// (Tap.ARecordingPlaysAsItWasRecorded).
TEST(HostRecord, ARecordingPlaysAsItWasRecorded) {
  tests::untilOnTime([] {
    const std::string record = tests::scratchFolder() + "/host.scn";
    Sim pad({"--keys", "12345", "--delay", "150", "--gap", "40"});
    ASSERT_FALSE(pad.device.empty());
    const std::vector<LineClient::Byte> direct = oneEntry(pad.device, 7);
    ASSERT_EQ(direct.size(), 7u);
    const tests::Finished host = runHost({"--port", pad.device, "--record", record});
    EXPECT_EQ(host.status, 0) << host.err;
    playsAsRecorded(record, direct);
  });
}

// A key-by-key session pinpad-host recorded plays back to the same host
// as it went, its keys filled from --keys.
TEST(HostRecord, AKeySessionPlaysBack) {
  const std::string record = tests::scratchFolder() + "/keys.scn";
  Sim pad({"--keys", "123", "--delay", "50", "--gap", "30"});
  ASSERT_FALSE(pad.device.empty());
  const tests::Finished first = runHost({"--port", pad.device, "keys", "--open", "2", "--record",
                                         record});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string text = readFile(record);
  EXPECT_NE(text.find("expect open2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("expect close\n"), std::string::npos) << text;
  Sim play({"--play", record, "--keys", "987"});
  ASSERT_FALSE(play.device.empty()) << play.process->err() << text;
  const tests::Finished again = runHost({"--port", play.device, "keys", "--open", "2"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, first.out);
  ASSERT_TRUE(play.process->finish(5000));
  EXPECT_EQ(play.process->exitCode(), 0) << play.process->err() << text;
}

}  // namespace
