// SPDX-License-Identifier: MIT
// The one place a Status becomes an exit status and a message, and the
// usage error's synopsis.
#include <gtest/gtest.h>
#include <stdio_ext.h>

#include <cstdio>
#include <string>

#include "cli.h"

namespace {

std::string said;
void sayInto(const std::string &text) { said += text; }

const char kHelp[] =
    "usage: tool [--once]\n"
    "            [--trace]\n"
    "\n"
    "  --once    once\n";

TEST(Cli, EachStatusEndsWithItsExitStatus) {
  using pinpad::Status;
  const struct {
    Status status;
    int exit;
    const char *says;
  } cases[] = {
      {Status(), pinpad::Cli::kDone, ""},
      {Status::refused("x.txt: line 2: no such step"), pinpad::Cli::kUsageError,
       "tool: x.txt: line 2: no such step\n"},
      {Status::failed("cannot open /dev/x: No such file"), pinpad::Cli::kFailed,
       "tool: cannot open /dev/x: No such file\n"},
      {Status::hungUp("the line /dev/x hung up"), pinpad::Cli::kFailed,
       "tool: the line /dev/x hung up\n"},
  };
  const pinpad::Cli cli("tool", kHelp, sayInto);
  for (const auto &c : cases) {
    said.clear();
    EXPECT_EQ(cli.end(c.status), c.exit) << c.says;
    // A refusal is said alone: the synopsis is for usage errors.
    EXPECT_EQ(said, c.says);
  }
}

// What a failure ends comes after what the tool printed before it, even
// where both streams are one terminal.
size_t pendingWhenSaid = 0;
void notePending(const std::string &) { pendingWhenSaid = __fpending(stdout); }

TEST(Cli, AFailureIsSaidAfterTheOutputBeforeIt) {
  const pinpad::Cli cli("tool", kHelp, notePending);
  for (const pinpad::Status &failure :
       {pinpad::Status::failed("no PIN within 60 seconds"), pinpad::Status::hungUp("hung up")}) {
    testing::internal::CaptureStdout();
    std::fputs("1 2 3", stdout);
    ASSERT_GT(__fpending(stdout), 0u);
    EXPECT_EQ(cli.end(failure), pinpad::Cli::kFailed);
    EXPECT_EQ(pendingWhenSaid, 0u) << failure.why();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "1 2 3");
  }
}

TEST(Cli, AUsageErrorShowsTheSynopsis) {
  const pinpad::Cli cli("tool", kHelp, sayInto);
  said.clear();
  EXPECT_EQ(cli.usageError("give --once"), pinpad::Cli::kUsageError);
  EXPECT_EQ(said,
            "tool: give --once\n"
            "usage: tool [--once]\n"
            "            [--trace]\n"
            "Try 'tool --help' for more.\n");
}

}  // namespace
