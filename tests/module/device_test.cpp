// SPDX-License-Identifier: MIT
// The factory and the record: fresh records, their slots, the kind text.
#include <gtest/gtest.h>

#include <cstring>

#include "support/device_fixture.h"

namespace {

using fake::Script;

// Checks fresh records through the six function pointers each one carries. The pointers are
// flattened to void * here, so that two records can be compared slot by slot and searched for
// nulls or repeats. Other tests call through the records, with a fake port each, to show that
// neither takes the other's keys.
std::vector<void *> slots(const Device *record) {
  return {reinterpret_cast<void *>(record->getDeviceType),
          reinterpret_cast<void *>(record->readPin),
          reinterpret_cast<void *>(record->openEntry1),
          reinterpret_cast<void *>(record->openEntry2),
          reinterpret_cast<void *>(record->readKey),
          reinterpret_cast<void *>(record->closeEntry)};
}

TEST(Factory, EachCallGivesANewRecordWithEverySlotSet) {
  Device *first = backend::newRecord();
  Device *second = backend::newRecord();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(slots(first), slots(second));
  for (void *slot : slots(first)) EXPECT_NE(slot, nullptr);
  // All six slots are different functions.
  std::vector<void *> sorted = slots(first);
  // adjacent_find compares neighbours only, so equal pointers must first be sorted next to each
  // other.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  backend::release(first);
  backend::release(second);
}

TEST(Factory, KindTextIsOneConstant) {
  Device *record = backend::newRecord();
  ASSERT_NE(record, nullptr);
  // Before the host has filled anything in.
  const char *kind = record->getDeviceType();
  ASSERT_NE(kind, nullptr);
  EXPECT_STREQ(kind, "pin");
  fillHostFields(record, 1);
  record->port = nullptr;
  record->portOps = nullptr;
  // EXPECT_EQ on two const char * compares addresses, so an equal copy of the text would fail.
  EXPECT_EQ(record->getDeviceType(), kind);
  Device *other = backend::newRecord();
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->getDeviceType(), kind);
  backend::release(record);
  backend::release(other);
}

TEST(Factory, RecordsDoNotShareTheirPorts) {
  fake::Time time;
  fake::Port portA(&time), portB(&time);
  Device *a = backend::newRecord();
  Device *b = backend::newRecord();
  ASSERT_TRUE(a && b);
  a->port = &portA;
  a->portOps = &portA.ops;
  b->port = &portB;
  b->portOps = &portB.ops;
  portA.play(Script().keys("11\r"));
  portB.play(Script().keys("2222\r"));
  char bufferA[kPinBuffer], bufferB[kPinBuffer];
  EXPECT_EQ(backend::readPin(b, bufferB, &time), 4);
  EXPECT_EQ(backend::readPin(a, bufferA, &time), 2);
  EXPECT_STREQ(bufferA, "11");
  EXPECT_STREQ(bufferB, "2222");
  // Open, write and flush make three calls, each byte takes one read, and close is the last:
  // "11\r" gives 3 + 3 + 1 = 7. The other port's "2222\r" gives 9.
  EXPECT_EQ(portA.calls().size(), 3u + 3u + 1u);
  EXPECT_EQ(portB.calls().size(), 3u + 5u + 1u);
  backend::release(a);
  backend::release(b);
}

}  // namespace
