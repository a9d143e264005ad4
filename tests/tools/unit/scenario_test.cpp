// SPDX-License-Identifier: MIT
// The scenario reader (tools/scenario/scenario.cpp) in process: the keys a
// session takes, and the order repeats play in. What it refuses, with its
// messages, is checked through pinpad-sim --play (e2e/sim_play_test.cpp).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>

#include "scenario.h"

namespace {

// Keys counted as the player hands them out: from the first again with
// each entry or key-by-key session, repeats multiplied, never wrapped.
TEST(ScenarioReader, CountsTheKeysOfTheLongestSession) {
  const struct {
    const char *text;
    uint64_t keys;
  } cases[] = {
      {"send key*3\n", 3},
      {"expect entry\nsend key*4\nexpect entry\nsend key*2\n", 4},
      {"send key\nexpect open1\nsend key*2\nexpect close\nsend key*5\n", 7},
      {"repeat 3\nexpect entry\nsend key*4\nend\n", 4},
      {"repeat 3\nsend key\nexpect entry\nsend key*2\nend\n", 3},
      {"repeat 10\nsend key*2\nend\nexpect entry\nsend key\n", 20},
      {"repeat 1000\nrepeat 1000\nsend key*256\nend\nend\n", 256000000},
      {"expect 0x1B 0x49\nsend key\nexpect 0x1B 0x49\nsend key\n", 1},
  };
  for (const auto &c : cases) {
    pinpad::scenario::Scenario scenario;
    const pinpad::Status parsed =
        pinpad::scenario::parse(std::string("pinpad-scenario 1\n") + c.text, scenario);
    ASSERT_TRUE(parsed) << c.text << parsed.why();
    EXPECT_EQ(scenario.keysPerSession, c.keys) << c.text;
  }
}

// Repeats walked in play order, nested as written.
TEST(ScenarioReader, TheCursorWalksRepeatsInOrder) {
  pinpad::scenario::Scenario scenario;
  const pinpad::Status parsed = pinpad::scenario::parse(
      "pinpad-scenario 1\nsilent 1\nrepeat 2\nsilent 2\nrepeat 3\nsilent 3\nend\nsilent 4\nend\n"
      "silent 5\n",
      scenario);
  ASSERT_TRUE(parsed) << parsed.why();
  std::string order;
  pinpad::scenario::Cursor cursor(scenario);
  for (const pinpad::scenario::Step *s = cursor.next(); s != nullptr; s = cursor.next()) {
    order += std::to_string(std::get<pinpad::scenario::Silent>(s->what).ms);
  }
  EXPECT_EQ(order, "12333423334" "5");
}

}  // namespace
