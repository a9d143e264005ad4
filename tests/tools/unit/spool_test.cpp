// SPDX-License-Identifier: MIT
// The spool on its own: what a failed writer leaves behind.
#include "spool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

// Once its writer fails, the spool writes nothing more: what waited behind
// the failed piece is dropped, not handed to the writer after it failed.
TEST(Spool, AFailureDropsWhatWaitsBehindIt) {
  std::atomic<bool> release{false};
  std::atomic<int> calls{0}, failures{0};
  pinpad::Spool spool(
      [&](const std::string &) {
        ++calls;
        while (!release) usleep(1000);
        return pinpad::Status::failed("a reason");
      },
      [&](const std::string &) { ++failures; }, 1 << 10);
  EXPECT_TRUE(spool.put("first\n"));
  for (int i = 0; i < 200 && calls == 0; ++i) usleep(5000);
  for (const char *line : {"second\n", "third\n"}) EXPECT_TRUE(spool.put(line));
  release = true;
  for (int i = 0; i < 200 && !spool.failed(); ++i) usleep(5000);
  spool.finish(2000);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(spool.why(), "a reason");
}

}  // namespace
