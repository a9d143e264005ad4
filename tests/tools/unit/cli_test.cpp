// SPDX-License-Identifier: MIT
// The one place a Status becomes an exit status and a message, and the
// usage error's synopsis.
#include <gtest/gtest.h>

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
