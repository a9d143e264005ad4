// SPDX-License-Identifier: MIT
// The recorder (tools/scenario/recorder.cpp): what passed on a line written
// as a scenario the reader takes again, whatever came.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "recorder.h"
#include "scenario.h"
#include "spool.h"
#include "support/tools.h"

namespace {

using tests::readFile;

std::string recorded(const std::function<void(pinpad::scenario::Recorder &)> &steps) {
  const std::string path = tests::scratchFolder() + "/r.scn";
  {
    pinpad::scenario::Recorder recorder;
    const pinpad::Status claimed = recorder.claim(path);
    EXPECT_TRUE(claimed) << claimed.why();
    recorder.begin("a test");
    steps(recorder);
    const pinpad::Status closed = recorder.close();
    EXPECT_TRUE(closed) << closed.why();
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const uint8_t kEntry[] = {0x1B, 0x49};

// A recording says what passed, by name, with the waits it took; the host
// waited longer than an expect's default, so the replay waits longer too.
TEST(Recorder, WritesStepsAPlayerTakes) {
  const uint8_t reply[] = {0x02, '1', '2', '3', '4', 0x03, 0xFF};
  const std::string text = recorded([&](pinpad::scenario::Recorder &r) {
    r.fromHost(1000, kEntry, 1);
    r.fromHost(1000, kEntry + 1, 1);
    r.fromPad(1200, reply, sizeof reply);
    r.fromHost(66200, kEntry, sizeof kEntry);
    r.fromPad(66300, reply, 6);
    r.hungUp(66800);
  });
  EXPECT_EQ(text,
            "pinpad-scenario 1\n# recorded by a test; keys are placeholders\n"
            "expect entry\nsend after 200 STX key*4 ETX 0xFF\n"
            "expect entry within 125000\nsend after 100 STX key*4 ETX\n"
            "silent 500\nhangup\n");
  pinpad::scenario::Scenario scenario;
  const pinpad::Status parsed = pinpad::scenario::parse(text, scenario);
  EXPECT_TRUE(parsed) << parsed.why();
  EXPECT_EQ(scenario.keysPerSession, 4u);
}

// A burst longer than a line may hold goes on further send lines, at once,
// each within the reader's limits, and plays as one (as much of it as a
// recording holds of a reply: kMostReplyBytes).
TEST(Recorder, ALongBurstIsSplitIntoLinesThatRead) {
  std::vector<uint8_t> burst = {0x02};
  for (size_t i = 0; i < pinpad::scenario::kMostReplyBytes - 2; ++i) {
    burst.push_back(i % 2 ? '5' : 0x80);
  }
  burst.push_back(0x03);
  const std::string text = recorded(
      [&](pinpad::scenario::Recorder &r) { r.fromPad(0, burst.data(), burst.size()); });
  pinpad::scenario::Scenario scenario;
  const pinpad::Status parsed = pinpad::scenario::parse(text, scenario);
  ASSERT_TRUE(parsed) << parsed.why();
  size_t bytes = 0;
  pinpad::scenario::Cursor cursor(scenario);
  for (const pinpad::scenario::Step *s = cursor.next(); s != nullptr; s = cursor.next()) {
    const auto &send = std::get<pinpad::scenario::Send>(s->what);
    if (s != &scenario.steps.front()) EXPECT_EQ(send.afterMs, 0);
    for (const auto &item : send.items) bytes += item.count;
  }
  EXPECT_EQ(bytes, burst.size());
  EXPECT_GT(scenario.steps.size(), 10u);
  EXPECT_EQ(scenario.keysPerSession, 2047u);
}

// A run of keys longer than a step takes is written as several, each a
// count the reader takes.
TEST(Recorder, ALongRunOfKeysIsWrittenAsCountsTheReaderTakes) {
  const std::vector<uint8_t> keys(300, '5');
  const std::string text =
      recorded([&](pinpad::scenario::Recorder &r) { r.fromPad(0, keys.data(), keys.size()); });
  EXPECT_NE(text.find("send after 0 key*256 key*44\n"), std::string::npos) << text;
  pinpad::scenario::Scenario scenario;
  const pinpad::Status parsed = pinpad::scenario::parse(text, scenario);
  EXPECT_TRUE(parsed) << parsed.why();
}

std::string recorderFailure;
void onRecorderFailure(const std::string &why) { recorderFailure = why; }

// A file that takes the recording slower than it comes: the spool fills,
// the recording stops and says so at once, and its end says so again.
TEST(Recorder, ASpoolThatCannotKeepUpEndsTheRecording) {
  const std::string path = tests::scratchFolder() + "/slow.scn";
  std::atomic<bool> release{false};
  pinpad::scenario::Recorder recorder;
  const pinpad::Status claimed = recorder.claim(path);
  ASSERT_TRUE(claimed) << claimed.why();
  {
    pinpad::Spool spool(
        [&](const std::string &text) {
          while (!release) usleep(1000);
          return recorder.writeNow(text);
        },
        nullptr, 200);
    recorderFailure.clear();
    recorder.begin("a test", &spool, onRecorderFailure);
    const uint8_t reply[] = {0x02, '1', '2', 0x03};
    for (int i = 0; i < 50 && recorderFailure.empty(); ++i) recorder.fromPad(i, reply, 4);
    EXPECT_NE(recorderFailure.find("cannot write " + path + ": it takes the recording slower"),
              std::string::npos)
        << recorderFailure;
    release = true;
    const pinpad::Status closed = recorder.close();
    EXPECT_FALSE(closed);
    EXPECT_EQ(closed.why(), recorderFailure);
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
