// SPDX-License-Identifier: MIT
// What only the linked-in objects can show: the fields creation writes, an
// allocation that fails, and the clock tested before the first read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "device/factory.h"
#include "pinpad/operations.h"
#include "support/device_fixture.h"

namespace {

constexpr unsigned char kPattern = 0xA5;
size_t gRequested = 0;

void *patternAllocate(size_t size) {
  gRequested = size;
  void *block = std::malloc(size);
  if (block != nullptr) std::memset(block, kPattern, size);
  return block;
}

void *noMemory(size_t) { return nullptr; }

TEST(Creation, WritesTheSixSlotsAndNothingElse) {
  Device *record = dravoskpin::addDeviceWith(patternAllocate);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(gRequested, 18 * sizeof(void *));
  const size_t slotIndex[] = {7, 13, 14, 15, 16, 17};
  const unsigned char *raw = reinterpret_cast<const unsigned char *>(record);
  for (size_t field = 0; field < 18; ++field) {
    const bool isSlot =
        std::find(std::begin(slotIndex), std::end(slotIndex), field) != std::end(slotIndex);
    size_t patterned = 0;
    for (size_t i = 0; i < sizeof(void *); ++i) {
      patterned += raw[field * sizeof(void *) + i] == kPattern;
    }
    if (isSlot) {
      EXPECT_LT(patterned, sizeof(void *)) << "slot " << field << " not set";
    } else {
      EXPECT_EQ(patterned, sizeof(void *)) << "field " << field << " written";
    }
  }
  std::free(record);
}

TEST(Creation, NoMemoryGivesNull) { EXPECT_EQ(dravoskpin::addDeviceWith(noMemory), nullptr); }

// A clock that has already moved a whole window on between the first
// reading and the second.
int64_t jumpingMillis(void *context) {
  int *readings = static_cast<int *>(context);
  return (*readings)++ == 0 ? 0 : 60'000;
}

TEST_F(DeviceTest, WindowIsTestedBeforeTheFirstRead) {
  port.play(fake::Script().keys("1\r"));
  int readings = 0;
  EXPECT_EQ(
      dravoskpin::readPinWith(record, buffer.data(), dravoskpin::Clock{jumpingMillis, &readings}),
      -1);
  EXPECT_EQ(text(), "");
  EXPECT_EQ(port.log(), (std::vector<std::string>{"open 0", "write 1B 49", "flush", "close"}));
}

}  // namespace
