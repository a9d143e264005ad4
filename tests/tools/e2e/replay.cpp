// SPDX-License-Identifier: MIT
#include "replay.h"

#include <gtest/gtest.h>

#include "support/process.h"

namespace tests {

namespace {

void expectSameBytesInTime(const std::vector<LineClient::Byte> &played,
                           const std::vector<LineClient::Byte> &recorded, long slackMs) {
  ASSERT_EQ(played.size(), recorded.size());
  for (size_t i = 0; i < played.size(); ++i) {
    EXPECT_EQ(played[i].value, recorded[i].value) << "byte " << i;
    if (slackMs >= 0) {
      // A start the machine made late moves every byte alike: the first
      // is held more loosely, each after it by its distance from the first.
      if (i == 0) {
        EXPECT_NEAR(played[0].ms, recorded[0].ms, 100) << "byte 0";
      } else {
        EXPECT_NEAR(played[i].ms - played[0].ms, recorded[i].ms - recorded[0].ms, slackMs)
            << "byte " << i;
      }
    } else {
      EXPECT_LT(played[i].ms, 100) << "byte " << i << " with --speed 0";
    }
  }
}

}  // namespace

std::vector<LineClient::Byte> oneEntry(const std::string &device, size_t count) {
  LineClient client(device);
  if (!client.ok()) return {};
  const long sent = client.msSinceStart();
  client.send("\x1b\x49");
  std::vector<LineClient::Byte> bytes = client.read(count, 5000);
  for (LineClient::Byte &b : bytes) b.ms -= sent;
  return bytes;
}

void playsAsRecorded(const std::string &record, const std::vector<LineClient::Byte> &first) {
  const std::string text = readFile(record);
  EXPECT_EQ(text.find("12345"), std::string::npos) << text;
  for (const char *speed : {"1", "0"}) {
    Sim play({"--play", record, "--keys", "12345", "--speed", speed});
    ASSERT_FALSE(play.device.empty()) << play.process->err() << text;
    // Under an emulator the first exchange through a tap just started pays
    // for translating its code, some 20 ms: a slack of the emulator's own.
    const long slack = tests::emulated() ? 60 : 40;
    expectSameBytesInTime(oneEntry(play.device, 7), first, speed[0] == '1' ? slack : -1);
    ASSERT_TRUE(play.process->finish(5000));
    EXPECT_EQ(play.process->exitCode(), 0) << play.process->err() << text;
  }
}

}  // namespace tests
