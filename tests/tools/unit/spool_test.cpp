// SPDX-License-Identifier: MIT
// The spool (tools/trace/spool.cpp): what a tool writes waits on its own
// thread, bounded, so that a slow reader of a trace or a recording holds
// nothing up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "spool.h"

namespace {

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

}  // namespace
