// SPDX-License-Identifier: MIT
// The tools' pieces that decide what is shown and what a key is.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "key_text.h"
#include "recorder.h"
#include "scenario.h"
#include "spool.h"
#include "support/tools.h"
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

// A port whose reads bring a byte only when the script says so.
struct ScriptedPort {
  std::vector<int> reads;  // -1: no byte; else the byte
  size_t next = 0;
};

int32_t scriptedRead(void *port, void *destination, int32_t, int32_t) {
  auto &p = *static_cast<ScriptedPort *>(port);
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
    pinpad::Trace trace(stream, clock);
    pinpad::TracedPort traced(trace, inner, port);
    calls(traced.port());
  }
  std::fclose(stream);
  std::string text;
  char chunk[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], chunk, sizeof chunk)) > 0)
    text.append(chunk, static_cast<size_t>(n));
  close(pipeFds[0]);
  return text;
}

// A spool writes what waits before it lets its thread go, however slow the
// writer, within the time it is given; a writer that fails is said once,
// and nothing is taken after.
TEST(Spool, WritesOutWhatWaitsAndSaysAFailureOnce) {
  std::atomic<int> failures{0};
  std::string written;
  {
    pinpad::Spool spool(
        [&](const std::string &text, std::string &why) {
          usleep(30'000);
          if (text == "fails\n") {
            why = "a reason";
            return false;
          }
          written += text;
          return true;
        },
        [&](const std::string &why) {
          EXPECT_EQ(why, "a reason");
          ++failures;
        },
        1 << 10);
    for (const char *line : {"one\n", "two\n", "three\n"}) EXPECT_TRUE(spool.put(line));
    spool.finish(2000);
    EXPECT_EQ(written, "one\ntwo\nthree\n");
  }
  pinpad::Spool failing([](const std::string &, std::string &why) {
    why = "a reason";
    return false;
  }, [&](const std::string &) { ++failures; }, 1 << 10);
  EXPECT_TRUE(failing.put("fails\n"));
  for (int i = 0; i < 100 && !failing.failed(); ++i) usleep(10'000);
  EXPECT_TRUE(failing.failed());
  EXPECT_EQ(failing.why(), "a reason");
  EXPECT_FALSE(failing.put("more\n"));
  failing.finish(1000);
  EXPECT_EQ(failures, 1);
}

// A trace whose reader is stuck: lines wait up to the spool's bound, the
// rest are dropped and counted, and the count is a line of its own once the
// reader reads again.
TEST(Trace, LinesAStuckReaderCannotTakeAreCounted) {
  std::atomic<bool> release{false};
  std::string written;
  {
    pinpad::Spool spool(
        [&](const std::string &text, std::string &) {
          while (!release) usleep(1000);
          written += text;
          return true;
        },
        nullptr, 300);
    pinpad::Trace trace(&spool);
    for (int i = 0; i < 100; ++i) trace.line("line " + std::to_string(i));
    release = true;
    usleep(50'000);
    trace.line("after");
    spool.finish(2000);
  }
  const long lines = std::count(written.begin(), written.end(), '\n');
  EXPECT_LT(lines, 50) << written;
  EXPECT_NE(written.find(" trace lines dropped: the trace is read slower than it comes\n"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find("  after\n"), std::string::npos) << written;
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
    for (int i = 0; i < 5002; ++i) pinpad::TracedPort::kOps.read(port, &cell, 1, 5);
    pinpad::TracedPort::kOps.close(port);
  });
  EXPECT_NE(text.find("write(1B 49) = 2  entry command"), std::string::npos) << text;
  EXPECT_NE(text.find("read(5) = -1, no byte, x5000 in "), std::string::npos) << text;
  EXPECT_NE(text.find("read(5) -> *\n"), std::string::npos) << text;
  EXPECT_NE(text.find("read(5) -> CR\n"), std::string::npos) << text;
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
  gFakeMs = 0;
  return traceOf(inner, nullptr, fakeClock, [&timeouts](void *port) {
    unsigned char cell;
    for (int32_t timeout : timeouts) pinpad::TracedPort::kOps.read(port, &cell, 1, timeout);
  });
}

TEST(TracedPort, ARunEndsWhenTheTimeoutChanges) {
  std::vector<int32_t> timeouts(10, 5);
  timeouts.insert(timeouts.end(), 3, 999);
  EXPECT_EQ(traceOf(timeouts),
            "+0.000  read(5) = -1, no byte, x10 in 50 ms\n"
            "+0.050  read(999) = -1, no byte, x3 in 2997 ms\n");
}

TEST(TracedPort, ALongSilenceIsALineEveryTenSeconds) {
  // 25 seconds of reads of 5 ms.
  const std::string text = traceOf(std::vector<int32_t>(5000, 5));
  EXPECT_EQ(text,
            "+0.000  read(5) = -1, no byte, x1999 in 9995 ms\n"
            "+9.995  read(5) = -1, no byte, x1999 in 9995 ms\n"
            "+19.990  read(5) = -1, no byte, x1002 in 5010 ms\n");
}

}  // namespace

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
    std::string error;
    ASSERT_TRUE(pinpad::scenario::parse(std::string("pinpad-scenario 1\n") + c.text, scenario,
                                        error))
        << c.text << error;
    EXPECT_EQ(scenario.keysPerSession, c.keys) << c.text;
  }
}

// Repeats walked in play order, nested as written.
TEST(ScenarioReader, TheCursorWalksRepeatsInOrder) {
  pinpad::scenario::Scenario scenario;
  std::string error;
  ASSERT_TRUE(pinpad::scenario::parse(
      "pinpad-scenario 1\nsilent 1\nrepeat 2\nsilent 2\nrepeat 3\nsilent 3\nend\nsilent 4\nend\n"
      "silent 5\n",
      scenario, error))
      << error;
  std::string order;
  pinpad::scenario::Cursor cursor(scenario);
  for (const pinpad::scenario::Step *s = cursor.next(); s != nullptr; s = cursor.next()) {
    order += std::to_string(std::get<pinpad::scenario::Silent>(s->what).ms);
  }
  EXPECT_EQ(order, "12333423334" "5");
}

}  // namespace
