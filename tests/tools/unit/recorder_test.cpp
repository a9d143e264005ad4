// SPDX-License-Identifier: MIT
// The recorder (tools/scenario/recorder.cpp): what passed on a line written
// as a scenario the reader takes again, whatever came.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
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

std::string recorded(const std::function<void(pinpad::scenario::Recorder &)> &steps) {
  const std::string path = tests::scratchFolder() + "/r.scn";
  std::string error;
  {
    pinpad::scenario::Recorder recorder;
    EXPECT_TRUE(recorder.claim(path, error)) << error;
    recorder.begin("a test");
    steps(recorder);
    EXPECT_TRUE(recorder.close(error)) << error;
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
  std::string error;
  EXPECT_TRUE(pinpad::scenario::parse(text, scenario, error)) << error;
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
  std::string error;
  ASSERT_TRUE(pinpad::scenario::parse(text, scenario, error)) << error;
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
  std::string error;
  EXPECT_TRUE(pinpad::scenario::parse(text, scenario, error)) << error;
}

std::string recorderFailure;
void onRecorderFailure(const std::string &why) { recorderFailure = why; }

// A file that takes the recording slower than it comes: the spool fills,
// the recording stops and says so at once, and its end says so again.
TEST(Recorder, ASpoolThatCannotKeepUpEndsTheRecording) {
  const std::string path = tests::scratchFolder() + "/slow.scn";
  std::atomic<bool> release{false};
  pinpad::scenario::Recorder recorder;
  std::string error;
  ASSERT_TRUE(recorder.claim(path, error)) << error;
  {
    pinpad::Spool spool(
        [&](const std::string &text, std::string &why) {
          while (!release) usleep(1000);
          return recorder.writeNow(text, why);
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
    EXPECT_FALSE(recorder.close(error));
    EXPECT_EQ(error, recorderFailure);
  }
}

}  // namespace
