// SPDX-License-Identifier: MIT
// The tools' pieces that decide what is shown and what a key is.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "key_text.h"
#include "keyboard.h"
#include "trace.h"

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
  // An \x escape takes one or two hex digits and no more: \x7 is the byte 0x07, while \x414 is
  // 0x41, "A", followed by a plain 4. The expected bytes of the second case are split into two
  // literals because C++ itself would read 1234 as further digits of \x02.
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
  // Each of these breaks at the backslash, the third character counting from 1, and that is the
  // place reported even where a later character is the wrong one. The message must not quote the
  // 12 before it, which may be part of a key, and no bytes are handed out.
  for (const char *bad : {"12\\", "12\\x", "12\\xg", "12\\q"}) {
    pinpad::SecretText bytes;
    std::string error;
    EXPECT_FALSE(pinpad::parseKeyText(secret(bad), bytes, error)) << bad;
    EXPECT_NE(error.find("at character 3"), std::string::npos) << error;
    EXPECT_EQ(error.find("12"), std::string::npos) << error;
    EXPECT_TRUE(bytes.empty());
  }
}

TEST(KeyText, OnlyProtocolBytesHaveNames) {
  const std::pair<unsigned char, const char *> named[] = {
      {0x02, "STX"}, {0x03, "ETX"}, {0x08, "BS"},    {0x0A, "LF"},
      {0x0D, "CR"},  {0x1B, "ESC"}, {0x2C, "comma"}, {0x5E, "caret"}};
  for (const auto &n : named) EXPECT_STREQ(pinpad::byteName(n.first), n.second);
  // The int counter lets the loop end after 255; an unsigned char would wrap to 0.
  for (int byte = 0; byte < 256; ++byte) {
    bool isNamed = false;
    for (const auto &n : named) isNamed = isNamed || n.first == byte;
    if (!isNamed) EXPECT_STREQ(pinpad::byteName(static_cast<unsigned char>(byte)), "*") << byte;
  }
}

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
    // Bytes go in one at a time, as a terminal delivers them, and a byte inside a sequence yields
    // kNone. A new decoder for each case keeps an unfinished sequence from reaching the next one.
    for (unsigned char typed : c.typed) {
      const int key = decoder.feed(typed);
      if (key != pinpad::KeyDecoder::kNone) keys += static_cast<char>(key);
    }
    EXPECT_EQ(keys, c.keys) << ::testing::PrintToString(c.typed);
    EXPECT_FALSE(decoder.inSequence());
  }
  pinpad::KeyDecoder decoder;
  decoder.feed(0x1B);
  // Without this call the 4 would count as the rest of an Alt sequence and be lost, as the x is in
  // the Alt-x case above.
  decoder.quiet();  // the Escape key alone
  EXPECT_EQ(decoder.feed('4'), '4');
}

// A port whose reads bring a byte only when the script says so.
struct ScriptedPort {
  std::vector<int> reads;  // -1: no byte; else the byte
  size_t next = 0;
};

int32_t scriptedRead(void *port, void *destination, int32_t, int32_t) {
  auto &p = *static_cast<ScriptedPort *>(port);
  // Once the script has run out, each further read is silent too.
  const int r = p.next < p.reads.size() ? p.reads[p.next++] : -1;
  if (r < 0) return -1;
  *static_cast<unsigned char *>(destination) = static_cast<unsigned char>(r);
  return 1;
}
int32_t scriptedOpen(void *, int32_t) { return 0; }
int32_t scriptedClose(void *) { return 0; }
int32_t scriptedWrite(void *, const void *, int32_t length) { return length; }
int32_t scriptedFlush(void *) { return 0; }

// What a TracedPort over `inner` writes while `calls` drive it, on a trace
// with the given clock (nullptr: the real one).
std::string traceOf(const PortOps &inner, void *port, int64_t (*clock)(),
                    const std::function<void(void *traced)> &calls) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return "";
  std::FILE *stream = fdopen(pipeFds[1], "w");
  {
    // The inner scope ends both objects before the stream is closed: a run of silent reads still
    // open at that point is written only then, and the stream must still take it.
    pinpad::Trace trace(stream, clock);
    pinpad::TracedPort traced(trace, inner, port);
    calls(traced.port());
  }
  // This flushes the text and closes the only write end, so the loop below meets end of file
  // instead of waiting. Nothing reads earlier, so a trace has to fit in the pipe's buffer.
  std::fclose(stream);
  std::string text;
  char chunk[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], chunk, sizeof chunk)) > 0)
    text.append(chunk, static_cast<size_t>(n));
  close(pipeFds[0]);
  return text;
}

TEST(TracedPort, FoldsSilentReadsAndMasksKeys) {
  const PortOps inner = {scriptedOpen, scriptedClose, scriptedRead, scriptedWrite, scriptedFlush};
  ScriptedPort script;
  script.reads.assign(5000, -1);
  script.reads.push_back('7');
  script.reads.push_back(0x0D);
  const std::string text = traceOf(inner, &script, nullptr, [](void *port) {
    unsigned char cell;
    const unsigned char entry[] = {0x1B, 0x49};
    pinpad::TracedPort::kOps.write(port, entry, 2);
    // 5000 silent reads, then the 7 and the CR.
    for (int i = 0; i < 5002; ++i) pinpad::TracedPort::kOps.read(port, &cell, 1, 5);
    pinpad::TracedPort::kOps.close(port);
  });
  EXPECT_NE(text.find("write(1B 49) = 2  entry command"), std::string::npos) << text;
  EXPECT_NE(text.find("read(5) = -1, no byte, x5000 in "), std::string::npos) << text;
  EXPECT_NE(text.find("read(5) -> *\n"), std::string::npos) << text;
  EXPECT_NE(text.find("read(5) -> CR\n"), std::string::npos) << text;
  // Five lines: the write, the folded silence, the masked key, the CR and the close.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
  EXPECT_EQ(text.find("37"), std::string::npos) << text;
}

// The trace's clock, moved by the reads as a real line's time-outs would.
int64_t gFakeMs = 0;
int64_t fakeClock() { return gFakeMs; }
int32_t silentRead(void *, void *, int32_t, int32_t timeout) {
  gFakeMs += timeout;
  return -1;
}

std::string traceOf(const std::vector<int32_t> &timeouts) {
  const PortOps inner = {scriptedOpen, scriptedClose, silentRead, scriptedWrite, scriptedFlush};
  // Each trace starts from zero, whatever an earlier test left on the clock.
  gFakeMs = 0;
  return traceOf(inner, nullptr, fakeClock, [&timeouts](void *port) {
    unsigned char cell;
    for (int32_t timeout : timeouts) pinpad::TracedPort::kOps.read(port, &cell, 1, timeout);
  });
}

TEST(TracedPort, ARunEndsWhenTheTimeoutChanges) {
  // Ten reads of 5 ms make 50 ms, so the second run starts at +0.050 and lasts 3 x 999 = 2997 ms.
  std::vector<int32_t> timeouts(10, 5);
  timeouts.insert(timeouts.end(), 3, 999);
  EXPECT_EQ(traceOf(timeouts),
            "+0.000  read(5) = -1, no byte, x10 in 50 ms\n"
            "+0.050  read(999) = -1, no byte, x3 in 2997 ms\n");
}

TEST(TracedPort, ALongSilenceIsALineEveryTenSeconds) {
  // 25 seconds of reads of 5 ms.
  const std::string text = traceOf(std::vector<int32_t>(5000, 5));
  // A run stays below ten seconds: 1999 reads make 9995 ms, and the read that would reach 10000
  // opens the next line. The last line holds the remaining 5000 - 2 x 1999 = 1002 reads, 5010 ms.
  EXPECT_EQ(text,
            "+0.000  read(5) = -1, no byte, x1999 in 9995 ms\n"
            "+9.995  read(5) = -1, no byte, x1999 in 9995 ms\n"
            "+19.990  read(5) = -1, no byte, x1002 in 5010 ms\n");
}

}  // namespace
