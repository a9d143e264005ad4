// SPDX-License-Identifier: MIT
// Whole PIN entry: the meaning of each pad byte, the store limit, the entry
// time-out and the port calls around them.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "support/device_fixture.h"

namespace {

using fake::Op;
using fake::Script;

// Plays scripted pad bytes into readPin and checks the count returned, the bytes stored, the
// script steps left unread and the port calls. An end byte returns the count so far, a clear byte
// sets it back to zero, STX is skipped, and other bytes are stored up to a limit of 256. Script
// steps also move the fixture's time, which lets the tables place a byte exactly at the edge of
// the 60-second window. A time-out returns -1 but leaves the text so far in the buffer.
constexpr uint8_t STX = 0x02, ETX = 0x03, BS = 0x08, LF = 0x0A, CR = 0x0D;

// The bytes with a meaning of their own during an entry.
bool isSpecial(uint8_t byte) {
  // These are the seven bytes taken off the 256 in EveryOtherByteIsStoredUnchanged; a new special
  // byte must be added here and counted there.
  const std::string special = {'\x02', ',', '\x08', '^', '\x0D', '\x0A', '\x03'};
  return special.find(static_cast<char>(byte)) != std::string::npos;
}

// Repeats 0 to 9, so digits(12) is "012345678901". digits(256) is also the start of digits(300),
// which lets the limit cases show that the first bytes are kept and the later ones dropped.
std::string digits(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += static_cast<char>('0' + i % 10);
  return out;
}

struct ByteCase {
  const char *name;
  Script script;
  int32_t result;
  std::string stored;  // the bytes before the terminator
  size_t unread = 0;   // script steps the entry must leave unread
};

void PrintTo(const ByteCase &c, std::ostream *out) { *out << c.name; }

class PinBytes : public DeviceTest, public ::testing::WithParamInterface<ByteCase> {};

TEST_P(PinBytes, StoresCountsAndTerminates) {
  const ByteCase &c = GetParam();
  port.play(c.script);
  // This must be an ASSERT: the result is used as an index below, and -1 cast to size_t would
  // point far outside the buffer.
  ASSERT_EQ(readPin(), c.result);
  // The length comes from the result, not from a terminator, so a stored zero byte does not cut
  // the comparison short.
  EXPECT_EQ(bytes(static_cast<size_t>(c.result)), c.stored);
  EXPECT_EQ(buffer[static_cast<size_t>(c.result)], '\0');
  EXPECT_EQ(port.pending(), c.unread);
  EXPECT_EQ(port.count(Op::Close), 1u);
  EXPECT_EQ(port.log().back(), "close");
}

// At the limit the entry goes on reading. With 300 digits, the last 44 are read and dropped, CR
// ends the entry, nothing is left unread, and the terminator lands at index 256. A clear byte
// makes room again, so BS and "7" after 300 digits give a count of 1. In StopsAtFirstEndByte the
// LF behind the CR stays in the script, hence its one unread step.
INSTANTIATE_TEST_SUITE_P(
    Entry, PinBytes,
    ::testing::Values(
        ByteCase{"FramedDigits", Script().keys({STX}).keys("1234").keys({ETX}), 4, "1234"},
        ByteCase{"BackspaceDropsWholeEntry", Script().keys("12").keys({BS}).keys("56").keys({CR}),
                 2, "56"},
        ByteCase{"CommaClears", Script().keys("12,56").keys({CR}), 2, "56"},
        ByteCase{"CaretClears", Script().keys("12^56").keys({CR}), 2, "56"},
        ByteCase{"ClearThenEnd", Script().keys("12,").keys({CR}), 0, ""},
        ByteCase{"CarriageReturnFirst", Script().keys({CR}), 0, ""},
        ByteCase{"LineFeedEnds", Script().keys("9").keys({LF}), 1, "9"},
        ByteCase{"EtxEnds", Script().keys("9").keys({ETX}), 1, "9"},
        ByteCase{"StopsAtFirstEndByte", Script().keys("1").keys({CR, LF}), 1, "1", 1},
        ByteCase{"StxAnywhereIgnored",
                 Script().keys({STX}).keys("1").keys({STX, STX}).keys("2").keys({CR}), 2, "12"},
        ByteCase{"ZeroByteIsACharacter", Script().keys({'1', 0x00, '2', CR}), 3,
                 std::string("1\0"
                             "2",
                             3)},
        ByteCase{"OnlyAResultOfOneIsAByte",
                 Script()
                     .keys("1")
                     .then(fake::odd(0, '8'))
                     .then(fake::odd(2, '9'))
                     .then(fake::odd(INT32_MAX, '9'))
                     .then(fake::fail())
                     .then(fake::fail(0, INT32_MIN))
                     .keys("2")
                     .keys({CR}),
                 2, "12"},
        ByteCase{"StoreLimit", Script().keys(digits(300)).keys({CR}), 256, digits(256)},
        ByteCase{"ExactlyAtLimit", Script().keys(digits(256)).keys({CR}), 256, digits(256)},
        ByteCase{"ClearAfterLimit", Script().keys(digits(300)).keys({BS}).keys("7").keys({CR}), 1,
                 "7"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DeviceTest, EveryOtherByteIsStoredUnchanged) {
  std::string expected;
  for (int value = 0; value < 256; ++value) {
    const uint8_t byte = static_cast<uint8_t>(value);
    if (isSpecial(byte)) continue;
    expected += static_cast<char>(byte);
  }
  Script script;
  script.keys(expected).keys({CR});
  port.play(script);
  // The 249 bytes stay under the store limit, so none is lost for want of room. The zero byte is
  // among them.
  ASSERT_EQ(readPin(), static_cast<int32_t>(expected.size()));
  EXPECT_EQ(expected.size(), 256u - 7u);
  EXPECT_EQ(bytes(expected.size()), expected);
}

TEST_F(DeviceTest, ExactCallSequence) {
  port.play(Script().keys({STX}).keys("12").keys({ETX}));
  ASSERT_EQ(readPin(), 2);
  // STX, two digits and ETX take one read each, and no read follows the end byte.
  EXPECT_EQ(port.log(), (std::vector<std::string>{"open 0", "write 1B 49", "flush", "read 1 5",
                                                  "read 1 5", "read 1 5", "read 1 5", "close"}));
}

struct TimeoutCase {
  const char *name;
  Script script;
  int32_t result;
  std::string text;
  int64_t elapsedMs;  // since the command was flushed, when readPin returns
  size_t unread = 0;
  int64_t openMs = 0;  // time the port's open takes
};

void PrintTo(const TimeoutCase &c, std::ostream *out) { *out << c.name; }

class PinTimeout : public DeviceTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(PinTimeout, EndsOnTheMonotonicWindow) {
  const TimeoutCase &c = GetParam();
  port.openElapseMs = c.openMs;
  port.play(c.script);
  // The time the open takes is left out of the window. In WindowStartsAfterFlush it is 90,000 ms,
  // so a window counted from the call would be over before the first read.
  const int64_t start = time.monotonicMs + c.openMs;
  ASSERT_EQ(readPin(), c.result);
  EXPECT_EQ(text(), c.text);
  EXPECT_EQ(time.monotonicMs - start, c.elapsedMs);
  EXPECT_EQ(port.pending(), c.unread);
  EXPECT_EQ(port.count(Op::Close), 1u);
  EXPECT_EQ(port.log().back(), "close");
}

constexpr int64_t kHour = 3600;

// The window is tested before each read, not after it. At 59,999 ms a read still starts; if its
// byte takes 1 ms more, the byte is stored, but the next test sees 60,000 and leaves CR unread. A
// wait that ends at 60,000 exactly allows no further read, so both later steps remain. Two failed
// reads of 30,000 ms add up to the full window, since a failure does not restart it.
INSTANTIATE_TEST_SUITE_P(
    Entry, PinTimeout,
    ::testing::Values(
        // The fake pad lets one second pass per read while it is silent.
        TimeoutCase{"SilentPad", Script(), -1, "", 60'000},
        TimeoutCase{"KeysThenSilence", Script().keys("12"), -1, "12", 60'000},
        TimeoutCase{"ClearThenSilence", Script().keys("12,3"), -1, "3", 60'000},
        TimeoutCase{"KeyJustInsideWindow", Script().then(fake::wait(59'999)).keys("5").keys({CR}),
                    1, "5", 59'999},
        TimeoutCase{"NoReadOnceWindowClosed",
                    Script().then(fake::wait(60'000)).keys("5").keys({CR}), -1, "", 60'000, 2},
        TimeoutCase{"ByteOfLastReadKept",
                    Script().then(fake::wait(59'999)).then(fake::key('5', 1)).keys({CR}), -1, "5",
                    60'000, 1},
        TimeoutCase{"WindowStartsAfterFlush", Script().keys("12").keys({CR}), 2, "12", 0, 0,
                    90'000},
        TimeoutCase{"FailingReadsDoNotExtend",
                    Script().then(fake::fail(30'000)).then(fake::fail(30'000)).keys("1"), -1, "",
                    60'000, 1},
        TimeoutCase{"CalendarHourForward",
                    Script().keys("1").then(fake::calendarShift(kHour)).keys("2"), -1, "12",
                    60'000},
        TimeoutCase{"CalendarHourBack",
                    Script().keys("1").then(fake::calendarShift(-kHour)).keys("2"), -1, "12",
                    60'000},
        TimeoutCase{"CalendarForwardThenEnd",
                    Script().keys("1").then(fake::calendarShift(kHour)).keys("2").keys({CR}), 2,
                    "12", 0}),
    [](const auto &info) { return std::string(info.param.name); });

// The key entry tests have a different struct of the same name; the unnamed namespaces keep the
// two apart.
struct OpenCase {
  const char *name;
  int32_t openResult;
  bool proceeds;
};

void PrintTo(const OpenCase &c, std::ostream *out) { *out << c.name; }

class PinOpen : public DeviceTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(PinOpen, NegativeStopsAtOnce) {
  const OpenCase &c = GetParam();
  port.openResult = c.openResult;
  // Keys are scripted for the refused cases too, so an entry that went on regardless would have
  // something to read and store.
  port.play(Script().keys("42").keys({CR}));
  if (c.proceeds) {
    EXPECT_EQ(readPin(), 2);
    EXPECT_EQ(text(), "42");
    EXPECT_EQ(port.count(Op::Close), 1u);
  } else {
    EXPECT_EQ(readPin(), -1);
    EXPECT_EQ(port.log(), std::vector<std::string>{"open 0"});
    // The whole buffer is checked, because a refused open must not write even a terminator.
    for (size_t i = 0; i < kPinBuffer; ++i) {
      ASSERT_EQ(buffer[i], kUntouched) << "buffer written at " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Entry, PinOpen,
                         ::testing::Values(OpenCase{"MinusOne", -1, false},
                                           OpenCase{"OtherNegative", -22, false},
                                           OpenCase{"Min", INT32_MIN, false},
                                           OpenCase{"Zero", 0, true}, OpenCase{"Positive", 7, true},
                                           OpenCase{"Max", INT32_MAX, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The count is returned even though the close fails, whereas closeEntry hands that result to its
// caller.
TEST_F(DeviceTest, FailingWriteFlushAndCloseGoUnnoticed) {
  port.writeResult = -1;
  port.flushResult = -1;
  port.closeResult = -1;
  port.play(Script().keys("12").keys({CR}));
  EXPECT_EQ(readPin(), 2);
  EXPECT_EQ(text(), "12");
}

TEST_F(DeviceTest, BadArgumentsMakeNoPortCall) {
  Device noOps = *record;
  noOps.portOps = nullptr;
  // These return before any clock is read, so the slot may be called as is.
  EXPECT_EQ(record->readPin(nullptr, buffer.data()), -1);
  EXPECT_EQ(record->readPin(record, nullptr), -1);
  // The copy keeps its readPin pointer, so only the missing port operations can cause the -1.
  EXPECT_EQ(noOps.readPin(&noOps, buffer.data()), -1);
  EXPECT_TRUE(port.calls().empty());
  EXPECT_EQ(buffer[0], kUntouched);
}

}  // namespace
