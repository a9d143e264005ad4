// SPDX-License-Identifier: MIT
// pinpad-sim --play: scenarios played to a host as separate programs, the
// examples of pinpad-scenario(5) as written, and scenarios with mistakes
// refused before any line is made.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/tools.h"

namespace {

using tests::Launch;
using tests::LineClient;
using tests::runHost;
using tests::Sim;

// Writes scenario texts to scratch files, has the simulator play them, and checks what reaches a
// host on its device and how the simulator ends. Three table-driven suites carry most cases: the
// manual page's examples meet the host program, wrong behaviour comes from a raw client sending
// chosen bytes, and bad files are run to the end with no host. Single tests cover timing, option
// clashes and hidden keys. A session can start only once the simulator has given its device, and
// output or exit code is judged after finish() has succeeded.
std::string writeScenario(const std::string &text) {
  static int count = 0;
  const std::string path = tests::scratchFolder() + "/s" + std::to_string(++count) + ".scn";
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// The example blocks of the manual page, as a reader copies them.
std::vector<std::string> pageExamples() {
  // A page that cannot be opened yields no lines and so an empty list, which the callers' checks
  // on the size turn into a failure.
  std::ifstream page(SCENARIO_PAGE);
  std::vector<std::string> examples;
  std::string line, block;
  bool inside = false, examplesSection = false;
  while (std::getline(page, line)) {
    // Literal blocks before this heading are skipped. The flag is not cleared again, so a literal
    // block in a section after EXAMPLES would be counted too.
    if (line == ".Sh EXAMPLES") examplesSection = true;
    if (!examplesSection) continue;
    // A prefix match, so the macro may carry further arguments; the closing .Ed has to be the
    // whole line.
    if (line.rfind(".Bd -literal", 0) == 0) {
      inside = true;
      block.clear();
    } else if (inside && line == ".Ed") {
      inside = false;
      examples.push_back(block);
    } else if (inside) {
      // getline drops the newline, and it has to go back: a scenario whose last line has no end is
      // refused. The text is the page's source as it stands, with no roff escapes undone.
      block += line + "\n";
    }
  }
  return examples;
}

// One run of the host: `args` follow --port and the device, `out` must match exactly, and an empty
// `err` matches whatever the host wrote there.
struct HostRun {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;  // a part of it
};

// `keys` has to cover all the runs together: ThirdEntryLate gives twelve, four for each of its
// three entries.
struct ExampleCase {
  const char *name;
  size_t index;  // among the page's examples
  std::string keys;
  std::vector<HostRun> runs;
  int simStatus;
  bool throughTap = false;  // the host on a pinpad-tap before the pad
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the type's namespace;
// without it a failing case would be shown as raw bytes.
void PrintTo(const ExampleCase &c, std::ostream *os) { *os << c.name; }

class PageExample : public ::testing::TestWithParam<ExampleCase> {};

TEST_P(PageExample, PlaysAsTheManualPageSays) {
  const ExampleCase &c = GetParam();
  const std::vector<std::string> examples = pageExamples();
  ASSERT_LT(c.index, examples.size());
  Sim sim({"--play", writeScenario(examples[c.index]), "--keys", c.keys});
  ASSERT_EQ(sim.device.rfind("/dev/pts/", 0), 0u) << sim.process->err();
  // Declared after `sim`, so the tap is destroyed before the pad it is connected to; it stays null
  // when the case has no tap.
  std::unique_ptr<Sim> tap;
  if (c.throughTap) {
    tap = std::make_unique<Sim>(std::vector<std::string>{"--port", sim.device}, Launch{},
                                PINPAD_TAP_PATH);
    ASSERT_FALSE(tap->device.empty()) << tap->process->err();
  }
  // The runs follow one another on the same simulator, so each picks up the scenario where the one
  // before left it.
  for (const HostRun &run : c.runs) {
    std::vector<std::string> args = {"--port", tap ? tap->device : sim.device};
    args.insert(args.end(), run.args.begin(), run.args.end());
    const tests::Finished host = runHost(args);
    EXPECT_EQ(host.status, run.status) << host.err;
    EXPECT_EQ(host.out, run.out);
    EXPECT_NE(host.err.find(run.err), std::string::npos) << host.err;
  }
  // Nothing signals the simulator here: it has to end by itself once the scenario is played out.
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

// The index is a block's position on the page, and block 4 is used twice, directly and through the
// tap. A hang-up written in the scenario is a success for the simulator, so there the host ends
// with 1 and the simulator with 0. StrayByte gives four keys yet expects five characters. The case
// names become parts of test names, so they must be unique and made of letters and digits.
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

// Fails when an example is added to or taken off the page, as a reminder to change the table. An
// example put in the middle also shifts the indexes of those after it.
TEST(Scenario, ThePageHasAnExampleForEveryCase) {
  // Every example block but the version line alone is a case above.
  EXPECT_EQ(pageExamples().size(), 5u);
}

// Delays as the scenario says them, and --speed playing them F times as
// fast, in any ordinary form of a number.
TEST(Scenario, DelaysAreKeptAndScaled) {
  const std::string path = writeScenario(
      "pinpad-scenario 1\nexpect entry\nsend after 300 STX\nsend after 200 key ETX\n");
  // The second delay counts from the first byte, so at speed 1 ETX is due at 300 + 200 = 500 ms.
  // At 0.8 the times are 300 / 0.8 = 375 and 500 / 0.8 = 625; speed 0 means no waiting at all.
  struct Speed {
    const char *speed;
    long first, second;  // ms from the command
  } speeds[] = {{"1", 300, 500}, {"2", 150, 250}, {"0.8", 375, 625}, {"2e0", 150, 250},
                {"0", 0, 0}};
  for (const Speed &s : speeds) {
    Sim sim({"--play", path, "--speed", s.speed, "--keys", "~"});
    ASSERT_FALSE(sim.device.empty()) << sim.process->err();
    LineClient client(sim.device);
    ASSERT_TRUE(client.ok());
    // Taken before the command goes out; read after it, the clock could already have moved on and
    // the delays would come out too short.
    const long sent = client.msSinceStart();
    client.send("\x1b\x49");
    const std::vector<LineClient::Byte> bytes = client.read(3, 5000);
    ASSERT_EQ(bytes.size(), 3u) << s.speed;
    EXPECT_EQ(bytes[0].value, 0x02);
    EXPECT_EQ(bytes[1].value, '~');
    EXPECT_EQ(bytes[2].value, 0x03);
    // The 40 ms either way leaves room for scheduling and is still less than the gap between the
    // times expected at different speeds.
    EXPECT_NEAR(bytes[0].ms - sent, s.first, 40) << "--speed " << s.speed;
    EXPECT_NEAR(bytes[2].ms - sent, s.second, 40) << "--speed " << s.speed;
    ASSERT_TRUE(sim.process->finish(5000));
    EXPECT_EQ(sim.process->exitCode(), 0);
  }
}

// `message` starts with the number of the failing step's line, since the test puts the program
// name and the path before it. An empty `hostSends` is a host that stays quiet.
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
                       "6: expected the close command, the host sent 82 (the open command 1)"}),
    [](const ::testing::TestParamInfo<UnexpectedCase> &info) {
      return std::string(info.param.name);
    });

// `message` follows the path directly, so it brings its own colon, with a line number where one
// line is to blame. It is not used for the missing file, whose full text the test builds.
struct BadFileCase {
  const char *name;
  std::string text;  // "" for a file that is not there
  std::string message;
};

void PrintTo(const BadFileCase &c, std::ostream *os) { *os << c.name; }

class BadFile : public ::testing::TestWithParam<BadFileCase> {};

// Refused before the line is made: no device line, exit 2, the file, the
// line and what is wrong.
TEST_P(BadFile, IsRefusedBeforeTheLineIsMade) {
  const BadFileCase &c = GetParam();
  // writeScenario names its files s1.scn, s2.scn and so on, so none.scn is not among them.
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
}

INSTANTIATE_TEST_SUITE_P(
    Scenario, BadFile,
    ::testing::Values(
        BadFileCase{"NoSuchFile", "", ""},
        BadFileCase{"NoVersionLine", "expect entry\n", ":1: not a scenario"},
        BadFileCase{"AnotherVersion", "pinpad-scenario 2\n", ":1: version '2' is not known"},
        BadFileCase{"UnknownStep", "pinpad-scenario 1\n\nsned STX\n", ":3: unknown step 'sned'"},
        BadFileCase{"BadHex", "pinpad-scenario 1\nsend STX 0x3G\n", ":2: '0x3G' is no byte"},
        BadFileCase{"WaitWithoutCommand", "pinpad-scenario 1\nexpect within 50\n",
                    ":2: a wait without a command"},
        BadFileCase{"CutOff", "pinpad-scenario 1\nexpect entry\nsend after 20",
                    ":3: the last line has no end"},
        BadFileCase{"TooLong", "pinpad-scenario 1\nsilent 600001\n", ":2: silent takes a time"},
        BadFileCase{"EndAlone", "pinpad-scenario 1\nend\n", ":2: end without a repeat"},
        BadFileCase{"RepeatOpen", "pinpad-scenario 1\nrepeat 2\nexpect entry\n",
                    ":2: repeat without its end"},
        BadFileCase{"TooFewKeys", "pinpad-scenario 1\nrepeat 2\nsend key*3\nend\n",
                    ": an entry or session of it takes 6 keys, --keys gives 4"}),
    [](const ::testing::TestParamInfo<BadFileCase> &info) { return std::string(info.param.name); });

TEST(Scenario, TheBuiltInPadsOptionsAreRefusedWithPlay) {
  const std::string path = writeScenario("pinpad-scenario 1\nexpect entry\n");
  for (const char *option : {"--once", "--silent"}) {
    Launch launch;
    launch.args = {PINPAD_SIM_PATH, "--play", path, option};
    const tests::Finished run = tests::runToEnd(launch);
    EXPECT_EQ(run.status, 2) << option;
    EXPECT_NE(run.err.find(std::string(option) + " is the built-in pad's"), std::string::npos);
  }
  // The other way round: --speed without --play is a usage error as well.
  Launch speed;
  speed.args = {PINPAD_SIM_PATH, "--speed", "2", "--keys", "1"};
  EXPECT_EQ(tests::runToEnd(speed).status, 2);
}

// Keys played from a scenario show nowhere: not in the trace, which names
// protocol bytes and shows keys as stars.
TEST(Scenario, KeysShowNowhere) {
  const std::string path = writeScenario("pinpad-scenario 1\nexpect entry\nsend STX key*4 ETX\n");
  // The tilde is byte 7E, so a leaked key would show as the character or as that hex pair, and
  // both are searched for.
  Sim sim({"--play", path, "--keys", "~~~~", "--trace"});
  ASSERT_FALSE(sim.device.empty());
  const tests::Finished host = runHost({"--port", sim.device, "--trace"});
  EXPECT_EQ(host.status, 0) << host.err;
  ASSERT_TRUE(sim.process->finish(5000));
  // Shows that the trace did report the keys being sent; without this, an empty trace would pass
  // the searches below.
  EXPECT_NE(sim.process->err().find("send *"), std::string::npos) << sim.process->err();
  // Both programs have ended by now, so the simulator's output is searched whole, along with the
  // host's own trace.
  for (const std::string &text : {host.out, host.err, sim.process->out(), sim.process->err()}) {
    EXPECT_EQ(text.find('~'), std::string::npos) << text;
    EXPECT_EQ(text.find("7E"), std::string::npos) << text;
  }
}

}  // namespace
