// SPDX-License-Identifier: MIT
// The one place a Status becomes an exit status and a message, and the
// usage error's synopsis.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cli.h"
#include "dravoskpin.h"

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

// Standard output on a full disk: a write that failed on its own way out,
// before the tool asks, is a failure all the same.
TEST(Cli, AWriteThatFailedEarlierIsSeen) {
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ASSERT_GE(saved, 0);
  dup2(full, STDOUT_FILENO);
  close(full);
  const pinpad::Cli cli("tool", kHelp, sayInto);
  const std::string lots(1 << 16, 'x');
  std::fputs(lots.c_str(), stdout);
  const pinpad::Status written = cli.written();
  std::clearerr(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  EXPECT_EQ(written.code(), pinpad::Status::Code::Failed);
  EXPECT_EQ(written.why().rfind("cannot write to standard output: ", 0), 0u) << written.why();
  // And once it all went out, nothing is said.
  EXPECT_TRUE(cli.written().ok());
}

TEST(Cli, HelpAndVersionAreAnsweredAlikeByEveryTool) {
  const std::string version = "tool " + std::to_string(DRAVOSKPIN_VERSION_MAJOR) + "." +
                              std::to_string(DRAVOSKPIN_VERSION_MINOR) + "." +
                              std::to_string(DRAVOSKPIN_VERSION_PATCH) + "\n";
  const struct {
    const char *option;
    bool answered;
    std::string out;
  } cases[] = {
      {"--help", true, kHelp}, {"-h", true, kHelp},    {"--version", true, version},
      {"-v", false, ""},       {"--helps", false, ""}, {"help", false, ""},
  };
  const pinpad::Cli cli("tool", kHelp, sayInto);
  for (const auto &c : cases) {
    int status = -1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(cli.answered(c.option, status), c.answered) << c.option;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.option;
    EXPECT_EQ(status, c.answered ? pinpad::Cli::kDone : -1) << c.option;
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
