// SPDX-License-Identifier: MIT
// A tool that holds keys writes no core file: pinpad-sim, pinpad-host and
// pinpad-tap crashed as separate programs, where the system writes one for
// any other program.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/tools.h"

namespace {

using tests::Launch;
using tests::Sim;

// A tool that holds keys (the simulator its --keys, the host and the tap a
// PIN as it passes) and crashes writes no core file, where the system
// would write one for any other program.
TEST(CoreFiles, AToolThatHoldsKeysWritesNone) {
  if (tests::emulated()) GTEST_SKIP() << "the emulator writes core files of its own";
  const auto coresIn = [](const std::string &folder) {
    int cores = 0;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
      cores += entry.path().filename().string().rfind("core", 0) == 0;
    }
    return cores;
  };
  {
    const std::string folder = tests::scratchFolder();
    Launch control;
    control.args = {"/bin/sleep", "30"};
    control.cwd = folder;
    control.coreFiles = true;
    tests::Process p(control);
    usleep(100'000);
    p.signal(SIGSEGV);
    ASSERT_TRUE(p.finish(10000));
    if (coresIn(folder) == 0) GTEST_SKIP() << "this system writes no core files here";
  }
  Sim silent({"--silent"});
  ASSERT_FALSE(silent.device.empty());
  const struct {
    const char *name;
    std::vector<std::string> args;
  } tools[] = {
      {"pinpad-sim", {PINPAD_SIM_PATH, "--keys", "1234"}},
      {"pinpad-host", {PINPAD_HOST_PATH, "--port", silent.device}},
      {"pinpad-tap", {PINPAD_TAP_PATH, "--port", silent.device}},
  };
  for (const auto &tool : tools) {
    const std::string folder = tests::scratchFolder();
    Launch launch;
    launch.args = tool.args;
    launch.cwd = folder;
    launch.coreFiles = true;
    tests::Process p(launch);
    usleep(300'000);
    p.signal(SIGSEGV);
    ASSERT_TRUE(p.finish(10000));
    EXPECT_EQ(p.signalled(), SIGSEGV) << tool.name << "\n" << p.err();
    EXPECT_EQ(coresIn(folder), 0) << tool.name;
  }
}

}  // namespace
