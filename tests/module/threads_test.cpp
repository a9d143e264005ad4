// SPDX-License-Identifier: MIT
// Many hosts' threads at once, each with its own record and port: the module
// keeps no state between calls, so nothing may leak from one to another.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/backend.h"
#include "support/fake_port.h"
#include "support/needs.h"

namespace {

constexpr int kThreads = 16;
constexpr int kRounds = 200;

void drive(int id, std::atomic<int> &failures) {
  fake::Time time;
  fake::Port port(&time);
  Device *record = backend::newRecord();
  if (record == nullptr) {
    ++failures;
    return;
  }
  record->port = &port;
  record->portOps = &port.ops;
  const std::string pin = std::to_string(1000 + id * 37);
  for (int round = 0; round < kRounds; ++round) {
    port.play(fake::Script().keys("\x02").keys(pin).keys("\x03"));
    char buffer[DRAVOSKPIN_PIN_BUFFER];
    // Ends on its end byte long before the real clock could matter.
    if (record->readPin(record, buffer) != static_cast<int32_t>(pin.size()) || pin != buffer) {
      ++failures;
    }
    port.play(fake::Script().keys(pin.substr(0, 2)));
    if (record->openEntry2(record) != 0 ||
        record->readKey(record) != static_cast<uint8_t>(pin[0]) ||
        record->readKey(record) != static_cast<uint8_t>(pin[1]) ||
        record->closeEntry(record) != 0) {
      ++failures;
    }
  }
  if (port.count(fake::Op::Open) != 2u * kRounds || port.count(fake::Op::Close) != 2u * kRounds) {
    ++failures;
  }
  backend::release(record);
}

TEST(Threads, EntriesAndKeySessionsAtOnce) {
  NEEDS_THREADS();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int id = 0; id < kThreads; ++id) {
    threads.emplace_back(drive, id, std::ref(failures));
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
