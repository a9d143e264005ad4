// SPDX-License-Identifier: MIT
// A record wired to a fake port, with a guarded PIN buffer. Every case checks
// on the way out that no field of the record changed, that the buffer was
// not written past its 257 bytes and that no call came with a wrong context.
#ifndef DRAVOSKPIN_TESTS_DEVICE_FIXTURE_H
#define DRAVOSKPIN_TESTS_DEVICE_FIXTURE_H

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "support/backend.h"
#include "support/fake_port.h"

constexpr size_t kPinBuffer = DRAVOSKPIN_PIN_BUFFER;
constexpr char kUntouched = '\xEE';

// Gives each of the host's fields a value of its own, so a stray write
// shows.
inline void fillHostFields(Device *record, uintptr_t seed) {
  void **fields[] = {&record->hostField0, &record->hostField2,  &record->hostField3,
                     &record->hostField4, &record->hostField5,  &record->hostField6,
                     &record->hostField9, &record->hostField10, &record->hostField11,
                     &record->hostField12};
  for (void **field : fields) {
    *field = reinterpret_cast<void *>(seed++);
  }
}

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    record = backend::newRecord();
    ASSERT_NE(record, nullptr);
    fillHostFields(record, 0x5a5a0000u);
    record->port = &port;
    record->portOps = &port.ops;
    std::memcpy(&before, record, sizeof before);
    buffer.fill(kUntouched);
    strayBefore = fake::Port::strayCalls();
  }

  void TearDown() override {
    if (record == nullptr) return;
    EXPECT_EQ(0, std::memcmp(&before, record, sizeof before)) << "the module wrote into the record";
    for (size_t i = kPinBuffer; i < buffer.size(); ++i) {
      EXPECT_EQ(buffer[i], kUntouched) << "written past the buffer at " << i;
    }
    EXPECT_EQ(fake::Port::strayCalls(), strayBefore)
        << "a port call came with another context than Device.port";
    EXPECT_FALSE(port.runaway()) << "the entry did not stop on the clock";
    backend::release(record);
  }

  int32_t readPin() { return backend::readPin(record, buffer.data(), &time); }

  // The characters up to the terminator the entry wrote.
  std::string text() const { return std::string(buffer.data()); }
  std::string bytes(size_t count) const { return std::string(buffer.data(), count); }

  fake::Time time;
  fake::Port port{&time};
  Device *record = nullptr;
  Device before{};
  std::array<char, kPinBuffer + 32> buffer{};
  size_t strayBefore = 0;
};

#endif
