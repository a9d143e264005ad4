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
        [&](const std::string &text) {
          usleep(30'000);
          if (text == "fails\n") return pinpad::Status::failed("a reason");
          written += text;
          return pinpad::Status();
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
  pinpad::Spool failing([](const std::string &) { return pinpad::Status::failed("a reason"); },
                        [&](const std::string &) { ++failures; }, 1 << 10);
  EXPECT_TRUE(failing.put("fails\n"));
  for (int i = 0; i < 100 && !failing.failed(); ++i) usleep(10'000);
  EXPECT_TRUE(failing.failed());
  EXPECT_EQ(failing.why(), "a reason");
  EXPECT_FALSE(failing.put("more\n"));
  failing.finish(1000);
  EXPECT_EQ(failures, 1);
}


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
