// SPDX-License-Identifier: MIT
// The key text (tools/protocol/key_text.cpp): the escapes a person writes
// keys with, the names of the protocol's bytes, and what a key text leaves
// behind.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "key_text.h"

namespace {

struct EscapeCase {
  const char *text;
  std::string bytes;
};

pinpad::SecretText secret(const std::string &text) {
  pinpad::SecretText s;
  s.assign(text.data(), text.size());
  return s;
}

TEST(KeyText, Escapes) {
  const EscapeCase cases[] = {
      {"1234", "1234"},
      {"\\x021234\\x03",
       "\x02"
       "1234\x03"},
      {"\\r\\n\\b\\t\\e\\\\", "\r\n\b\t\x1b\\"},
      {"\\x7", "\x07"},
      {"\\x414", "A4"},
      {"\\0", std::string(1, '\0')},
  };
  for (const EscapeCase &c : cases) {
    pinpad::SecretText bytes;
    std::string error;
    EXPECT_TRUE(pinpad::parseKeyText(secret(c.text), bytes, error)) << c.text << error;
    EXPECT_EQ(bytes.view(), c.bytes) << c.text;
  }
  for (const char *bad : {"12\\", "12\\x", "12\\xg", "12\\q"}) {
    pinpad::SecretText bytes;
    std::string error;
    EXPECT_FALSE(pinpad::parseKeyText(secret(bad), bytes, error)) << bad;
    EXPECT_NE(error.find("at character 3"), std::string::npos) << error;
    EXPECT_EQ(error.find("12"), std::string::npos) << error;
    EXPECT_TRUE(bytes.empty());
  }
}

// What a key text leaves behind when it is moved: no byte of the keys in
// the object moved from, whether it stood on the stack or on the heap, and
// whether the text was short (held in the object) or long.
TEST(KeyText, AMovedFromTextHoldsNoKey) {
  for (const std::string &keys : {std::string("4711"), std::string(100, '7') + "4711"}) {
    const auto holdsKeys = [&](const void *object, size_t size) {
      const std::string bytes(static_cast<const char *>(object), size);
      return bytes.find("4711") != std::string::npos;
    };
    pinpad::SecretText onStack = secret(keys);
    pinpad::SecretText taker(std::move(onStack));
    EXPECT_FALSE(holdsKeys(&onStack, sizeof onStack)) << keys.size();
    EXPECT_EQ(taker.view(), keys);
    auto *onHeap = new pinpad::SecretText(secret(keys));
    pinpad::SecretText other;
    other = std::move(*onHeap);
    EXPECT_FALSE(holdsKeys(onHeap, sizeof *onHeap)) << keys.size();
    EXPECT_EQ(other.view(), keys);
    delete onHeap;
  }
}

TEST(KeyText, OnlyProtocolBytesHaveNames) {
  const std::pair<unsigned char, const char *> named[] = {
      {0x02, "STX"}, {0x03, "ETX"}, {0x08, "BS"},    {0x0A, "LF"},
      {0x0D, "CR"},  {0x1B, "ESC"}, {0x2C, "comma"}, {0x5E, "caret"}};
  for (const auto &n : named) EXPECT_STREQ(pinpad::byteName(n.first), n.second);
  for (int byte = 0; byte < 256; ++byte) {
    bool isNamed = false;
    for (const auto &n : named) isNamed = isNamed || n.first == byte;
    if (!isNamed) EXPECT_STREQ(pinpad::byteName(static_cast<unsigned char>(byte)), "*") << byte;
  }
}

}  // namespace
