// SPDX-License-Identifier: MIT
// --trace-time as each tool takes it: the stamp it asks for reaches that
// tool's trace, in the zone TZ names, and the option alone or with another
// word is a usage error. What each stamp holds is the unit tests'.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/needs.h"
#include "support/process.h"
#include "support/tools.h"

namespace {

using tests::Launch;
using tests::Sim;

// Half an hour off any whole hour: a zone no machine's own is likely to be.
const char *const kZone = "TZ=<+0130>-1:30";

// Every line of `trace` (at least `least` of them) begins with `stamp`.
void everyLineStamped(const std::string &trace, const std::regex &stamp, size_t least) {
  std::istringstream lines(trace);
  size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_TRUE(std::regex_search(line, stamp)) << line << "\nin\n" << trace;
  }
  EXPECT_GE(count, least) << trace;
}

const std::regex kWall(
    "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\\+01:30  ");
const std::regex kSeconds("^\\+[0-9]+\\.[0-9]{3}  ");

// Today in kZone, as the calendar of the test's own has it.
std::string todayInZone() {
  const time_t t = time(nullptr) + 90 * 60;
  struct tm day = {};
  gmtime_r(&t, &day);
  char text[16];
  strftime(text, sizeof text, "%Y-%m-%d", &day);
  return text;
}

TEST(TraceTimeOption, TheHostsTraceTakesEachStamp) {
  NEEDS_THREADS();
  const struct {
    const char *time;
    const std::regex &stamp;
  } cases[] = {{"wall", kWall}, {"delta", kSeconds}, {"start", kSeconds}};
  for (const auto &c : cases) {
    Launch launch;
    launch.env = {kZone};
    const std::string before = todayInZone();
    const tests::Finished run =
        tests::runHost({"--simulate", "--keys", "12", "--trace", "--trace-time", c.time}, launch);
    const std::string after = todayInZone();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("  read(5) -> ETX\n"), std::string::npos) << run.err;
    everyLineStamped(run.err, c.stamp, 5);
    // The calendar's date, not some other clock's count.
    if (std::string(c.time) == "wall") {
      const std::string day = run.err.substr(0, 10);
      EXPECT_TRUE(day == before || day == after) << before << " " << run.err;
    }
  }
}

TEST(TraceTimeOption, TheSimulatorsTraceTakesIt) {
  Launch launch;
  launch.env = {kZone};
  Sim sim({"--keys", "12", "--trace", "--trace-time", "wall", "--once"}, launch);
  ASSERT_FALSE(sim.device.empty()) << sim.process->err();
  const tests::Finished host = tests::runHost({"--port", sim.device});
  EXPECT_EQ(host.status, 0) << host.err;
  ASSERT_TRUE(sim.process->finish(5000));
  const std::string &trace = sim.process->err();
  EXPECT_NE(trace.find("  recv 1B 49  entry command\n"), std::string::npos) << trace;
  everyLineStamped(trace, kWall, 4);
}

TEST(TraceTimeOption, TheTapsTraceTakesIt) {
  Sim pad({"--keys", "12", "--delay", "0"});
  ASSERT_FALSE(pad.device.empty()) << pad.process->err();
  Launch launch;
  launch.env = {kZone};
  Sim tap({"--port", pad.device, "--trace", "--trace-time", "wall"}, launch, PINPAD_TAP_PATH);
  ASSERT_FALSE(tap.device.empty()) << tap.process->err();
  const tests::Finished host = tests::runHost({"--port", tap.device});
  EXPECT_EQ(host.status, 0) << host.err;
  tap.process->signal(SIGINT);
  ASSERT_TRUE(tap.process->finish(5000));
  const std::string &trace = tap.process->err();
  EXPECT_NE(trace.find("  host ESC *  entry command\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("  pad  STX"), std::string::npos) << trace;
  everyLineStamped(trace, kWall, 4);
}

TEST(TraceTimeOption, UsageErrors) {
  const struct {
    const char *program;
    std::vector<std::string> args;
  } tools[] = {
      {PINPAD_HOST_PATH, {"--simulate", "--keys", "1"}},
      {PINPAD_HOST_PATH, {"--list"}},
      {PINPAD_SIM_PATH, {"--keys", "1"}},
      {PINPAD_TAP_PATH, {"--port", "/dev/ttyS0"}},
  };
  const struct {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"--trace-time", "wall"}, "--trace-time goes with --trace\n"},
      {{"--trace-time", "start"}, "--trace-time goes with --trace\n"},
      {{"--trace", "--trace-time", "now"}, "--trace-time takes start, delta or wall\n"},
      {{"--trace", "--trace-time=Wall"}, "--trace-time takes start, delta or wall\n"},
      {{"--trace", "--trace-time"}, "--trace-time needs a value"},
      {{"--trace", "--trace-time", "wall", "--trace-time", "wall"},
       "--trace-time is given more than once"},
  };
  for (const auto &tool : tools) {
    for (const auto &c : cases) {
      std::vector<std::string> args = tool.args;
      args.insert(args.end(), c.args.begin(), c.args.end());
      tests::expectUsageError(tool.program, args, c.message);
    }
  }
}

}  // namespace
