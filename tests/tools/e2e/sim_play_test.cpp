// SPDX-License-Identifier: MIT
// pinpad-sim --play: scenarios played to a host as separate programs, the
// examples of pinpad-scenario(5) as written, and scenarios with mistakes
// refused before any line is made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/tools.h"

namespace {

using tests::Launch;
using tests::LineClient;
using tests::runHost;
using tests::Sim;

std::string writeScenario(const std::string &text) {
  static int count = 0;
  const std::string path = tests::scratchFolder() + "/s" + std::to_string(++count) + ".scn";
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// The example blocks of the manual page, as a reader copies them.
std::vector<std::string> pageExamples() {
  std::ifstream page(SCENARIO_PAGE);
  std::vector<std::string> examples;
  std::string line, block;
  bool inside = false, examplesSection = false;
  while (std::getline(page, line)) {
    if (line == ".Sh EXAMPLES") examplesSection = true;
    if (!examplesSection) continue;
    if (line.rfind(".Bd -literal", 0) == 0) {
      inside = true;
      block.clear();
    } else if (inside && line == ".Ed") {
      inside = false;
      examples.push_back(block);
    } else if (inside) {
      block += line + "\n";
    }
  }
  return examples;
}

struct HostRun {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;  // a part of it
};

struct ExampleCase {
  const char *name;
  size_t index;  // among the page's examples
  std::string keys;
  std::vector<HostRun> runs;
  int simStatus;
  bool throughTap = false;  // the host on a pinpad-tap before the pad
};

void PrintTo(const ExampleCase &c, std::ostream *os) { *os << c.name; }

class PageExample : public ::testing::TestWithParam<ExampleCase> {};

TEST_P(PageExample, PlaysAsTheManualPageSays) {
  const ExampleCase &c = GetParam();
  const std::vector<std::string> examples = pageExamples();
  ASSERT_LT(c.index, examples.size());
  Sim sim({"--play", writeScenario(examples[c.index]), "--keys", c.keys});
  ASSERT_EQ(sim.device.rfind("/dev/pts/", 0), 0u) << sim.process->err();
  std::unique_ptr<Sim> tap;
  if (c.throughTap) {
    tap = std::make_unique<Sim>(std::vector<std::string>{"--port", sim.device}, Launch{},
                                PINPAD_TAP_PATH);
    ASSERT_FALSE(tap->device.empty()) << tap->process->err();
  }
  for (const HostRun &run : c.runs) {
    std::vector<std::string> args = {"--port", tap ? tap->device : sim.device};
    args.insert(args.end(), run.args.begin(), run.args.end());
    const tests::Finished host = runHost(args);
    EXPECT_EQ(host.status, run.status) << host.err;
    EXPECT_EQ(host.out, run.out);
    EXPECT_NE(host.err.find(run.err), std::string::npos) << host.err;
  }
  ASSERT_TRUE(sim.process->finish(10000));
  EXPECT_EQ(sim.process->exitCode(), c.simStatus) << sim.process->err();
  if (tap) {
    // The pad's line hung up: the tap says so and ends, as its page says.
    ASSERT_TRUE(tap->process->finish(10000));
    EXPECT_EQ(tap->process->exitCode(), 1);
    EXPECT_NE(tap->process->err().find("pinpad-tap: the line " + sim.device + " hung up"),
              std::string::npos)
        << tap->process->err();
  }
}

const std::string kFour = "PIN entered: 4 characters ****\n";

INSTANTIATE_TEST_SUITE_P(
    Scenario, PageExample,
    ::testing::Values(
        ExampleCase{"WholePin", 0, "1234", {{{}, 0, kFour, ""}}, 0},
        ExampleCase{"KeyByKey", 1, "12", {{{"keys"}, 0, "* * CR\n", ""}}, 0},
        ExampleCase{"ThirdEntryLate",
                    2,
                    "123412341234",
                    {{{}, 0, kFour, ""}, {{}, 0, kFour, ""}, {{}, 0, kFour, ""}},
                    0},
        ExampleCase{"StrayByte", 3, "1234", {{{}, 0, "PIN entered: 5 characters *****\n", ""}}, 0},
        ExampleCase{"HangUpMidSession",
                    4,
                    "12",
                    {{{"keys"}, 1, "* *\n", "pinpad-host: the line hung up"}},
                    0},
        ExampleCase{"HangUpMidSessionThroughTheTap",
                    4,
                    "12",
                    {{{"keys"}, 1, "* *\n", "pinpad-host: the line hung up"}},
                    0,
                    true}),
    [](const ::testing::TestParamInfo<ExampleCase> &info) { return std::string(info.param.name); });

TEST(Scenario, ThePageHasAnExampleForEveryCase) {
  // Every example block but the version line alone is a case above.
  EXPECT_EQ(pageExamples().size(), 5u);
}

// Delays as the scenario says them, and --speed playing them F times as
// fast, in any ordinary form of a number.
TEST(Scenario, DelaysAreKeptAndScaled) {
  const std::string path = writeScenario(
      "pinpad-scenario 1\nexpect entry\nsend after 300 STX\nsilent 120\nsend after 80 key ETX\n");
  struct Speed {
    const char *speed;
    long first, second;  // ms from the command
  } speeds[] = {{"1", 300, 500}, {"2", 150, 250}, {"0.8", 375, 625}, {"2e0", 150, 250},
                {"0", 0, 0}};
  for (const Speed &s : speeds) {
    tests::untilOnTime([&] {
      Sim sim({"--play", path, "--speed", s.speed, "--keys", "~"});
      ASSERT_FALSE(sim.device.empty()) << sim.process->err();
      LineClient client(sim.device);
      ASSERT_TRUE(client.ok());
      const long sent = client.msSinceStart();
      client.send("\x1b\x49");
      const std::vector<LineClient::Byte> bytes = client.read(3, 5000);
      ASSERT_EQ(bytes.size(), 3u) << s.speed;
      EXPECT_EQ(bytes[0].value, 0x02);
      EXPECT_EQ(bytes[1].value, '~');
      EXPECT_EQ(bytes[2].value, 0x03);
      EXPECT_NEAR(bytes[0].ms - sent, s.first, 40) << "--speed " << s.speed;
      EXPECT_NEAR(bytes[2].ms - sent, s.second, 40) << "--speed " << s.speed;
      ASSERT_TRUE(sim.process->finish(5000));
      EXPECT_EQ(sim.process->exitCode(), 0);
    });
  }
}

struct UnexpectedCase {
  const char *name;
  std::string scenario;
  std::string hostSends;
  std::string message;
};

void PrintTo(const UnexpectedCase &c, std::ostream *os) { *os << c.name; }

class Unexpected : public ::testing::TestWithParam<UnexpectedCase> {};

// A scenario is a test: a host that does something else fails it, with the
// step's line, and the trace shows the exchange up to there.
TEST_P(Unexpected, FailsTheScenario) {
  const UnexpectedCase &c = GetParam();
  const std::string path = writeScenario(c.scenario);
  Sim sim({"--play", path, "--keys", "1234", "--trace"});
  ASSERT_FALSE(sim.device.empty()) << sim.process->err();
  LineClient client(sim.device);
  ASSERT_TRUE(client.ok());
  client.send(c.hostSends);
  ASSERT_TRUE(sim.process->finish(5000));
  EXPECT_EQ(sim.process->exitCode(), 1);
  EXPECT_NE(sim.process->err().find("pinpad-sim: " + path + ":" + c.message), std::string::npos)
      << sim.process->err();
  for (const char *never : {"7391", "37 33 39 31", "42 37"}) {
    EXPECT_EQ(sim.process->err().find(never), std::string::npos) << sim.process->err();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenario, Unexpected,
    ::testing::Values(
        UnexpectedCase{"AnotherCommand", "pinpad-scenario 1\n# open first\nexpect open1\n",
                       "\x1b\x49",
                       "3: expected the open command 1, the host sent 1B 49 (the entry command)"},
        UnexpectedCase{"NoneInTime", "pinpad-scenario 1\nexpect entry within 300\n", "",
                       "2: expected the entry command within 300 ms, and none came"},
        UnexpectedCase{"PartOfIt", "pinpad-scenario 1\nexpect 0x1B 0x45 0x81 within 300\n", "\x1b",
                       "2: expected the open command 2 within 300 ms, the host sent only part"},
        UnexpectedCase{"InARepeat",
                       "pinpad-scenario 1\nrepeat 2\n expect entry\n send STX key ETX\nend\n"
                       "expect close\n",
                       std::string("\x1b\x49\x1b\x49\x82", 5),
                       "6: expected the close command, the host sent 82 (the open command 1)"},
        // A host whose line echoes sends the PIN back as a terminal shows
        // it: named by the trace's rules, never in hex.
        UnexpectedCase{"AnEcho", "pinpad-scenario 1\nexpect close\n", "^B7391^C",
                       "2: expected the close command, the host sent caret * * * * * caret *\n"}),
    [](const ::testing::TestParamInfo<UnexpectedCase> &info) {
      return std::string(info.param.name);
    });

struct BadFileCase {
  const char *name;
  std::string text;  // "" for a file that is not there
  std::string message;
};

void PrintTo(const BadFileCase &c, std::ostream *os) { *os << c.name; }

class BadFile : public ::testing::TestWithParam<BadFileCase> {};

std::string nested(int depth, const std::string &count, const std::string &inside) {
  std::string text = "pinpad-scenario 1\n";
  for (int i = 0; i < depth; ++i) text += "repeat " + count + "\n";
  text += inside;
  for (int i = 0; i < depth; ++i) text += "end\n";
  return text;
}

// The line the byte at `offset` stands on.
std::string lineAt(const std::string &text, size_t offset) {
  return std::to_string(1 + std::count(text.begin(), text.begin() + offset, '\n'));
}

std::string lines(size_t count, const std::string &line) {
  std::string text = "pinpad-scenario 1\n";
  text.reserve(text.size() + count * line.size());
  for (size_t i = 0; i < count; ++i) text += line;
  return text;
}

// Refused before the line is made: no device line, exit 2, the file, the
// line and what is wrong, with no usage text after it (a scenario's mistake
// is no mistake of the command line), and no byte of the file that a
// terminal would take for a control.
TEST_P(BadFile, IsRefusedBeforeTheLineIsMade) {
  const BadFileCase &c = GetParam();
  const std::string path =
      c.text.empty() ? tests::scratchFolder() + "/none.scn" : writeScenario(c.text);
  Launch launch;
  launch.args = {PINPAD_SIM_PATH, "--play", path, "--keys", "1234"};
  const tests::Finished run = tests::runToEnd(launch);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  const std::string want = c.text.empty()
                               ? "pinpad-sim: cannot read " + path + ": No such file or directory"
                               : "pinpad-sim: " + path + c.message;
  EXPECT_NE(run.err.find(want), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("--help"), std::string::npos) << run.err;
  EXPECT_LT(run.err.size(), 400u) << run.err;
  for (char byte : run.err) EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte < 0x7F)) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Scenario, BadFile,
    ::testing::Values(
        BadFileCase{"NoSuchFile", "", ""},
        BadFileCase{"NoVersionLine", "expect entry\n", ":1: not a scenario"},
        BadFileCase{"AnotherVersion", "pinpad-scenario 2\n", ":1: version '2' is not known"},
        BadFileCase{"MoreOnTheVersionLine", "pinpad-scenario 1 1\nexpect entry\n",
                    ":1: not a scenario: the first line must be 'pinpad-scenario 1'"},
        BadFileCase{"UnknownStep", "pinpad-scenario 1\n\nsned STX\n",
                    ":3: unknown step 'sned' (expect, send, silent, hangup, repeat, end)"},
        BadFileCase{"BadHex", "pinpad-scenario 1\nsend STX 0x3G\n", ":2: '0x3G' is no byte"},
        BadFileCase{"WaitWithoutCommand", "pinpad-scenario 1\nexpect within 50\n",
                    ":2: a wait without a command (entry, open1, open2, close or bytes)"},
        BadFileCase{"CutOff", "pinpad-scenario 1\nexpect entry\nsend after 20",
                    ":3: the last line has no end"},
        BadFileCase{"CrOnly", "pinpad-scenario 1\rexpect entry\r",
                    ":1: its lines end in CR alone"},
        BadFileCase{"TooLong", "pinpad-scenario 1\nsilent 600001\n", ":2: silent takes a time"},
        BadFileCase{"RepeatTooOften", "pinpad-scenario 1\nrepeat 10001\nsilent 0\nend\n",
                    ":2: repeat takes a count, 1 to 10000"},
        BadFileCase{"TooManyKeysAtOnce", "pinpad-scenario 1\nsend key*257\n",
                    ":2: key*N takes a count, 1 to 256"},
        BadFileCase{"NoKeys", "pinpad-scenario 1\nsend key*0\n", ":2: key*N takes a count"},
        BadFileCase{"AStarIsNoByte", "pinpad-scenario 1\nsend STX * ETX\n", ":2: '*' is no byte"},
        BadFileCase{"EndAlone", "pinpad-scenario 1\nend\n", ":2: end without a repeat"},
        BadFileCase{"RepeatOfNothing", "pinpad-scenario 1\nrepeat 2\n# nothing\nend\n",
                    ":2: a repeat of nothing"},
        BadFileCase{"RepeatOpen", "pinpad-scenario 1\nrepeat 2\nexpect entry\n",
                    ":2: repeat without its end"},
        BadFileCase{"NoSteps", "pinpad-scenario 1\n# a comment\n\n",
                    ":3: no steps: the scenario does nothing"},
        BadFileCase{"AfterTheHangup", "pinpad-scenario 1\nexpect entry\nhangup\nsend STX\n",
                    ":4: nothing plays after the hangup of line 3"},
        BadFileCase{"ARepeatedHangup", "pinpad-scenario 1\nrepeat 2\nhangup\nend\n",
                    ":3: a hangup ends the scenario: it cannot be repeated"},
        BadFileCase{"OneKeyTooFew", "pinpad-scenario 1\nexpect entry\nsend STX key*5 ETX\n",
                    ": an entry or session of it takes 5 keys, --keys gives 4"},
        BadFileCase{"TooFewKeys", "pinpad-scenario 1\nrepeat 2\nsend key*3\nend\n",
                    ": an entry or session of it takes 6 keys, --keys gives 4"},
        // Products of repeats that once wrapped to 0 keys, and let the
        // player read past the keys.
        BadFileCase{"KeysOfNestedRepeats", nested(2, "1000", "send key*256\n"),
                    ": an entry or session of it takes 256000000 keys, --keys gives 4"},
        BadFileCase{"StepsOfNestedRepeats", nested(16, "10000", "send key\n"),
                    ":16: it plays more than 1000000 steps in all"},
        BadFileCase{"KeysOfRepeatsFourDeep", nested(4, "8192", "repeat 16\nsend key*256\nend\n"),
                    ":4: it plays more than 1000000 steps in all"},
        BadFileCase{"NestedTooDeep", nested(17, "1", "silent 0\n"),
                    ":18: repeats nest more than 16 deep"},
        BadFileCase{"NestedDeepAsAFileCanBe", nested(300000, "1", "silent 0\n"),
                    ":18: repeats nest more than 16 deep"},
        BadFileCase{"TooManySteps", lines(100001, "silent 0\n"),
                    ":100002: more than 100000 steps"},
        BadFileCase{"ALineTooLong", "pinpad-scenario 1\nsend" + std::string(5000, ' ') + "STX\n",
                    ":2: longer than 4096 bytes"},
        BadFileCase{"ALineOneTooLongWithCrLf",
                    "pinpad-scenario 1\r\nsend" + std::string(4090, ' ') + "STX\r\n",
                    ":2: longer than 4096 bytes"},
        BadFileCase{"TooLarge", lines(600000, "send STX\n"),
                    ":" + lineAt(lines(600000, "send STX\n"), 4 << 20) +
                        ": the file is larger than 4 MiB"},
        BadFileCase{"ControlBytesShownByName",
                    "pinpad-scenario 1\nsned\x1b[31m\x07\x9b\n",
                    ":2: unknown step 'sned<ESC>[31m<0x07><0x9B>'"},
        BadFileCase{"ALongWordQuotedInPart", "pinpad-scenario 1\n" + std::string(3000, 'x') + "\n",
                    ":2: unknown step '" + std::string(32, 'x') + "...'"},
        BadFileCase{"ControlBytesInTheVersion", "pinpad-scenario \x1b]0;x\x07\n",
                    ":1: version '<ESC>]0;x<0x07>' is not known"}),
    [](const ::testing::TestParamInfo<BadFileCase> &info) { return std::string(info.param.name); });

// What is no file is named as what it is; the simulator's memory stays
// bounded however much a device gives.
TEST(Scenario, WhatIsNoFileIsRefused) {
  const std::string folder = tests::scratchFolder();
  const struct {
    std::string path;
    std::string says;
  } cases[] = {{folder, "cannot read " + folder + ": it is a directory"},
               {"/dev/zero", "/dev/zero:1: the file is larger than 4 MiB, more than a scenario ever is"}};
  for (const auto &c : cases) {
    Launch launch;
    launch.args = {PINPAD_SIM_PATH, "--play", c.path, "--keys", "1234"};
    const tests::Finished run = tests::runToEnd(launch);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.err, "pinpad-sim: " + c.says + "\n");
  }
}

// A scenario from a pipe that never ends: a stop ends the reading, in
// order.
TEST(Scenario, AStopEndsTheReadingOfAPipe) {
  const std::string fifo = tests::scratchFolder() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // never writes
  ASSERT_GE(writer, 0);
  Launch launch;
  launch.args = {PINPAD_SIM_PATH, "--play", fifo, "--keys", "1"};
  tests::Process sim(launch);
  usleep(300'000);
  sim.signal(SIGTERM);
  ASSERT_TRUE(sim.finish(2000));
  EXPECT_EQ(sim.exitCode(), 0) << sim.err();
  EXPECT_EQ(sim.out(), "");
  close(writer);
}

// Whether the program `pid` has `path` open.
bool holdsOpen(pid_t pid, const std::string &path) {
  std::error_code failed;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto &entry : std::filesystem::directory_iterator(folder, failed)) {
    if (std::filesystem::read_symlink(entry.path(), failed) == path) return true;
  }
  return false;
}

// A FIFO that has no writer yet is waited on: a stop meanwhile (SIGINT,
// SIGTERM) is a stop, exit 0 with nothing said, not an empty file; SIGHUP
// ends it by that signal, as it does whatever the simulator is doing.
TEST(Scenario, AStopBeforeAFifoHasItsWriterIsAStop) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    const std::string fifo = tests::scratchFolder() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Launch launch;
    launch.args = {PINPAD_SIM_PATH, "--play", fifo, "--keys", "1"};
    tests::Process sim(launch);
    for (int i = 0; i < 500 && !holdsOpen(sim.pid(), fifo); ++i) usleep(10'000);
    ASSERT_TRUE(holdsOpen(sim.pid(), fifo));
    usleep(100'000);
    sim.signal(signal);
    ASSERT_TRUE(sim.finish(3000)) << signal;
    EXPECT_EQ(sim.exitCode(), signal == SIGHUP ? -1 : 0) << signal << ": " << sim.err();
    EXPECT_EQ(sim.signalled(), signal == SIGHUP ? SIGHUP : 0) << signal;
    EXPECT_EQ(sim.err(), "") << signal;
    EXPECT_EQ(sim.out(), "");
  }
}

// ... and a writer that comes late is read to its end and played.
TEST(Scenario, AFifoIsReadOnceItsWriterComes) {
  const std::string fifo = tests::scratchFolder() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    usleep(300'000);
    const int fd = open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    const std::string text = "pinpad-scenario 1\nexpect entry\nsend STX key*4 ETX\n";
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  });
  Sim sim({"--play", fifo, "--keys", "1234", "--speed", "0"});
  writer.join();
  ASSERT_FALSE(sim.device.empty()) << sim.process->err();
  EXPECT_EQ(runHost({"--port", sim.device}).out, kFour);
  ASSERT_TRUE(sim.process->finish(5000));
  EXPECT_EQ(sim.process->exitCode(), 0) << sim.process->err();
}

// The first line is read by the rules of every line; a UTF-8 byte-order
// mark and CR LF line ends are taken; the page's limits themselves are.
TEST(Scenario, WhatTheFormatAllowsPlays) {
  const struct {
    const char *name;
    std::string text;
  } cases[] = {
      {"a version with spaces and a comment", "pinpad-scenario 1 \t# made by hand\nexpect entry\n"
                                              "send STX key*4 ETX\n"},
      {"a byte-order mark", "\xEF\xBB\xBFpinpad-scenario 1\nexpect entry\nsend STX key*4 ETX\n"},
      {"CR LF line ends", "pinpad-scenario 1\r\nexpect entry\r\nsend STX key*4 ETX\r\n"},
      {"the limits", "pinpad-scenario 1\nexpect entry within 600000\nsend after 0 STX key*4 ETX\n"
                     "repeat 10000\nsilent 0\nend\n"},
      // The limit is on the line, not on its ending.
      {"the longest line, ending in LF",
       "pinpad-scenario 1\nexpect entry\nsend" + std::string(4096 - 17, ' ') + "STX key*4 ETX\n"},
      {"the longest line, ending in CR LF", "pinpad-scenario 1\r\nexpect entry\r\nsend" +
                                                std::string(4096 - 17, ' ') + "STX key*4 ETX\r\n"},
  };
  for (const auto &c : cases) {
    Sim sim({"--play", writeScenario(c.text), "--keys", "1234", "--speed", "0"});
    ASSERT_FALSE(sim.device.empty()) << c.name << "\n" << sim.process->err();
    const tests::Finished host = runHost({"--port", sim.device});
    EXPECT_EQ(host.out, kFour) << c.name << "\n" << host.err;
    ASSERT_TRUE(sim.process->finish(10000));
    EXPECT_EQ(sim.process->exitCode(), 0) << c.name << "\n" << sim.process->err();
  }
  // 256 keys at once, and a silence of the longest, cut short by a stop.
  Sim sim({"--play", writeScenario("pinpad-scenario 1\nexpect entry\nsend STX key*256 ETX\n"
                                   "silent 600000\n"),
           "--keys", std::string(256, '7')});
  ASSERT_FALSE(sim.device.empty()) << sim.process->err();
  const tests::Finished host = runHost({"--port", sim.device});
  EXPECT_EQ(host.out, "PIN entered: 256 characters " + std::string(256, '*') + "\n") << host.err;
  sim.process->signal(SIGTERM);
  ASSERT_TRUE(sim.process->finish(3000));
  EXPECT_EQ(sim.process->exitCode(), 0);
}

// However short its steps, a scenario lets a signal end it in order: the
// link goes, the exit is 0; and a scenario of a million steps that take
// no time is no reason to ignore one.
TEST(Scenario, AStopEndsEveryScenarioPromptly) {
  const struct {
    const char *name;
    std::string text;
    std::vector<std::string> options;
  } cases[] = {
      {"silences of 0", nested(2, "1000", "silent 0\n"), {}},
      {"silences at --speed 0", nested(2, "1000", "silent 600000\n"), {"--speed", "0"}},
      {"one long silence", "pinpad-scenario 1\nsilent 600000\n", {}},
      {"a long wait for the host", "pinpad-scenario 1\nexpect entry within 600000\n", {}},
  };
  for (const auto &c : cases) {
    for (int signal : {SIGTERM, SIGINT}) {
      const std::string link = tests::scratchFolder() + "/pad";
      std::vector<std::string> args = {"--play", writeScenario(c.text), "--link", link};
      args.insert(args.end(), c.options.begin(), c.options.end());
      Sim sim(args);
      ASSERT_FALSE(sim.device.empty()) << c.name << "\n" << sim.process->err();
      usleep(200'000);
      const auto sent = std::chrono::steady_clock::now();
      sim.process->signal(signal);
      ASSERT_TRUE(sim.process->finish(5000)) << c.name;
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - sent)
                            .count();
      EXPECT_EQ(sim.process->exitCode(), 0) << c.name << "\n" << sim.process->err();
#ifdef TESTS_UNDER_TSAN
      // The signal waits until the simulator sleeps (support/process.cpp):
      // a million steps of no time are played through first.
      EXPECT_LT(took, 5000) << c.name;
#else
      EXPECT_LT(took, 1000) << c.name;
#endif
      struct stat st;
      EXPECT_NE(lstat(link.c_str(), &st), 0) << c.name << ": the link was left";
    }
  }
}

// A million steps that never wait (sends a host reads as they come): a
// stop still ends the play before the next of them.
TEST(Scenario, AStopEndsStepsThatNeverWait) {
  Sim sim({"--play", writeScenario(nested(2, "1000", "send STX\n"))});
  ASSERT_FALSE(sim.device.empty()) << sim.process->err();
  LineClient client(sim.device);
  ASSERT_TRUE(client.ok());
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading) client.readUntilQuiet(50, 100);
  });
  usleep(200'000);
  const auto sent = std::chrono::steady_clock::now();
  sim.process->signal(SIGTERM);
  ASSERT_TRUE(sim.process->finish(10000));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - sent)
                        .count();
  reading = false;
  reader.join();
  EXPECT_EQ(sim.process->exitCode(), 0) << sim.process->err();
#ifdef TESTS_UNDER_TSAN
  EXPECT_LT(took, 5000);
#else
  EXPECT_LT(took, 500);
#endif
}

// --keys is what the person types in each entry or key-by-key session:
// every session starts again at its first key, as with the built-in pad.
TEST(Scenario, KeysStartAgainInEachSession) {
  const std::string path = writeScenario(
      "pinpad-scenario 1\nrepeat 3\nexpect entry\nsend STX key*4 ETX\nend\n"
      "expect open1\nsend key\nsend key\nsend CR\nexpect close\n");
  Sim sim({"--play", path, "--keys", "0000"});
  ASSERT_FALSE(sim.device.empty()) << sim.process->err();
  for (int i = 0; i < 3; ++i) {
    const tests::Finished host = runHost({"--port", sim.device});
    EXPECT_EQ(host.out, kFour) << host.err;
  }
  const tests::Finished keys = runHost({"--port", sim.device, "keys"});
  EXPECT_EQ(keys.out, "* * CR\n") << keys.err;
  ASSERT_TRUE(sim.process->finish(5000));
  EXPECT_EQ(sim.process->exitCode(), 0) << sim.process->err();
}

// A host that floods the line while the scenario is silent fails it once
// more has come than a scenario keeps, with a short message; the
// simulator's memory does not grow with the flood.
TEST(Scenario, AHostsFloodIsBounded) {
  Sim sim({"--play", writeScenario("pinpad-scenario 1\nsilent 3000\nexpect entry\n")});
  ASSERT_FALSE(sim.device.empty()) << sim.process->err();
  LineClient client(sim.device);
  ASSERT_TRUE(client.ok());
  client.send(std::string(1 << 20, '\x01'));
  ASSERT_TRUE(sim.process->finish(10000));
  EXPECT_EQ(sim.process->exitCode(), 1);
  EXPECT_NE(sim.process->err().find(":2: the host sent more than 4096 bytes that no step took: "
                                    "* * * "),
            std::string::npos)
      << sim.process->err().substr(0, 500);
  EXPECT_LT(sim.process->err().size(), 300u);
}

// An expect without `within` waits as long as the module waits for a whole
// PIN: a host that takes some seconds is no failure.
TEST(Scenario, AnExpectWaitsAMinuteByDefault) {
  Sim sim({"--play", writeScenario("pinpad-scenario 1\nexpect entry\nsend STX key ETX\n"),
           "--keys", "1"});
  ASSERT_FALSE(sim.device.empty()) << sim.process->err();
  LineClient client(sim.device);
  ASSERT_TRUE(client.ok());
  usleep(6'500'000);
  client.send("\x1b\x49");
  EXPECT_EQ(client.read(3, 2000).size(), 3u);
  ASSERT_TRUE(sim.process->finish(5000));
  EXPECT_EQ(sim.process->exitCode(), 0) << sim.process->err();
}

// After its last step the player waits for the host to read what it sent:
// a host that reads late still gets all of it.
TEST(Scenario, TheLastReplyWaitsForItsReader) {
  Sim sim({"--play", writeScenario("pinpad-scenario 1\nexpect entry\nsend STX key*4 ETX\n"),
           "--keys", "1234"});
  ASSERT_FALSE(sim.device.empty()) << sim.process->err();
  LineClient client(sim.device);
  ASSERT_TRUE(client.ok());
  client.send("\x1b\x49");
  usleep(600'000);
  EXPECT_EQ(client.read(6, 2000).size(), 6u);
  ASSERT_TRUE(sim.process->finish(5000));
  EXPECT_EQ(sim.process->exitCode(), 0);
}

// A stop while a step waits to send: the play ends at once and nothing goes
// out after it.
TEST(Scenario, NothingGoesOutAfterAStop) {
  Sim sim({"--play", writeScenario("pinpad-scenario 1\nexpect entry\nsend after 800 STX key ETX\n"),
           "--keys", "1"});
  ASSERT_FALSE(sim.device.empty()) << sim.process->err();
  LineClient client(sim.device);
  ASSERT_TRUE(client.ok());
  client.send("\x1b\x49");
  usleep(200'000);
  sim.process->signal(SIGTERM);
  EXPECT_EQ(client.read(1, 1500).size(), 0u);
  ASSERT_TRUE(sim.process->finish(5000));
  EXPECT_EQ(sim.process->exitCode(), 0);
}

// A stop while the player waits for a key typed on its terminal ends the
// play there: what came before the key has gone out, nothing after it.
TEST(Scenario, AStopWhileAKeyIsAwaitedEndsThePlayThere) {
  const std::string path =
      writeScenario("pinpad-scenario 1\nexpect entry\nsend STX key ETX\nsend CR\n");
  Launch launch;
  launch.args = {PINPAD_SIM_PATH, "--play", path};
  launch.terminal = true;
  tests::Process sim(launch);
  ASSERT_TRUE(sim.waitFor("\r\n")) << sim.out();
  const std::string device = sim.out().substr(0, sim.out().find('\r'));
  LineClient client(device);
  ASSERT_TRUE(client.ok()) << device;
  client.send("\x1b\x49");
  EXPECT_EQ(client.readUntilQuiet(300, 3000), "\x02");
  sim.signal(SIGTERM);
  ASSERT_TRUE(sim.finish(3000));
  EXPECT_EQ(sim.exitCode(), 0) << sim.out();
  EXPECT_EQ(client.readUntilQuiet(200, 500), "");
}

// A host that reads nothing of a long reply: the player waits for room on
// the line without spinning, and a stop still ends it.
TEST(Scenario, AFullLineIsWaitedForNotSpunOn) {
  if (tests::emulated()) GTEST_SKIP() << "/proc shows the emulator";
  // 160 KB: more than a pseudo-terminal holds, so that the line is full.
  Sim sim({"--play", writeScenario("pinpad-scenario 1\nexpect entry\nrepeat 10000\n"
                                   "send STX ETX STX ETX STX ETX STX ETX\n"
                                   "send STX ETX STX ETX STX ETX STX ETX\nend\n")});
  ASSERT_FALSE(sim.device.empty()) << sim.process->err();
  LineClient client(sim.device);
  ASSERT_TRUE(client.ok());
  client.send("\x1b\x49");
  usleep(500'000);
  const long before = tests::cpuTicks(sim.process->pid());
  usleep(1'500'000);
  EXPECT_LT(tests::cpuTicks(sim.process->pid()) - before, 20);
  sim.process->signal(SIGTERM);
  ASSERT_TRUE(sim.process->finish(5000));
  EXPECT_EQ(sim.process->exitCode(), 0);
}

TEST(Scenario, SpeedTakesOrdinaryNumbers) {
  const std::string path = writeScenario("pinpad-scenario 1\nexpect entry\n");
  for (const char *good : {"1e-3", "0.001", ".5", "1000", "0"}) {
    Sim sim({"--play", path, "--speed", good});
    EXPECT_FALSE(sim.device.empty()) << good << "\n" << sim.process->err();
    sim.process->signal(SIGTERM);
    sim.process->finish(5000);
  }
  for (const char *bad : {"1001", "0.0001", "-1", "abc", "nan", "inf", "0x10", "1e400"}) {
    Launch launch;
    launch.args = {PINPAD_SIM_PATH, "--play", path, "--speed", bad};
    const tests::Finished run = tests::runToEnd(launch);
    EXPECT_EQ(run.status, 2) << bad;
    EXPECT_NE(run.err.find("--speed takes a number from 0.001 to 1000, or 0"), std::string::npos)
        << bad << run.err;
  }
}

// Given is what the line says, even the value the pad takes by default.
TEST(Scenario, TheBuiltInPadsNumbersAreRefusedWithPlay) {
  const std::string path = writeScenario("pinpad-scenario 1\nexpect entry\n");
  const std::vector<std::vector<std::string>> given = {
      {"--delay", "200"}, {"--gap", "0"}, {"--hangup-after", "0"}};
  for (const std::vector<std::string> &option : given) {
    Launch launch;
    launch.args = {PINPAD_SIM_PATH, "--play", path};
    launch.args.insert(launch.args.end(), option.begin(), option.end());
    const tests::Finished run = tests::runToEnd(launch);
    EXPECT_EQ(run.status, 2) << option[0];
    EXPECT_NE(run.err.find(option[0] + " is the built-in pad's"), std::string::npos) << run.err;
  }
}

TEST(Scenario, TheBuiltInPadsOptionsAreRefusedWithPlay) {
  const std::string path = writeScenario("pinpad-scenario 1\nexpect entry\n");
  for (const char *option : {"--once", "--silent"}) {
    Launch launch;
    launch.args = {PINPAD_SIM_PATH, "--play", path, option};
    const tests::Finished run = tests::runToEnd(launch);
    EXPECT_EQ(run.status, 2) << option;
    EXPECT_NE(run.err.find(std::string(option) + " is the built-in pad's"), std::string::npos);
  }
  Launch speed;
  speed.args = {PINPAD_SIM_PATH, "--speed", "2", "--keys", "1"};
  EXPECT_EQ(tests::runToEnd(speed).status, 2);
}

// Without keys and without a terminal to type on, the advice is what the
// mode takes: --play refuses --silent, so it is not offered there.
TEST(Scenario, WithoutKeysTheAdviceIsWhatPlayTakes) {
  const std::string keyed = writeScenario("pinpad-scenario 1\nexpect entry\nsend STX key ETX\n");
  const struct {
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
      {{"--play", keyed},
       "give --keys (or --control) when standard input is no terminal to type on\n"},
      {{}, "give --keys (or --silent, or --control) when standard input is no terminal"},
  };
  for (const auto &c : cases) {
    Launch launch;
    launch.args = {PINPAD_SIM_PATH};
    launch.args.insert(launch.args.end(), c.args.begin(), c.args.end());
    const tests::Finished run = tests::runToEnd(launch);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find(std::string("pinpad-sim: ") + c.says), std::string::npos) << run.err;
  }
}

// Keys played from a scenario show nowhere: not in the trace, which names
// protocol bytes and shows keys as stars.
TEST(Scenario, KeysShowNowhere) {
  const std::string path = writeScenario("pinpad-scenario 1\nexpect entry\nsend STX key*4 ETX\n");
  Sim sim({"--play", path, "--keys", "~~~~", "--trace"});
  ASSERT_FALSE(sim.device.empty());
  const tests::Finished host = runHost({"--port", sim.device, "--trace"});
  EXPECT_EQ(host.status, 0) << host.err;
  ASSERT_TRUE(sim.process->finish(5000));
  EXPECT_NE(sim.process->err().find("send *"), std::string::npos) << sim.process->err();
  for (const std::string &text : {host.out, host.err, sim.process->out(), sim.process->err()}) {
    EXPECT_EQ(text.find('~'), std::string::npos) << text;
    EXPECT_EQ(text.find("7E"), std::string::npos) << text;
  }
}

}  // namespace
