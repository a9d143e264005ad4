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
    const pinpad::Status read = pinpad::parseKeyText(secret(c.text), bytes);
    EXPECT_TRUE(read) << c.text << read.why();
    EXPECT_EQ(bytes.view(), c.bytes) << c.text;
  }
  for (const char *bad : {"12\\", "12\\x", "12\\xg", "12\\q"}) {
    pinpad::SecretText bytes;
    const pinpad::Status read = pinpad::parseKeyText(secret(bad), bytes);
    const std::string &error = read.why();
    EXPECT_FALSE(read) << bad;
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

}  // namespace
