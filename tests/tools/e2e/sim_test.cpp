// SPDX-License-Identifier: MIT
// pinpad-sim on one side, pinpad-host --port on the other: two separate
// programs meeting on a pseudo-terminal, as an integrator's host would meet
// the simulated pad.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/tools.h"

namespace {

using tests::Launch;
using tests::LineClient;
using tests::Process;
using tests::runHost;
using tests::Sim;

using Result = tests::Finished;

Result runHostMerged(const std::vector<std::string> &args) {
  Launch merged;
  merged.mergeErr = true;
  return runHost(args, merged);
}

std::string scratch() { return tests::scratchFolder(); }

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

INSTANTIATE_TEST_SUITE_P(
    E2E, SimAndHost,
    ::testing::Values(
        ExchangeCase{"WholePin", {"--keys", "1234"}, {}, "PIN entered: 4 characters ****\n"},
        ExchangeCase{"WholePinWithItsOwnEnd",
                     {"--keys", "12\\b345\\r", "--gap", "5"},
                     {"pin"},
                     "PIN entered: 3 characters ***\n"},
        ExchangeCase{"OpenCommandOne", {"--keys", "12\\r"}, {"keys"}, "* * CR\n"},
        ExchangeCase{"OpenCommandTwo",
                     {"--keys", "\\x0212\\x03", "--gap", "10"},
                     {"keys", "--open", "2"},
                     "STX * * ETX\n"},
        ExchangeCase{"NulLeftOutOfKeySessions", {"--keys", "1\\0\\r"}, {"keys"}, "* CR\n"},
        // A key-by-key session ends as a person ends it, with Enter...
        ExchangeCase{"KeySessionEndsWithEnter", {"--keys", "1234"}, {"keys"}, "* * * * CR\n"},
        ExchangeCase{
            "KeySessionTwoEndsWithEnter", {"--keys", "12"}, {"keys", "--open", "2"}, "* * CR\n"},
        // ... unless the keys end it themselves.
        ExchangeCase{"KeySessionWithItsOwnLf", {"--keys", "12\\n"}, {"keys"}, "* * LF\n"},
        ExchangeCase{"KeySessionWithItsOwnEtx", {"--keys", "1\\x03"}, {"keys"}, "* ETX\n"},
        ExchangeCase{
            "OptionsJoinedToTheirValues", {"--keys=1234", "--delay=0"}, {"keys"}, "* * * * CR\n"}),
    [](const auto &info) { return std::string(info.param.name); });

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
  EXPECT_EQ(sim.process->err().find("send"), std::string::npos);
}

TEST(Sim, HangUpIsReportedByTheHost) {
  Sim sim({"--keys", "1234\\r", "--hangup-after", "2"});
  // One stream, as a terminal shows it: the key names end their line before
  // the message comes.
  const Result run = runHostMerged({"--port", sim.device, "keys"});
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
  for (const char *line : {"pad on /dev/pts/", "recv 1B 49  entry command", "send STX", "send *",
                           "send *", "send ETX"}) {
    at = trace.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << " not in order in\n" << trace;
    ++at;
  }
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
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), sim.device);
    EXPECT_EQ(runHost({"--port", link}).status, 0);
    sim.process->signal(signal);
    ASSERT_TRUE(sim.process->finish(5000));
    EXPECT_EQ(sim.process->exitCode(), 0) << signal;
    struct stat st;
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

  Sim sim({"--keys", "1", "--link", stale});
  ASSERT_FALSE(sim.device.empty()) << sim.process->err();
  EXPECT_EQ(runHost({"--port", stale}).status, 0);
  sim.process->signal(SIGTERM);
  ASSERT_TRUE(sim.process->finish(5000));
  for (const std::string &path : {file, foreign}) unlink(path.c_str());
  rmdir(folder.c_str());
}

TEST(Sim, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {},  // no --keys and no terminal to type on
      {"--keys", "1", "--delay", "soon"},
      {"--keys", "1", "--delay", "10ms"},
      {"--keys", "1", "--delay", "600001"},
      {"--keys", "1", "--gap", "-1"},
      {"--keys", "1", "--once=yes"},
      {"--keys", "1", "--once", "--once"},
      {"--keys", "12\\q34"},
      {"--keys", "1", "--hangup-after", "-1"},
      {"--keys", "1", "--link"},
      {"--keys", "1", "--frobnicate"},
  };
  for (const auto &args : cases) {
    Sim sim(args);
    ASSERT_TRUE(sim.process->finish(5000));
    EXPECT_EQ(sim.process->exitCode(), 2) << ::testing::PrintToString(args);
    EXPECT_NE(sim.process->err().find("usage: pinpad-sim"), std::string::npos);
    // The synopsis and where to read on, not the whole help.
    EXPECT_NE(sim.process->err().find("Try 'pinpad-sim --help' for more."), std::string::npos);
    EXPECT_EQ(sim.process->err().find("hang up after N bytes"), std::string::npos)
        << sim.process->err();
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

std::string hex(const std::vector<LineClient::Byte> &bytes) {
  std::string out;
  for (const auto &b : bytes) {
    char two[4];
    snprintf(two, sizeof two, "%02X", b.value);
    out += two;
  }
  return out;
}

// The simulator as a raw client sees it: what it sends, byte by byte.
TEST(SimReply, WhatTheLineCarries) {
  struct Case {
    const char *name;
    std::vector<std::string> sim;
    std::string command;
    std::string reply;  // hex
  } cases[] = {
      {"entry: STX, keys, ETX", {"--keys", "12"}, "\x1bI", "02313203"},
      {"no ETX after an end of its own", {"--keys", "12\\r"}, "\x1bI", "0231320D"},
      {"key session: no NUL, Enter at the end",
       {"--keys",
        "1\\0"
        "2"},
       "\x82",
       "31320D"},
      {"key session, second command",
       {"--keys", "1"},
       "\x1b"
       "E\x81",
       "310D"},
      {"a byte it does not know, then the entry", {"--keys", "7"}, "Z\x1bI", "023703"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = c.sim;
    args.insert(args.end(), {"--delay", "0"});
    Sim sim(args);
    ASSERT_FALSE(sim.device.empty()) << c.name;
    LineClient line(sim.device);
    ASSERT_TRUE(line.ok());
    line.send(c.command);
    const auto got = line.read(c.reply.size() / 2 + 1, 600);
    EXPECT_EQ(hex(got), c.reply) << c.name;
  }
}

// --delay to the first byte of a reply, --gap between one byte and the next.
// A byte read late makes the gap to the next look short, so the least each
// may take is counted from the command.
TEST(SimReply, DelayAndGapAreHonoured) {
  tests::untilOnTime([] {
    Sim sim({"--keys", "12", "--delay", "300", "--gap", "150"});
    LineClient line(sim.device);
    ASSERT_TRUE(line.ok());
    const long sent = line.msSinceStart();
    line.send("\x1bI");
    const auto got = line.read(4, 3000);
    ASSERT_EQ(hex(got), "02313203");
    EXPECT_GE(got[0].ms - sent, 290);
    EXPECT_LT(got[0].ms - sent, 290 + 400);
    for (size_t i = 1; i < got.size(); ++i) {
      EXPECT_GE(got[i].ms - sent, 290 + 140 * static_cast<long>(i)) << i;
      EXPECT_LT(got[i].ms - got[i - 1].ms, 140 + 400) << i;
    }
  });
}

// Times that are not round, measured: the delay to the first byte and the
// gap between each and the next.
TEST(SimReply, DelayAndGapAreTakenAsGiven) {
  tests::untilOnTime([] {
    Sim sim({"--keys", "123", "--delay", "137", "--gap", "73"});
    LineClient line(sim.device);
    ASSERT_TRUE(line.ok());
    const long sent = line.msSinceStart();
    line.send("\x1bI");
    const auto got = line.read(5, 3000);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_NEAR(got[0].ms - sent, 137, 40);
    for (size_t i = 1; i < got.size(); ++i) EXPECT_NEAR(got[i].ms - got[i - 1].ms, 73, 30) << i;
  });
}

// --hangup-after 0 hangs up before the first byte of the reply.
TEST(SimReply, HangUpAfterNoByte) {
  Sim sim({"--keys", "1234", "--hangup-after", "0"});
  ASSERT_FALSE(sim.device.empty());
  const tests::Finished host = runHost({"--port", sim.device, "keys"});
  EXPECT_EQ(host.status, 1);
  EXPECT_NE(host.err.find("hung up"), std::string::npos) << host.err;
  EXPECT_EQ(host.out.find('*'), std::string::npos) << host.out;
  ASSERT_TRUE(sim.process->finish(5000));
  EXPECT_EQ(sim.process->exitCode(), 0);
}

// The line is raw from the start: a host that looks before it sets anything
// finds nothing cooked or echoed.
TEST(SimLine, IsRawBeforeAnyHostSetsIt) {
  Sim sim({"--keys", "1"});
  ASSERT_FALSE(sim.device.empty());
  const int fd = open(sim.device.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  struct termios t;
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  close(fd);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
}

// A number out of an option's range is refused with the range --help
// gives; --hangup-after's too, which once took anything a long holds.
TEST(Sim, RangesAreSaidAsTheHelpSaysThem) {
  Launch help;
  help.args = {PINPAD_SIM_PATH, "--help"};
  const tests::Finished shown = tests::runToEnd(help);
  const struct {
    const char *option, *value, *range;
  } cases[] = {
      {"--hangup-after", "1000001", "0 to 1000000"},
      {"--hangup-after", "9223372036854775807", "0 to 1000000"},
      {"--gap", "60001", "0 to 60000"},
  };
  for (const auto &c : cases) {
    Launch launch;
    launch.args = {PINPAD_SIM_PATH, "--keys", "1", c.option, c.value};
    const tests::Finished run = tests::runToEnd(launch);
    EXPECT_EQ(run.status, 2) << c.option << " " << c.value;
    EXPECT_NE(run.err.find(std::string("pinpad-sim: ") + c.option + " takes a whole number from " +
                           c.range + "\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(shown.out.find(c.range), std::string::npos) << shown.out;
  }
}

// A number past what its option's type holds is refused, not wrapped.
TEST(Sim, NumbersTooLargeAreRefused) {
  for (const char *option : {"--delay", "--gap", "--hangup-after"}) {
    Launch launch;
    launch.args = {PINPAD_SIM_PATH, "--keys", "1", option, "99999999999999999999999"};
    const tests::Finished run = tests::runToEnd(launch);
    EXPECT_EQ(run.status, 2) << option;
    EXPECT_NE(run.err.find(std::string(option) + " takes a whole number"), std::string::npos)
        << run.err;
  }
}

// A host that sends the entry command and reads nothing: the line fills,
// and the simulator waits for it rather than spin.
TEST(SimLoad, AFullLineIsWaitedForNotSpunOn) {
  if (tests::emulated()) GTEST_SKIP() << "processor time is the emulator's";
  Sim sim({"--keys", std::string(70000, '5'), "--delay", "0"});
  ASSERT_FALSE(sim.device.empty());
  LineClient line(sim.device);
  ASSERT_TRUE(line.ok());
  line.send("\x1bI");
  usleep(300'000);  // the line is full by now
  const long before = tests::cpuTicks(sim.process->pid());
  usleep(1'500'000);
  const long used = tests::cpuTicks(sim.process->pid()) - before;
  // Spinning takes all of 1.5 s (150 ticks at 100 a second).
  EXPECT_LT(used, 30) << used << " ticks of processor time in 1.5 s";
}

// The rest of a reply is for the host that asked: once it has closed the
// line, the next host gets its own reply from the first byte.
TEST(SimLoad, AReplyNoHostReadsIsDropped) {
  const std::string keys(70000, '5');
  Sim sim({"--keys", keys, "--delay", "0"});
  ASSERT_FALSE(sim.device.empty());
  {
    LineClient first(sim.device);
    first.send("\x1bI");
    EXPECT_EQ(first.read(10, 1000).size(), 10u);
  }
  // While the simulator still has bytes of that reply to send, but long
  // enough for it to see the close on a loaded machine: nothing it shows
  // tells when it has.
  usleep(1'000'000);
  LineClient second(sim.device);
  second.discardInput();
  EXPECT_EQ(second.readUntilQuiet(200, 1000).size(), 0u) << "bytes of the last host's reply";
  second.send("\x1bI");
  const std::string reply = second.readUntilQuiet(500, 20000);
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply[0], '\x02');
  EXPECT_EQ(reply.size(), keys.size() + 2);
}

// --once ends after the close command, whether or not the host read every
// key.
TEST(SimOnce, EndsAtTheCloseCommand) {
  Sim sim({"--keys", std::string(2000, '5'), "--once", "--delay", "0"});
  const Result run = runHost({"--port", sim.device, "keys", "--count", "1"});
  EXPECT_EQ(run.status, 0) << run.err;
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(sim.process->finish(10000));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - ended)
                        .count();
  EXPECT_EQ(sim.process->exitCode(), 0);
  EXPECT_LT(took, 1500) << "the simulator waited " << took << " ms after the close command";
}

// A silent pad types nothing: it starts in a script without keys.
TEST(SimSilent, StartsWithoutKeysOrTerminal) {
  Sim sim({"--silent", "--trace"});
  ASSERT_EQ(sim.device.rfind("/dev/pts/", 0), 0u) << sim.process->err();
  LineClient line(sim.device);
  line.send("\x1bI");
  EXPECT_TRUE(line.read(1, 500).empty());
  ASSERT_TRUE(sim.process->waitForErr("entry command (silent: no answer)")) << sim.process->err();
  sim.process->signal(SIGTERM);
  ASSERT_TRUE(sim.process->finish(5000));
  EXPECT_EQ(sim.process->exitCode(), 0);
}

std::string linkOf(const std::string &path) {
  char target[256] = {};
  return readlink(path.c_str(), target, sizeof target - 1) > 0 ? target : "";
}

// A simulator that was killed leaves its link behind; the next one takes it
// over when the terminal it names is gone or is the one it was given, and
// keeps it when another program has that terminal now. Which terminal comes
// next is the machine's to say, where others open terminals all the time:
// the case has terminals of its own, and there the lowest free comes next.
TEST(SimLink, AKilledSimulatorsLinkIsTakenOver) {
  std::string why;
  const bool own = tests::withOwnTerminals(
      [] {
        const std::string link = scratch() + "/pad";
        // Started, used and killed; the device it was given.
        const auto startUseKill = [&link](const char *round) {
          Sim sim({"--keys", "1", "--link", link});
          EXPECT_FALSE(sim.device.empty()) << round << ": " << sim.process->err();
          EXPECT_EQ(linkOf(link), sim.device) << round;
          EXPECT_EQ(runHost({"--port", link}).out, "PIN entered: 1 character *\n") << round;
          sim.process->signal(SIGKILL);
          EXPECT_TRUE(sim.process->finish(5000)) << round;
          EXPECT_EQ(linkOf(link), sim.device) << round << ": SIGKILL cannot remove it";
          return sim.device;
        };
        auto lowest = std::make_unique<tests::PtyPair>();
        ASSERT_FALSE(lowest->device.empty());
        const std::string first = startUseKill("first");
        ASSERT_NE(first, lowest->device);
        EXPECT_EQ(startUseKill("given the killed one's terminal"), first);
        lowest.reset();  // the next is given this one: the link's is gone
        const std::string second = startUseKill("given another terminal");
        EXPECT_NE(second, first);

        tests::PtyPair other;
        ASSERT_EQ(other.device, second) << "another program has the link's terminal";
        Sim kept({"--keys", "1", "--link", link});
        ASSERT_TRUE(kept.process->finish(5000));
        EXPECT_EQ(kept.process->exitCode(), 1);
        EXPECT_NE(kept.process->err().find("pinpad-sim: " + link + " is a link to " + second +
                                           ", which is in use"),
                  std::string::npos)
            << kept.process->err();
        EXPECT_EQ(linkOf(link), second);
      },
      &why);
  if (own) return;

  // No namespace here: the machine's terminals, which another program may
  // take between a kill and the next start.
  const std::string link = scratch() + "/pad";
  for (int round = 0; round < 3; ++round) {
    const std::string before = linkOf(link);
    Sim sim({"--keys", "1", "--link", link});
    if (sim.device.empty() && !before.empty() && access(before.c_str(), F_OK) == 0 &&
        sim.process->err().find("which is in use") != std::string::npos) {
      GTEST_SKIP() << "another program was given " << before << " meanwhile (" << why << ")";
    }
    ASSERT_FALSE(sim.device.empty()) << "round " << round << ": " << sim.process->err();
    EXPECT_EQ(linkOf(link), sim.device);
    EXPECT_EQ(runHost({"--port", link}).out, "PIN entered: 1 character *\n");
    sim.process->signal(SIGKILL);
    ASSERT_TRUE(sim.process->finish(5000));
    EXPECT_EQ(linkOf(link), sim.device) << "SIGKILL cannot remove it";
  }
}

// A dangling link to a serial device may be a pad that is unplugged: never
// taken over, only a stale link to a pseudo-terminal is.
TEST(SimLink, ADanglingLinkToASerialDeviceIsKept) {
  const std::string link = scratch() + "/pad";
  ASSERT_EQ(symlink("/dev/ttyUSB97", link.c_str()), 0);
  Sim sim({"--keys", "1", "--link", link});
  ASSERT_TRUE(sim.process->finish(5000));
  EXPECT_EQ(sim.process->exitCode(), 1) << sim.process->err();
  EXPECT_EQ(linkOf(link), "/dev/ttyUSB97");
}

TEST(SimLink, NeverTakesALinkThatIsNotItsOwn) {
  const std::string folder = scratch();
  const std::string live = folder + "/live", elsewhere = folder + "/elsewhere";
  Sim owner({"--keys", "1", "--link", live});
  ASSERT_FALSE(owner.device.empty());
  ASSERT_EQ(symlink((folder + "/gone").c_str(), elsewhere.c_str()), 0);
  for (const std::string &path : {live, elsewhere}) {
    Sim other({"--keys", "2", "--link", path});
    ASSERT_TRUE(other.process->finish(5000));
    EXPECT_EQ(other.process->exitCode(), 1) << path;
    EXPECT_NE(other.process->err().find("pinpad-sim: " + path), std::string::npos)
        << other.process->err();
  }
  EXPECT_EQ(linkOf(live), owner.device);
  EXPECT_EQ(linkOf(elsewhere), folder + "/gone");
  EXPECT_EQ(runHost({"--port", live}).out, "PIN entered: 1 character *\n");
  owner.process->signal(SIGTERM);
  ASSERT_TRUE(owner.process->finish(5000));
  unlink(elsewhere.c_str());
  rmdir(folder.c_str());
}

// A signal that ends the simulator by default: the link goes with it, and
// the simulator ends by that signal.
TEST(SimLink, GoneAfterAFatalSignal) {
  for (int signal : {SIGHUP, SIGQUIT, SIGUSR1}) {
    const std::string folder = scratch();
    const std::string link = folder + "/pad";
    Sim sim({"--keys", "1", "--link", link});
    ASSERT_FALSE(sim.device.empty());
    sim.process->signal(signal);
    ASSERT_TRUE(sim.process->finish(5000));
    EXPECT_EQ(sim.process->signalled(), signal);
    struct stat st;
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link outlived signal " << signal;
    rmdir(folder.c_str());
  }
}

// The simulator removes its link when it ends only while the link is still
// its own: one that another program put there since is left alone.
TEST(SimLink, AnotherProgramsLinkIsLeftAlone) {
  const std::string folder = tests::scratchFolder();
  const std::string link = folder + "/pad";
  Sim sim({"--keys", "1234", "--link", link});
  ASSERT_FALSE(sim.device.empty()) << sim.process->err();
  ASSERT_EQ(unlink(link.c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
  sim.process->signal(SIGTERM);
  ASSERT_TRUE(sim.process->finish(10000));
  EXPECT_EQ(sim.process->exitCode(), 0);
  char target[64] = {};
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << "the other link was removed";
  EXPECT_STREQ(target, "/dev/null");
}

// Key text given on the command line does not stay in the process list.
TEST(SimKeys, OverwrittenInTheArgumentList) {
  if (tests::emulated()) GTEST_SKIP() << "the process list shows the emulator's arguments";
  for (const std::vector<std::string> &args : {std::vector<std::string>{"--keys", "qwertyuiop"},
                                               std::vector<std::string>{"--keys=qwertyuiop"}}) {
    Sim sim(args);
    ASSERT_FALSE(sim.device.empty());
    const std::string listed = tests::commandLine(sim.process->pid());
    EXPECT_NE(listed.find("pinpad-sim"), std::string::npos);
    EXPECT_EQ(listed.find("qwerty"), std::string::npos);
  }
}

TEST(Sim, OutputErrorsAreSaid) {
  for (const char *option : {"--help", "--version"}) {
    Launch full;
    full.stdoutPath = "/dev/full";
    Sim sim({option}, full);
    ASSERT_TRUE(sim.process->finish(5000));
    EXPECT_EQ(sim.process->exitCode(), 1) << option;
    EXPECT_NE(sim.process->err().find("pinpad-sim: cannot write to standard output: No space"),
              std::string::npos)
        << sim.process->err();
  }
}

// A device line no one can read is a pad no one finds: it ends there, its
// link taken back, whichever pad it is. The line is flushed as it is
// printed, so the failure is said by the stream's state, as it always was:
// "Input/output error", whatever the write's own error.
TEST(Sim, ADeviceLineThatCannotBeWrittenEndsThePad) {
  const std::string folder = scratch();
  const std::string scenario = folder + "/entry.scn";
  std::ofstream(scenario) << "pinpad-scenario 1\nexpect entry\nsend STX key ETX\n";
  const std::vector<std::vector<std::string>> pads = {
      {"--keys", "1"},
      {"--silent"},
      {"--play", scenario, "--keys", "1"},
  };
  for (const std::vector<std::string> &pad : pads) {
    std::vector<std::string> args = pad;
    const std::string link = folder + "/pad";
    args.insert(args.end(), {"--link", link});
    Launch full;
    full.stdoutPath = "/dev/full";
    Sim sim(args, full);
    ASSERT_TRUE(sim.process->finish(5000)) << pad[0];
    EXPECT_EQ(sim.process->exitCode(), 1) << pad[0];
    EXPECT_EQ(sim.process->err(),
              "pinpad-sim: cannot write to standard output: Input/output error\n")
        << pad[0];
    struct stat st;
    EXPECT_NE(lstat(link.c_str(), &st), 0) << pad[0] << ": the link outlived the simulator";
  }
}

}  // namespace
