// SPDX-License-Identifier: MIT
// The typed pads (tools/pad/keyboard*.cpp) of pinpad-host --simulate and
// pinpad-sim on a terminal, typed at as a person types, stopped and
// continued with Ctrl-Z, ended by signals: the terminal always comes back
// as it was, and nothing typed shows.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/needs.h"
#include "support/process.h"
#include "support/tools.h"

namespace {

using tests::Launch;
using tests::Process;

Launch onTerminal(std::vector<std::string> args, const char *program = PINPAD_HOST_PATH) {
  args.insert(args.begin(), program);
  Launch launch;
  launch.args = args;
  launch.terminal = true;
  return launch;
}

bool cooked(const struct termios &t) { return (t.c_lflag & ICANON) && (t.c_lflag & ECHO); }

// The prompt of both typed pads, which says how to start again.
constexpr const char *kPrompt = "(Backspace clears the entry), then Enter.";

// Every case forks a shell or runs pinpad-host --simulate, whose pad is a
// thread.
class Keyboard : public ::testing::Test {
 protected:
  void SetUp() override { NEEDS_THREADS(); }
};

// 'q' is in no message: if it shows, a key showed.
TEST_F(Keyboard, TypedKeysShowAsStarsOnly) {
  Process p(onTerminal({"--simulate"}));
  ASSERT_TRUE(p.waitFor(kPrompt)) << p.out();
  EXPECT_FALSE(cooked(p.terminalSettings()));
  p.type("qqqq\r");
  ASSERT_TRUE(p.finish(20000));
  EXPECT_EQ(p.exitCode(), 0) << p.out();
  EXPECT_NE(p.out().find("PIN entered: 4 characters ****"), std::string::npos) << p.out();
  EXPECT_EQ(p.out().find('q'), std::string::npos) << p.out();
  EXPECT_TRUE(cooked(p.terminalSettings()));
}

struct TypedCase {
  const char *name;
  std::string typed;
  const char *result;
};

// Delete, arrows, Home and F-keys come as escape sequences: one key each,
// never their letters and digits. Delete is the pad's BS, which clears.
TEST_F(Keyboard, EscapeSequencesAreNoCharacters) {
  const TypedCase cases[] = {
      {"arrows", "12\x1b[A\x1b[B\x1b[C\x1b[D34\r", "4 characters"},
      {"home, end, F1, F5", "1\x1bOH\x1bOF\x1bOP\x1b[15~\x1b[1;5C2\r", "2 characters"},
      {"delete clears", "123\x1b[3~56\r", "2 characters"},
      {"alt and a key", "1\x1bx2\r", "2 characters"},
  };
  for (const TypedCase &c : cases) {
    Process p(onTerminal({"--simulate"}));
    ASSERT_TRUE(p.waitFor(kPrompt)) << p.out();
    p.type(c.typed);
    ASSERT_TRUE(p.finish(20000));
    EXPECT_NE(p.out().find(std::string("PIN entered: ") + c.result), std::string::npos)
        << c.name << "\n"
        << p.out();
  }
}

TEST_F(Keyboard, TypeAheadDoesNotReachTheShell) {
  Process p(onTerminal({"--simulate"}));
  ASSERT_TRUE(p.waitFor(kPrompt)) << p.out();
  p.type("1234\r56");
  ASSERT_TRUE(p.finish(20000));
  EXPECT_NE(p.out().find("PIN entered: 4 characters"), std::string::npos) << p.out();
  EXPECT_EQ(p.unreadInput(), "");
}

TEST_F(Keyboard, CtrlZGivesTheTerminalBackAndFgTakesItAgain) {
  Process p(onTerminal({"--simulate"}));
  ASSERT_TRUE(p.waitFor(kPrompt)) << p.out();
  p.type("12");
  ASSERT_TRUE(p.waitFor("PIN: **")) << p.out();
  p.type("\x1a");
  ASSERT_TRUE(p.waitFor("[stopped]")) << p.out();
  EXPECT_TRUE(cooked(p.terminalSettings())) << "stopped with the terminal raw";
  // The status line was ended before the shell spoke.
  const std::string before = p.out().substr(0, p.out().find("[stopped]"));
  EXPECT_EQ(before.back(), '\n') << before;

  p.type("\n");  // fg
  ASSERT_TRUE(p.waitFor("PIN: **", 5000, p.out().find("[stopped]"))) << "no redraw after fg:\n"
                                                                     << p.out();
  EXPECT_FALSE(cooked(p.terminalSettings())) << "continued with the terminal cooked";
  p.type("34\r");
  ASSERT_TRUE(p.finish(20000));
  EXPECT_EQ(p.exitCode(), 0);
  EXPECT_NE(p.out().find("PIN entered: 4 characters"), std::string::npos) << p.out();
  EXPECT_EQ(p.out().find("34"), std::string::npos) << p.out();
  EXPECT_TRUE(cooked(p.terminalSettings()));
}

// Every signal that ends the program puts the terminal back, ends the
// status line, and ends the program by that same signal.
TEST_F(Keyboard, EndingSignalsPutTheTerminalBack) {
  struct {
    int signal;
    const char *typed;  // from the terminal, or nullptr for kill()
  } cases[] = {{SIGINT, "\x03"},  {SIGQUIT, "\x1c"},  {SIGTERM, nullptr},
               {SIGHUP, nullptr}, {SIGUSR1, nullptr}, {SIGALRM, nullptr}};
  for (const auto &c : cases) {
    Process p(onTerminal({"--simulate"}));
    ASSERT_TRUE(p.waitFor(kPrompt)) << p.out();
    p.type("12");
    ASSERT_TRUE(p.waitFor("PIN: **")) << p.out();
    if (c.typed != nullptr) {
      p.type(c.typed);
    } else {
      p.signal(c.signal);
    }
    ASSERT_TRUE(p.finish(10000));
    EXPECT_EQ(p.signalled(), c.signal) << "exit " << p.exitCode();
    EXPECT_TRUE(cooked(p.terminalSettings())) << c.signal;
    ASSERT_FALSE(p.out().empty());
    EXPECT_EQ(p.out().back(), '\n') << c.signal << ": the line was left unended\n" << p.out();
  }
}

// The device a simulator on a terminal printed first.
std::string simDevice(Process &sim) {
  if (!sim.waitFor("\r\n")) return "";
  return sim.out().substr(0, sim.out().find('\r'));
}

// A whole PIN entry by pinpad-host on the line of a simulator on a
// terminal, typed there once the entry has begun; what the host printed.
std::string typedEntry(Process &sim, const std::string &typed) {
  const std::string device = simDevice(sim);
  EXPECT_EQ(device.rfind("/dev/pts/", 0), 0u) << sim.out();
  Process hostRun({{PINPAD_HOST_PATH, "--port", device}});
  EXPECT_TRUE(sim.waitFor("PIN: ")) << sim.out();
  sim.type(typed);
  EXPECT_TRUE(hostRun.finish(20000));
  EXPECT_EQ(hostRun.exitCode(), 0) << hostRun.err();
  return hostRun.out();
}

TEST_F(Keyboard, SimulatorTypedAtServesAnotherProgram) {
  Process sim(onTerminal({}, PINPAD_SIM_PATH));
  ASSERT_TRUE(sim.waitFor(kPrompt)) << sim.out();
  EXPECT_EQ(typedEntry(sim, "qq\x1b[Aq\r"), "PIN entered: 3 characters ***\n");

  sim.signal(SIGTERM);
  ASSERT_TRUE(sim.finish(5000));
  EXPECT_EQ(sim.exitCode(), 0);
  EXPECT_EQ(sim.out().find('q'), std::string::npos) << sim.out();
  EXPECT_TRUE(cooked(sim.terminalSettings()));
}

// LF typed (Ctrl-J, or a terminal that sends it for Enter) is Enter too.
TEST_F(Keyboard, LineFeedIsEnter) {
  Process p(onTerminal({"--simulate"}));
  ASSERT_TRUE(p.waitFor(kPrompt)) << p.out();
  p.type("qq\n");
  ASSERT_TRUE(p.finish(20000));
  EXPECT_EQ(p.exitCode(), 0) << p.out();
  EXPECT_NE(p.out().find("PIN entered: 2 characters **"), std::string::npos) << p.out();
}

// Ctrl-C in a key-by-key session: the pad gets its close command before the
// host ends by the signal.
TEST_F(Keyboard, CtrlCInAKeySessionClosesThePad) {
  Process p(onTerminal({"--simulate", "--trace", "keys"}));
  ASSERT_TRUE(p.waitFor(kPrompt)) << p.out();
  p.type("12");
  ASSERT_TRUE(p.waitFor("read(999) -> *")) << p.out();
  p.type("\x03");
  ASSERT_TRUE(p.finish(10000));
  EXPECT_EQ(p.signalled(), SIGINT) << "exit " << p.exitCode() << "\n" << p.out();
  EXPECT_NE(p.out().find("write(83) = 1  close command"), std::string::npos) << p.out();
  EXPECT_TRUE(cooked(p.terminalSettings()));
}

// A scenario's key placeholders typed by a person: each takes the next key
// typed, which shows nowhere; the terminal comes back once it is played.
TEST_F(Keyboard, AScenarioTakesTheKeysTyped) {
  const std::string path = tests::scratchFolder() + "/typed.scn";
  std::ofstream(path) << "pinpad-scenario 1\nexpect entry\nsend after 50 STX key*2 ETX\n";
  Process sim(onTerminal({"--play", path}, PINPAD_SIM_PATH));
  ASSERT_TRUE(sim.waitFor(kPrompt)) << sim.out();
  const std::string device = simDevice(sim);
  ASSERT_EQ(device.rfind("/dev/pts/", 0), 0u) << sim.out();
  Process hostRun({{PINPAD_HOST_PATH, "--port", device}});
  usleep(300'000);
  sim.type("q\x1b[Aq");
  ASSERT_TRUE(hostRun.finish(20000));
  EXPECT_EQ(hostRun.out(), "PIN entered: 2 characters **\n") << hostRun.err();
  ASSERT_TRUE(sim.finish(5000));
  EXPECT_EQ(sim.exitCode(), 0) << sim.out();
  EXPECT_EQ(sim.out().find('q'), std::string::npos) << sim.out();
  EXPECT_TRUE(cooked(sim.terminalSettings()));
}

// Keys typed while no host asks are not the next PIN.
TEST_F(Keyboard, KeysTypedBeforeTheEntryAreDiscarded) {
  Process sim(onTerminal({}, PINPAD_SIM_PATH));
  ASSERT_TRUE(sim.waitFor(kPrompt)) << sim.out();
  sim.type("99");
  usleep(300'000);
  EXPECT_EQ(typedEntry(sim, "1\r"), "PIN entered: 1 character *\n");
  sim.signal(SIGTERM);
  ASSERT_TRUE(sim.finish(5000));
  // STX and Enter are no keys: one star.
  EXPECT_NE(sim.out().find("PIN: *"), std::string::npos) << sim.out();
  EXPECT_EQ(sim.out().find("PIN: **"), std::string::npos) << sim.out();
}

// A silent pad on a terminal asks no one to type and leaves the terminal
// as it is.
TEST_F(Keyboard, ASilentSimulatorAsksNothing) {
  Process sim(onTerminal({"--silent"}, PINPAD_SIM_PATH));
  const std::string device = simDevice(sim);
  ASSERT_EQ(device.rfind("/dev/pts/", 0), 0u) << sim.out();
  usleep(200'000);
  EXPECT_TRUE(cooked(sim.terminalSettings()));
  sim.signal(SIGTERM);
  ASSERT_TRUE(sim.finish(5000));
  EXPECT_EQ(sim.exitCode(), 0);
  EXPECT_EQ(sim.out().find("type"), std::string::npos) << sim.out();
}

// Each trace line starts a line of its own: the status line is ended before
// it and drawn again after.
void expectTraceLinesOnTheirOwn(const std::string &screen, const char *marker) {
  size_t traced = 0;
  for (size_t at = screen.find(marker); at != std::string::npos; at = screen.find(marker, at + 1)) {
    const size_t stamp = screen.rfind('+', at);
    ASSERT_NE(stamp, std::string::npos);
    // After a line end, or after the status line was cleared ("\r\e[K";
    // a drawn status line ends in "\e[K" alone).
    const std::string before = screen.substr(stamp >= 4 ? stamp - 4 : 0, stamp >= 4 ? 4 : stamp);
    EXPECT_TRUE(before == "\r\033[K" || before.back() == '\n')
        << "a trace line run into other output:\n"
        << ::testing::PrintToString(screen);
    ++traced;
  }
  EXPECT_GE(traced, 3u) << screen;
  EXPECT_EQ(screen.find("left)+"), std::string::npos) << ::testing::PrintToString(screen);
}

TEST_F(Keyboard, HostTraceLinesStayOffTheStatusLine) {
  Process p(onTerminal({"--simulate", "--trace"}));
  ASSERT_TRUE(p.waitFor(kPrompt)) << p.out();
  ASSERT_TRUE(p.waitFor("s left)")) << p.out();
  p.type("12\r");
  ASSERT_TRUE(p.finish(20000));
  EXPECT_EQ(p.exitCode(), 0) << p.out();
  expectTraceLinesOnTheirOwn(p.out(), "  read(5) ");
}

TEST_F(Keyboard, TraceLinesStayOffTheStatusLine) {
  Process sim(onTerminal({"--trace", "--gap", "50"}, PINPAD_SIM_PATH));
  ASSERT_TRUE(sim.waitFor(kPrompt)) << sim.out();
  EXPECT_EQ(typedEntry(sim, "12\r"), "PIN entered: 2 characters **\n");
  sim.signal(SIGTERM);
  ASSERT_TRUE(sim.finish(5000));
  expectTraceLinesOnTheirOwn(sim.out(), "  send ");
}

// The status line: the seconds left from 60 down, a star per key, every
// star cleared by Backspace, gone when the entry ends.
TEST_F(Keyboard, TheStatusLineCountsDownAndShowsStars) {
  Process p(onTerminal({"--simulate"}));
  ASSERT_TRUE(p.waitFor(kPrompt)) << p.out();
  ASSERT_TRUE(p.waitFor("(60 s left)")) << p.out();
  ASSERT_TRUE(p.waitFor("(59 s left)", 3000)) << p.out();
  p.type("12");
  ASSERT_TRUE(p.waitFor("PIN: **   (")) << p.out();
  const size_t twoStars = p.out().find("PIN: **   (");
  p.type("\x7f");
  ASSERT_TRUE(p.waitFor("\rPIN:    (", 5000, twoStars)) << p.out();
  p.type("3\r");
  ASSERT_TRUE(p.finish(20000));
  EXPECT_EQ(p.exitCode(), 0);
  const std::string &screen = p.out();
  const size_t result = screen.find("PIN entered: 1 character *");
  ASSERT_NE(result, std::string::npos) << screen;
  // Cleared before the result, and not drawn again after it.
  EXPECT_EQ(screen.rfind("\r\033[K", result), result - 4) << ::testing::PrintToString(screen);
  EXPECT_EQ(screen.find("PIN: ", result), std::string::npos) << ::testing::PrintToString(screen);
}

}  // namespace
