// SPDX-License-Identifier: MIT
// Key-by-key entry: the two open commands, single keys and the close command.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "support/device_fixture.h"

namespace {

using fake::Op;
using fake::Script;
using Log = std::vector<std::string>;

// Drives the key-by-key slots against a fake port and compares its whole call log, so an extra,
// missing or reordered call fails. An entry runs in three stages: one of two open commands, single
// reads, then a close command that also closes the port. Between the stages the port stays open.
// Most tests are tables of cases; here a pointer to member names the slot, so one test body covers
// both open commands.
struct OpenCase {
  const char *name;
  DeviceOpenEntryFn Device::*slot;
  int32_t openResult;
  int32_t result;
  Log log;
};

// GoogleTest finds this overload by argument lookup and prints the case name instead of the
// struct's raw bytes.
void PrintTo(const OpenCase &c, std::ostream *out) { *out << c.name; }

class OpenEntry : public DeviceTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenEntry, SendsItsCommandAndLeavesThePortOpen) {
  const OpenCase &c = GetParam();
  port.openResult = c.openResult;
  // The slot is a plain function pointer, so the record is needed twice: to find the function and
  // as its argument.
  EXPECT_EQ((record->*c.slot)(record), c.result);
  EXPECT_EQ(port.log(), c.log);
}

const Log kOpened1 = {"open 0", "write 82", "flush"};
const Log kOpened2 = {"open 0", "write 1B 45 81", "flush"};
// After a refused open nothing more is sent, not even a close.
const Log kRefused = {"open 0"};

// Only the sign of the port's result counts. INT32_MAX still gives 0, and INT32_MIN gives -1
// rather than itself.
INSTANTIATE_TEST_SUITE_P(
    Entry, OpenEntry,
    ::testing::Values(OpenCase{"One", &Device::openEntry1, 0, 0, kOpened1},
                      OpenCase{"Two", &Device::openEntry2, 0, 0, kOpened2},
                      OpenCase{"OnePositiveOpen", &Device::openEntry1, 3, 0, kOpened1},
                      OpenCase{"TwoPositiveOpen", &Device::openEntry2, INT32_MAX, 0, kOpened2},
                      OpenCase{"OneRefused", &Device::openEntry1, -1, -1, kRefused},
                      OpenCase{"TwoRefused", &Device::openEntry2, -1, -1, kRefused},
                      OpenCase{"OneRefusedOtherNegative", &Device::openEntry1, INT32_MIN, -1,
                               kRefused},
                      OpenCase{"TwoRefusedOtherNegative", &Device::openEntry2, -5, -1, kRefused}),
    [](const auto &info) { return std::string(info.param.name); });

// The results of write and flush are ignored, so a failure there neither fails the open nor closes
// the port.
TEST_F(DeviceTest, FailingWriteAndFlushStillOpen) {
  port.writeResult = -1;
  port.flushResult = -1;
  EXPECT_EQ(record->openEntry1(record), 0);
  EXPECT_EQ(record->openEntry2(record), 0);
  EXPECT_EQ(port.count(Op::Close), 0u);
}

struct KeyCase {
  const char *name;
  fake::Step step;
  uint8_t key;
};

void PrintTo(const KeyCase &c, std::ostream *out) { *out << c.name; }

class ReadKey : public DeviceTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(ReadKey, OneReadGivesTheByteUnchangedOrZero) {
  const KeyCase &c = GetParam();
  port.play(Script{c.step});
  EXPECT_EQ(record->readKey(record), c.key);
  // One read per call whatever comes back: a failed or silent read is not retried.
  EXPECT_EQ(port.log(), Log{"read 1 999"});
}

// The odd results carry 0x35 beside a count other than 1, and that byte must be dropped. A real
// zero byte gives the same 0 as no key, so the caller cannot tell them apart.
INSTANTIATE_TEST_SUITE_P(Entry, ReadKey,
                         ::testing::Values(KeyCase{"Digit", fake::key(0x35), 0x35},
                                           KeyCase{"Stx", fake::key(0x02), 0x02},
                                           KeyCase{"CarriageReturn", fake::key(0x0D), 0x0D},
                                           KeyCase{"Backspace", fake::key(0x08), 0x08},
                                           KeyCase{"HighByte", fake::key(0xFF), 0xFF},
                                           KeyCase{"ZeroByteIsNoKey", fake::key(0x00), 0x00},
                                           KeyCase{"FailedRead", fake::fail(), 0},
                                           KeyCase{"SilentPad", fake::wait(999), 0},
                                           KeyCase{"ResultZero", fake::odd(0, 0x35), 0},
                                           KeyCase{"ResultTwo", fake::odd(2, 0x35), 0},
                                           KeyCase{"ResultMin", fake::odd(INT32_MIN, 0x35), 0}),
                         [](const auto &info) { return std::string(info.param.name); });

class CloseEntry : public DeviceTest, public ::testing::WithParamInterface<int32_t> {};

// Unlike the open commands, which turn a negative result into -1, closeEntry returns the port's
// value unchanged, -77 and 17 included.
TEST_P(CloseEntry, SendsCloseByteAndPassesOnCloseResult) {
  port.closeResult = GetParam();
  port.writeResult = -1;  // not looked at
  EXPECT_EQ(record->closeEntry(record), GetParam());
  EXPECT_EQ(port.log(), (Log{"write 83", "close"}));
}

INSTANTIATE_TEST_SUITE_P(Entry, CloseEntry,
                         ::testing::Values(0, 1, 17, -1, -77, INT32_MIN, INT32_MAX));

TEST_F(DeviceTest, WholeKeySession) {
  port.play(Script().keys("7").then(fake::wait(999)).keys("8\r"));
  ASSERT_EQ(record->openEntry2(record), 0);
  std::string keys;
  for (int i = 0; i < 4; ++i) keys += static_cast<char>(record->readKey(record));
  // The silent read adds a zero byte in second place, so the expected string needs its length of
  // 4; without it, it would end after "7".
  EXPECT_EQ(keys, std::string("7\0"
                              "8\r",
                              4));
  port.closeResult = 5;
  EXPECT_EQ(record->closeEntry(record), 5);
  EXPECT_EQ(port.log(), (Log{"open 0", "write 1B 45 81", "flush", "read 1 999", "read 1 999",
                             "read 1 999", "read 1 999", "write 83", "close"}));
}

// The slots are called through the good record because a null one has none to offer. The failure
// value differs: readKey gives 0, its "no key", and the others give -1.
TEST_F(DeviceTest, KeyOperationsRejectBadRecords) {
  Device noOps = *record;
  noOps.portOps = nullptr;
  for (Device *bad : {static_cast<Device *>(nullptr), &noOps}) {
    EXPECT_EQ(record->openEntry1(bad), -1);
    EXPECT_EQ(record->openEntry2(bad), -1);
    EXPECT_EQ(record->readKey(bad), 0);
    EXPECT_EQ(record->closeEntry(bad), -1);
  }
  EXPECT_TRUE(port.calls().empty());
}

}  // namespace
