// SPDX-License-Identifier: MIT
// The keyboard's decoder (tools/pad/keyboard.cpp): what a terminal sends
// for a key, taken as a pad key or as none. The typed pads on a real
// terminal are e2e/keyboard_test.cpp's.
#include <gtest/gtest.h>

#include <string>

#include "keyboard.h"

namespace {

TEST(KeyDecoder, ASequenceIsOneKeyOrNone) {
  struct Case {
    std::string typed;
    std::string keys;  // pad keys that come out
  } cases[] = {
      {"12\r", "12\r"},
      {"1\x7f", "1\b"},
      {"\x1b[3~", "\b"},             // Delete
      {"\x1b[A\x1b[1;5D", ""},       // arrows, with a modifier
      {"\x1bOH\x1bOP", ""},          // Home, F1
      {"\x1b[15~\x1b[24~", ""},      // F5, F12
      {"\x1b[200~9\x1b[201~", "9"},  // a bracketed paste's digit is a key
      {"\x1bx5", "5"},               // Alt-x, then a key
      {"\x1b\x1b[B7", "7"},
      {"a-#*", "a#*"},
  };
  for (const Case &c : cases) {
    pinpad::KeyDecoder decoder;
    std::string keys;
    for (unsigned char typed : c.typed) {
      const int key = decoder.feed(typed);
      if (key != pinpad::KeyDecoder::kNone) keys += static_cast<char>(key);
    }
    EXPECT_EQ(keys, c.keys) << ::testing::PrintToString(c.typed);
    EXPECT_FALSE(decoder.inSequence());
  }
  pinpad::KeyDecoder decoder;
  decoder.feed(0x1B);
  decoder.quiet();  // the Escape key alone
  EXPECT_EQ(decoder.feed('4'), '4');
}

}  // namespace
