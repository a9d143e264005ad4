// SPDX-License-Identifier: MIT
// pinpad-sim on one side, pinpad-host --port on the other: two separate
// programs meeting on a pseudo-terminal, as an integrator's host would meet
// the simulated pad.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

using tests::Launch;
using tests::Process;

using Result = tests::Finished;

// Runs the two programs against each other and judges them by output and exit status. A Sim starts
// the simulator and waits for its first line, which names the device; this helper then runs the
// host on that device to its end. The simulator's exit code is read only after finish has
// succeeded. One started without --once goes on serving, so its test stops it with a signal unless
// a scripted hang-up or a start-up error ends it.
Result runHost(std::vector<std::string> args, bool mergeErr = false) {
  args.insert(args.begin(), PINPAD_HOST_PATH);
  Launch launch;
  launch.args = args;
  launch.mergeErr = mergeErr;
  return tests::runToEnd(launch);
}

// A running simulator and the device it printed first.
struct Sim {
  explicit Sim(std::vector<std::string> args) {
    args.insert(args.begin(), PINPAD_SIM_PATH);
    process = std::make_unique<Process>(Launch{args});
    // If no full line comes, device stays empty, as when the arguments are refused. It holds
    // whatever the first line is, so with --help it is not a path.
    if (process->waitFor("\n")) device = process->out().substr(0, process->out().find('\n'));
  }
  std::unique_ptr<Process> process;
  std::string device;
};

// mkdtemp fills in the X characters in place, so the template must be a writable array. The result
// is copied into the string before the array goes away; a failure gives an empty string.
std::string scratch() {
  char folder[] = "/tmp/pinpad-sim-test.XXXXXX";
  return mkdtemp(folder) ? folder : "";
}

// Holds only the extra arguments: the test itself adds --once for the simulator and --port for the
// host. An empty host list runs a whole PIN entry.
struct ExchangeCase {
  const char *name;
  std::vector<std::string> sim, host;
  std::string out;
};

void PrintTo(const ExchangeCase &c, std::ostream *os) { *os << c.name; }

class SimAndHost : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(SimAndHost, OneExchange) {
  const ExchangeCase &c = GetParam();
  std::vector<std::string> simArgs = c.sim;
  simArgs.push_back("--once");
  Sim sim(simArgs);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  ASSERT_EQ(sim.device.rfind("/dev/pts/", 0), 0u) << sim.process->out();
  std::vector<std::string> hostArgs = {"--port", sim.device};
  hostArgs.insert(hostArgs.end(), c.host.begin(), c.host.end());
  const Result run = runHost(hostArgs);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, c.out);
  // --once: the simulator ends by itself once the exchange has.
  ASSERT_TRUE(sim.process->finish(10000));
  EXPECT_EQ(sim.process->exitCode(), 0) << sim.process->err();
}

// The doubled backslashes send an escape such as \b to the simulator as two characters, for it to
// turn into a byte. In "12\b345\r" the backspace drops the 12, so 3 characters are reported. In a
// key session digits show as stars and control bytes by name; a zero byte reads as no key and is
// left out.
INSTANTIATE_TEST_SUITE_P(
    E2E, SimAndHost,
    ::testing::Values(
        ExchangeCase{"WholePin", {"--keys", "1234"}, {}, "PIN entered: 4 characters ****\n"},
        ExchangeCase{"WholePinWithItsOwnEnd", {"--keys", "12\\b345\\r", "--gap", "5"}, {"pin"},
                     "PIN entered: 3 characters ***\n"},
        ExchangeCase{"OpenCommandOne", {"--keys", "12\\r"}, {"keys"}, "* * CR\n"},
        ExchangeCase{"OpenCommandTwo", {"--keys", "\\x0212\\x03", "--gap", "10"},
                     {"keys", "--open", "2"}, "STX * * ETX\n"},
        ExchangeCase{"NulLeftOutOfKeySessions", {"--keys", "1\\0\\r"}, {"keys"}, "* CR\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// Without --once the simulator stays up and plays its keys from the start for each host, whichever
// command opens the entry.
TEST(Sim, ServesOneExchangeAfterAnother) {
  Sim sim({"--keys", "12\\r"});
  ASSERT_FALSE(sim.device.empty());
  EXPECT_EQ(runHost({"--port", sim.device}).out, "PIN entered: 2 characters **\n");
  EXPECT_EQ(runHost({"--port", sim.device, "keys", "--open", "2"}).out, "* * CR\n");
  EXPECT_EQ(runHost({"--port", sim.device}).out, "PIN entered: 2 characters **\n");
  sim.process->signal(SIGTERM);
  ASSERT_TRUE(sim.process->finish(5000));
  EXPECT_EQ(sim.process->exitCode(), 0);
}

// The host's key-by-key session waits out its 60 seconds on a pad that
// never answers (ctest runs this case beside the others).
TEST(SimSlow, SilentPadEndsTheKeySession) {
  Sim sim({"--silent", "--keys", "1\\r", "--trace"});
  const Result run = runHost({"--port", sim.device, "keys"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("the key-by-key session timed out"), std::string::npos) << run.err;
  sim.process->signal(SIGINT);
  ASSERT_TRUE(sim.process->finish(5000));
  EXPECT_EQ(sim.process->exitCode(), 0);
  EXPECT_NE(sim.process->err().find("recv 82  open command 1 (silent: no answer)"),
            std::string::npos)
      << sim.process->err();
  // Keys were given, so a single "send" line would show that the silent pad had answered.
  EXPECT_EQ(sim.process->err().find("send"), std::string::npos);
}

// Two of the five scripted bytes arrive before the line drops, hence two stars. The simulator then
// ends by itself with status 0.
TEST(Sim, HangUpIsReportedByTheHost) {
  Sim sim({"--keys", "1234\\r", "--hangup-after", "2"});
  // One stream, as a terminal shows it: the key names end their line before
  // the message comes.
  const Result run = runHost({"--port", sim.device, "keys"}, true);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "* *\npinpad-host: the line hung up\n");
  ASSERT_TRUE(sim.process->finish(5000));
  EXPECT_EQ(sim.process->exitCode(), 0);
}

TEST(Sim, TraceShowsCommandsAndMasksKeys) {
  Sim sim({"--keys", "~~", "--trace", "--once"});
  runHost({"--port", sim.device});
  ASSERT_TRUE(sim.process->finish(5000));
  const std::string &trace = sim.process->err();
  size_t at = 0;
  for (const char *line : {"pad on /dev/pts/", "recv 1B 49  entry command", "send STX",
                           "send *", "send *", "send ETX"}) {
    at = trace.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << " not in order in\n" << trace;
    // Moves past the start of this match; otherwise the second "send *" would find the first one
    // again.
    ++at;
  }
  // The key is looked for both as a character and as its hex value, 7E.
  EXPECT_EQ(trace.find('~'), std::string::npos) << trace;
  EXPECT_EQ(trace.find("7E"), std::string::npos) << trace;
}

TEST(Sim, LinkIsMadeAndGoneAfterTheSignal) {
  for (int signal : {SIGTERM, SIGINT}) {
    const std::string folder = scratch();
    const std::string link = folder + "/pad";
    Sim sim({"--keys", "1", "--link", link});
    ASSERT_FALSE(sim.device.empty());
    char target[256] = {};
    // readlink adds no terminator; the zeroed array and the size less one guarantee it.
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), sim.device);
    EXPECT_EQ(runHost({"--port", link}).status, 0);
    sim.process->signal(signal);
    ASSERT_TRUE(sim.process->finish(5000));
    EXPECT_EQ(sim.process->exitCode(), 0) << signal;
    struct stat st;
    // lstat looks at the link itself. stat would follow it and also fail once the terminal was
    // gone, so a leftover link would pass unnoticed.
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link outlived the simulator";
    rmdir(folder.c_str());
  }
}

TEST(Sim, LinkReplacesOnlyAStaleLinkOfItsOwn) {
  const std::string folder = scratch();
  const std::string file = folder + "/file", foreign = folder + "/foreign",
                    stale = folder + "/stale";
  std::ofstream(file) << "keep me";
  ASSERT_EQ(symlink("/etc/hostname", foreign.c_str()), 0);
  ASSERT_EQ(symlink("/dev/pts/999999", stale.c_str()), 0);
  // A plain file and a link that points outside /dev/pts must both be refused with status 1, and
  // the checks below show them unchanged.
  for (const std::string &path : {file, foreign}) {
    Sim sim({"--keys", "1", "--link", path});
    ASSERT_TRUE(sim.process->finish(5000));
    EXPECT_EQ(sim.process->exitCode(), 1);
    EXPECT_NE(sim.process->err().find("pinpad-sim: " + path), std::string::npos)
        << sim.process->err();
  }
  std::ifstream kept(file);
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "keep me");
  char target[256] = {};
  ASSERT_GT(readlink(foreign.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), "/etc/hostname");

  // This link points to a terminal number that should not exist, so the simulator may replace it.
  Sim sim({"--keys", "1", "--link", stale});
  ASSERT_FALSE(sim.device.empty()) << sim.process->err();
  EXPECT_EQ(runHost({"--port", stale}).status, 0);
  sim.process->signal(SIGTERM);
  ASSERT_TRUE(sim.process->finish(5000));
  // The stale link is not in this list because the simulator removes its own link on the signal;
  // rmdir works only on an empty folder.
  for (const std::string &path : {file, foreign}) unlink(path.c_str());
  rmdir(folder.c_str());
}

TEST(Sim, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {},  // no --keys and no terminal to type on
      {"--keys", "1", "--delay", "soon"},
      {"--keys", "1", "--once", "--once"},
      {"--keys", "12\\q34"},
      {"--keys", "1", "--hangup-after", "-1"},
      {"--keys", "1", "--link"},
      {"--keys", "1", "--frobnicate"},
  };
  for (const auto &args : cases) {
    Sim sim(args);
    ASSERT_TRUE(sim.process->finish(5000));
    // Status 2 marks a usage error, as opposed to the 1 given for a link path that cannot be used.
    EXPECT_EQ(sim.process->exitCode(), 2) << ::testing::PrintToString(args);
    EXPECT_NE(sim.process->err().find("usage: pinpad-sim"), std::string::npos);
    // The 34 comes from "12\q34": a message about a bad escape must not repeat the keys.
    EXPECT_EQ(sim.process->err().find("34"), std::string::npos) << sim.process->err();
  }
}

TEST(Sim, HelpAndVersion) {
  Sim help({"--help"});
  ASSERT_TRUE(help.process->finish(5000));
  EXPECT_EQ(help.process->exitCode(), 0);
  EXPECT_NE(help.process->out().find("usage: pinpad-sim"), std::string::npos);
  Sim version({"--version"});
  ASSERT_TRUE(version.process->finish(5000));
  EXPECT_EQ(version.process->out().rfind("pinpad-sim ", 0), 0u);
}

}  // namespace
