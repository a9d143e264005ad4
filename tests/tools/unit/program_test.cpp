// SPDX-License-Identifier: MIT
// A tool's run from its arguments to its exit status: the options read,
// judged together, run, and what the tool changed put back.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "program.h"
#include "restore.h"

namespace {

struct Settings {
  bool once = false;
};

const pinpad::OptionTable<Settings> &table() {
  static const pinpad::OptionTable<Settings> t(
      {pinpad::Option::flag("--once", "once").to(&Settings::once)});
  return t;
}

std::string said;
void sayInto(const std::string &text) { said += text; }
bool ran = false;

pinpad::Status onceOnly(Settings &s) {
  return s.once ? pinpad::Status() : pinpad::Status::refused("give --once");
}

int runWith(std::vector<std::string> words, int (*run)(Settings &)) {
  std::vector<char *> argv = {const_cast<char *>("tool")};
  for (std::string &w : words) argv.push_back(&w[0]);
  const pinpad::Cli cli("tool", "usage: tool --once\n\n  --once  once\n", sayInto);
  said.clear();
  ran = false;
  return pinpad::runTool(static_cast<int>(argv.size()), argv.data(), cli, table(), onceOnly, run);
}

int runs(Settings &) {
  ran = true;
  return 7;
}

TEST(Program, ARunIsReadCheckedThenRun) {
  EXPECT_EQ(runWith({"--once"}, runs), 7);
  EXPECT_TRUE(ran);
  EXPECT_EQ(said, "");
  // A refusal of the check is a usage error, and nothing runs.
  EXPECT_EQ(runWith({}, runs), pinpad::Cli::kUsageError);
  EXPECT_FALSE(ran);
  EXPECT_EQ(said, "tool: give --once\nusage: tool --once\nTry 'tool --help' for more.\n");
  EXPECT_EQ(runWith({"--twice"}, runs), pinpad::Cli::kUsageError);
  EXPECT_FALSE(ran);
  EXPECT_EQ(said,
            "tool: unknown option --twice\nusage: tool --once\nTry 'tool --help' for more.\n");
}

// A run that leaves a line of output unended has it ended on the way out.
TEST(Program, WhatARunLeftIsPutBack) {
  testing::internal::CaptureStdout();
  const int status = runWith({"--once"}, [](Settings &) {
    std::fputs("1 2", stdout);
    std::fflush(stdout);
    pinpad::restore::lineOpen(1, true);
    return 0;
  });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "1 2\n");
  EXPECT_EQ(status, 0);
}

}  // namespace
