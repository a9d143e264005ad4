// SPDX-License-Identifier: MIT
// The reference host, run as a person runs it: against its simulated pad,
// against a line the test holds, and with odd arguments and odd modules.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/needs.h"
#include "support/process.h"
#include "support/tools.h"

namespace {

using tests::Launch;
using tests::Process;
using tests::runHost;
using tests::Sim;

using Result = tests::Finished;

std::vector<std::string> host(std::vector<std::string> args) {
  return tests::hostCommand(std::move(args));
}

struct EntryCase {
  const char *name;
  std::vector<std::string> args;
  int status;
  std::string out;
};

void PrintTo(const EntryCase &c, std::ostream *os) { *os << c.name; }

// pinpad-host --simulate runs its pad on a thread.
class Host : public ::testing::TestWithParam<EntryCase> {
 protected:
  void SetUp() override { NEEDS_THREADS(); }
};

TEST_P(Host, RunsAgainstTheSimulatedPad) {
  const EntryCase &c = GetParam();
  const Result run = runHost(c.args);
  EXPECT_EQ(run.status, c.status) << run.err;
  EXPECT_EQ(run.out, c.out);
}

const std::string k256Stars(256, '*');

INSTANTIATE_TEST_SUITE_P(
    E2E, Host,
    ::testing::Values(
        EntryCase{"FramedPin",
                  {"--simulate", "--keys", "\\x021234\\x03"},
                  0,
                  "PIN entered: 4 characters ****\n"},
        EntryCase{"ClearInTheMiddle",
                  {"--simulate", "--keys", "12\\b56\\r", "pin"},
                  0,
                  "PIN entered: 2 characters **\n"},
        EntryCase{"ThreeHundredKeys",
                  {"--simulate", "--keys", std::string(300, '5')},
                  0,
                  "PIN entered: 256 characters " + k256Stars + "\n"},
        EntryCase{"KeysOpenOne", {"--simulate", "--keys", "12\\r", "keys"}, 0, "* * CR\n"},
        EntryCase{"KeysOpenTwo",
                  {"--simulate", "--keys", "\\x0212\\b3,^\\x03", "keys", "--open", "2"},
                  0,
                  "STX * * BS * comma caret ETX\n"},
        EntryCase{
            "KeysCount", {"--simulate", "--keys", "1234", "keys", "--count", "3"}, 0, "* * *\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// '~' is a byte no output ever prints: not as itself, not as 7E.
TEST(HostOutput, KeysAppearNowhereInAnyForm) {
  NEEDS_THREADS();
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--simulate", "--keys", "~~~~", "--trace"},
        std::vector<std::string>{"--simulate", "--keys", "~~\\r", "--trace", "keys"}}) {
    const Result run = runHost(args);
    EXPECT_EQ(run.status, 0) << run.err;
    for (const std::string &text : {run.out, run.err}) {
      EXPECT_EQ(text.find('~'), std::string::npos) << text;
      EXPECT_EQ(text.find("7E"), std::string::npos) << text;
      EXPECT_EQ(text.find("7e"), std::string::npos) << text;
    }
  }
}

size_t lineWith(const std::string &text, const std::string &needle, size_t from) {
  const size_t at = text.find(needle, from);
  return at == std::string::npos ? at : text.find('\n', at);
}

TEST(HostTrace, AKnownExchangeCallByCall) {
  NEEDS_THREADS();
  const Result run = runHost({"--simulate", "--keys", "12", "--trace"});
  ASSERT_EQ(run.status, 0) << run.err;
  const char *calls[] = {"open(0) = 0",    "write(1B 49) = 2  entry command",
                         "flush = 0",      "read(5) = -1, no byte, x",
                         "read(5) -> STX", "read(5) -> *",
                         "read(5) -> *",   "read(5) -> ETX",
                         "close = 0"};
  size_t at = 0;
  for (const char *call : calls) {
    at = lineWith(run.err, call, at);
    ASSERT_NE(at, std::string::npos) << "no " << call << " in order in\n" << run.err;
  }
  // Each line begins with the time since start.
  EXPECT_EQ(run.err.rfind("+0.", 0), 0u) << run.err;
}

TEST(HostTrace, ASilentStretchFoldsIntoOneLine) {
  Process sim({{PINPAD_SIM_PATH, "--keys", "1", "--delay", "3000", "--once"}});
  ASSERT_TRUE(sim.waitFor("\n"));
  const std::string device = sim.out().substr(0, sim.out().find('\n'));
  const Result run = runHost({"--port", device, "--trace"});
  EXPECT_EQ(run.status, 0) << run.err;
  size_t lines = 0, at = 0;
  while ((at = run.err.find("no byte", at)) != std::string::npos) ++lines, ++at;
  // Three seconds of reads of 5 ms each.
  EXPECT_EQ(lines, 1u) << run.err;
  EXPECT_LT(std::count(run.err.begin(), run.err.end(), '\n'), 12) << run.err;
}

struct UsageCase {
  std::vector<std::string> args;
  const char *says;
};

TEST(HostUsage, ErrorsSayWhatIsWrong) {
  const UsageCase cases[] = {
      {{}, "give either --port DEVICE or --simulate"},
      {{"--simulate", "--port", "/dev/ttyS0"}, "give either"},
      {{"--simulate", "--keys", "1", "keys", "--open", "3"}, "--open takes 1 or 2\n"},
      {{"--simulate", "--keys", "1", "--count", "2"}, "--open and --count go with keys"},
      {{"--port", "/dev/ttyS0", "--baud", "12345"}, "--baud takes a serial speed: 1200, 2400"},
      {{"--port", "/dev/ttyS0", "--baud", "0"}, "--baud takes a serial speed"},
      {{"--port", "/dev/ttyS0", "--baud", "fast"}, "--baud takes a serial speed"},
      {{"--port", "/dev/ttyS0", "--baud", "9600x"}, "--baud takes a serial speed"},
      {{"--port", "/dev/ttyS0", "--baud=fast"}, "--baud takes a serial speed"},
      {{"--simulate", "--keys", "1", "keys", "--count", "0"},
       "--count takes a whole number from 1"},
      {{"--simulate", "--keys", "1", "keys", "--count", "3x"}, "--count takes a whole number"},
      {{"--simulate=yes", "--keys", "1"}, "--simulate takes no value"},
      {{"--port="}, "--port needs a value, not an empty one"},
      {{"--frobnicate=4711"}, "unknown option --frobnicate\n"},
      {{"--simulate", "--keys", "\\q"}, "--keys: an unknown escape at character 1"},
      {{"--simulate"}, "--simulate needs --keys when standard input is no terminal"},
      {{"--simulate", "--keys"}, "--keys needs a value"},
      {{"--port", ""}, "--port needs a value, not an empty one"},
      {{"--port", "--simulate"}, "--port needs a value, and the argument after it is an option"},
      {{"--port", "/dev/a", "--port", "/dev/b"}, "--port is given more than once"},
      {{"--simulate", "--simulate", "--keys", "1"}, "--simulate is given more than once"},
      {{"--simulate", "--keys", "1", "pin", "keys"}, "give one of pin and keys, once"},
      {{"--simulate", "--keys", "1\\0", "keys"},
       "--keys: a NUL key cannot be seen in a key-by-key session"},
      {{"--frobnicate"}, "unknown option --frobnicate"},
  };
  for (const UsageCase &c : cases) {
    const Result run = runHost(c.args);
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(c.args);
    EXPECT_NE(run.err.find(std::string("pinpad-host: ") + c.says), std::string::npos)
        << ::testing::PrintToString(c.args) << "\n"
        << run.err;
    EXPECT_NE(run.err.find("usage: pinpad-host"), std::string::npos);
    // The synopsis and where to read on, not the whole help.
    EXPECT_NE(run.err.find("Try 'pinpad-host --help' for more."), std::string::npos);
    EXPECT_EQ(run.err.find("every port call on standard error"), std::string::npos) << run.err;
  }
}

// An option given without the one it goes with, even at its default.
TEST(HostUsage, AnOptionAloneWithoutTheOneItGoesWith) {
  const UsageCase cases[] = {
      {{"--simulate", "--keys", "1", "--open", "1", "pin"}, "--open and --count go with keys"},
      {{"--simulate", "--keys", "1", "--baud", "9600"}, "--baud goes with --port"},
  };
  for (const UsageCase &c : cases) {
    const Result run = runHost(c.args);
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(c.args);
    EXPECT_NE(run.err.find(std::string("pinpad-host: ") + c.says), std::string::npos) << run.err;
  }
}

// What may be a PIN is never repeated back, whatever is wrong around it.
TEST(HostUsage, MessagesNeverRepeatKeyText) {
  const std::vector<std::vector<std::string>> cases = {
      {"--simulate", "4711"},
      {"--simulate", "--keys", "47\\q11"},
      {"--simulate", "--keys", "4711\\"},
      {"--simulate", "--keys", "4711\\xZZ"},
      {"--simulate", "--keys", "4711", "--keys", "4711"},
      {"--port", "/dev/ttyS0", "--keys", "4711"},
      {"--simulate", "--keys", "4711", "-4711"},
      {"--simulate", "--keys=47\\q11"},
      {"--simulate", "--keys=4711", "--keys=4711"},
      {"--simulate", "--keys", "1", "--4711=4711"},
  };
  for (const auto &args : cases) {
    const Result run = runHost(args);
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(run.err.find("4711"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("47"), std::string::npos) << run.err;
  }
}

TEST(HostUsage, HelpAndVersion) {
  const Result help = runHost({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: pinpad-host"), std::string::npos);
  // The help as words, whatever its layout.
  std::string words;
  for (char c : help.out) {
    if (c != ' ' && c != '\n') {
      words += c;
    } else if (!words.empty() && words.back() != ' ') {
      words += ' ';
    }
  }
  EXPECT_NE(words.find("other users of the machine can see them"), std::string::npos);
  EXPECT_NE(words.find("a name without a folder is taken in the current folder"),
            std::string::npos);
  const Result version = runHost({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("pinpad-host ", 0), 0u);
}

TEST(HostModule, NotAModule) {
  const Result run = runHost({"--plugin", "/dev/null", "--simulate", "--keys", "1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("pinpad-host: cannot load /dev/null"), std::string::npos) << run.err;
}

TEST(HostModule, ABareNameIsInTheCurrentFolder) {
  NEEDS_THREADS();
  Launch here;
  here.cwd = MODULE_DIR;
  const Result run = runHost({"--plugin", "dravoskpin.so", "--simulate", "--keys", "1\\r"}, here);
  EXPECT_EQ(run.status, 0) << run.err;
  const Result missing = runHost({"--plugin", "no-such.so", "--simulate", "--keys", "1"}, here);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("cannot load ./no-such.so"), std::string::npos) << missing.err;
}

struct SlotCase {
  const char *slot;
  std::vector<std::string> mode;
};

TEST(HostModule, ARecordWithANullSlotIsRefused) {
  NEEDS_THREADS();
  const SlotCase cases[] = {
      {"getDeviceType", {}},    {"readPin", {"pin"}},
      {"openEntry1", {"keys"}}, {"openEntry2", {"keys", "--open", "2"}},
      {"readKey", {"keys"}},    {"closeEntry", {"keys"}},
  };
  for (const SlotCase &c : cases) {
    Launch fault;
    fault.env = {std::string("FAKE_MODULE_NULL_SLOT=") + c.slot};
    std::vector<std::string> args = {"--plugin", FAKE_MODULE_PATH, "--simulate", "--keys", "1"};
    args.insert(args.end(), c.mode.begin(), c.mode.end());
    const Result run = runHost(args, fault);
    EXPECT_EQ(run.status, 1) << c.slot << "\n" << run.err;
    EXPECT_NE(run.err.find(std::string("its device record has no ") + c.slot + " operation"),
              std::string::npos)
        << run.err;
  }
  // The same module with every slot set drives a session to its end.
  const Result whole = runHost({"--plugin", FAKE_MODULE_PATH, "--simulate", "--keys", "1", "keys"});
  EXPECT_EQ(whole.status, 0) << whole.err;
}

TEST(HostOutput, AResultThatCannotBeWrittenIsAFailure) {
  NEEDS_THREADS();
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--simulate", "--keys", "1"},
        std::vector<std::string>{"--simulate", "--keys", "1\\r", "keys"},
        std::vector<std::string>{"--help"}}) {
    Launch full;
    full.stdoutPath = "/dev/full";
    const Result run = runHost(args, full);
    EXPECT_EQ(run.status, 1) << ::testing::PrintToString(args);
    EXPECT_NE(run.err.find("pinpad-host: cannot write to standard output: No space left"),
              std::string::npos)
        << run.err;
  }
}

TEST(HostLine, ALineThatDoesNotExist) {
  const Result run = runHost({"--port", "/dev/no-such-pad"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("pinpad-host: cannot open /dev/no-such-pad: No such file or directory"),
            std::string::npos)
      << run.err;
}

// The advisory lock holds against root too, for whom TIOCEXCL does not.
TEST(HostLine, ALineInUseIsSaidToBe) {
  tests::PtyPair line;
  ASSERT_GE(line.slave, 0);
  ASSERT_EQ(flock(line.slave, LOCK_EX | LOCK_NB), 0);
  const Result run = runHost({"--port", line.device, "keys"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("cannot open " + line.device + ": the line is in use by another program"),
            std::string::npos)
      << run.err;
}

bool waitUntilRaw(int fd) {
  for (int i = 0; i < 500; ++i) {
    struct termios t;
    if (tcgetattr(fd, &t) == 0 && !(t.c_lflag & ICANON)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A line at 1200 baud, line editing and echo on, taken by the host and then
// the host stopped by a signal: the line gets its settings back and the host
// ends by that signal, as a shell loop expects.
TEST(HostLine, ASignalPutsTheLineBack) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    tests::PtyPair line;
    ASSERT_GE(line.slave, 0);
    ASSERT_TRUE(tests::setCookedAt1200(line.slave));

    Process p({host({"--port", line.device, "keys"})});
    ASSERT_TRUE(waitUntilRaw(line.slave)) << "the host never took the line";
    p.signal(signal);
    ASSERT_TRUE(p.finish(10000));
    EXPECT_EQ(p.signalled(), signal) << "exit " << p.exitCode() << "\n" << p.err();

    struct termios after;
    ASSERT_EQ(tcgetattr(line.slave, &after), 0);
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B1200)) << signal;
    EXPECT_TRUE(after.c_lflag & ICANON) << signal;
    EXPECT_TRUE(after.c_lflag & ECHO) << signal;
    // And the line is free again.
    EXPECT_EQ(flock(line.slave, LOCK_EX | LOCK_NB), 0);
  }
}

// A line the host is asked to open that is none.
TEST(HostLine, MessagesSayWhatIsWrongWithTheLine) {
  const std::string folder = tests::scratchFolder();
  const std::string dangling = folder + "/pad";
  ASSERT_EQ(symlink("/dev/pts/999999", dangling.c_str()), 0);
  const struct {
    std::string port, says;
  } cases[] = {
      {"/dev/null", "pinpad-host: cannot open /dev/null: not a serial line\n"},
      {dangling, "pinpad-host: cannot open " + dangling +
                     ": it is a link to /dev/pts/999999, which does not exist\n"},
  };
  for (const auto &c : cases) {
    const Result run = runHost({"--port", c.port});
    EXPECT_EQ(run.status, 1) << c.port;
    EXPECT_EQ(run.err, c.says);
  }
  unlink(dangling.c_str());
  rmdir(folder.c_str());
}

TEST(HostModule, APathThatIsNoModuleIsNamedOnce) {
  const Result run = runHost({"--plugin", "/dev/null", "--port", "/dev/null"});
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(run.err.rfind("pinpad-host: cannot load /dev/null: ", 0), 0u) << run.err;
  EXPECT_EQ(run.err.find("/dev/null", 30), std::string::npos) << run.err;
}

// The speed asked for, and exclusive use by TIOCEXCL (root passes it, so
// the line's own state is looked at), both given back at the end.
TEST(HostLine, TheLineGetsItsSpeedAndIsExclusiveWhileInUse) {
  tests::PtyPair line;
  ASSERT_GE(line.slave, 0);
  Process p({host({"--port", line.device, "--baud", "19200", "keys"})});
  ASSERT_TRUE(waitUntilRaw(line.slave)) << "the host never took the line";
  struct termios during;
  ASSERT_EQ(tcgetattr(line.slave, &during), 0);
  EXPECT_EQ(cfgetospeed(&during), static_cast<speed_t>(B19200));
  EXPECT_EQ(cfgetispeed(&during), static_cast<speed_t>(B19200));
  // qemu-user knows no TIOCGEXCL: the host cannot tell there, nor the test.
  const bool seen = !tests::emulated();
  int exclusive = 0;
  if (seen) {
    ASSERT_EQ(ioctl(line.slave, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
  }
  unsigned char command = 0;
  ASSERT_EQ(read(line.master, &command, 1), 1);
  EXPECT_EQ(command, 0x82);
  ASSERT_EQ(write(line.master, "\r", 1), 1);
  ASSERT_TRUE(p.finish(10000));
  EXPECT_EQ(p.exitCode(), 0) << p.err();
  EXPECT_EQ(p.out(), "CR\n");
  if (seen) {
    ASSERT_EQ(ioctl(line.slave, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
  }
  struct termios after;
  ASSERT_EQ(tcgetattr(line.slave, &after), 0);
  EXPECT_NE(cfgetospeed(&after), static_cast<speed_t>(B19200));
}

// Another program holds the line with TIOCEXCL: said to be in use. Root
// passes TIOCEXCL, so the host runs as nobody then.
TEST(HostLine, ALineHeldExclusivelyIsInUse) {
  const bool root = geteuid() == 0;
  std::string why;
  const std::string program = tests::hostAsAUser(MODULE_DIR, why);
  if (program.empty()) GTEST_SKIP() << why;
  tests::PtyPair line;
  ASSERT_GE(line.slave, 0);
  ASSERT_EQ(chmod(line.device.c_str(), 0666), 0);
  ASSERT_EQ(ioctl(line.slave, TIOCEXCL), 0);
  Launch launch;
  launch.args = {program, "--port", line.device, "keys"};
  launch.asNobody = root;
  const Result run = tests::runToEnd(launch);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("cannot open " + line.device + ": the line is in use by another program"),
            std::string::npos)
      << run.err;
}

// A line the user may not open names the group its device is for, as
// dialout is a serial adapter's. Root opens anything, so the host runs as
// nobody then; a user is refused their own line by its mode.
TEST(HostLine, ALineNotOursNamesItsGroup) {
  const bool root = geteuid() == 0;
  std::string why;
  const std::string program = tests::hostAsAUser(MODULE_DIR, why);
  if (program.empty()) GTEST_SKIP() << why;
  tests::PtyPair line;
  ASSERT_GE(line.slave, 0);
  // A serial adapter's group, as Debian has it, where root can give it:
  // one apart from the owner's id, which the message must not name.
  const struct group *dialout = root ? getgrnam("dialout") : nullptr;
  if (dialout != nullptr) ASSERT_EQ(chown(line.device.c_str(), 0, dialout->gr_gid), 0);
  struct stat st;
  ASSERT_EQ(stat(line.device.c_str(), &st), 0);
  const struct group *group = getgrgid(st.st_gid);
  ASSERT_NE(group, nullptr);
  const std::string name = group->gr_name;
  struct Case {
    mode_t mode;
    bool named;
  };
  // Without the group's read and write bits, the group is no answer.
  for (const Case c : {Case{root ? 0660u : 0060u, true}, Case{root ? 0600u : 0000u, false}}) {
    ASSERT_EQ(chmod(line.device.c_str(), c.mode), 0);
    Launch launch;
    launch.args = {program, "--port", line.device};
    launch.asNobody = root;
    const Result run = tests::runToEnd(launch);
    EXPECT_EQ(run.status, 1) << run.err;
    const std::string denied = "pinpad-host: cannot open " + line.device + ": " + strerror(EACCES);
    EXPECT_EQ(run.err, c.named ? denied + ": it is the group " + name +
                                     "'s; add yourself to it (sudo adduser $USER " + name +
                                     ") and log in again\n"
                               : denied + "\n")
        << std::oct << c.mode;
  }
}

// A key-by-key session ended by a signal closes the pad first: the close
// command reaches it, then the host ends by that signal.
TEST(HostSignals, AKeySessionEndsWithTheCloseCommand) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    Sim sim({"--silent", "--trace"});
    ASSERT_FALSE(sim.device.empty());
    Process p({host({"--port", sim.device, "keys"})});
    ASSERT_TRUE(sim.process->waitForErr("recv 82  open command 1")) << sim.process->err();
    const auto sent = std::chrono::steady_clock::now();
    p.signal(signal);
    ASSERT_TRUE(p.finish(10000));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - sent)
                          .count();
    EXPECT_EQ(p.signalled(), signal) << "exit " << p.exitCode() << "\n" << p.err();
    // Within one readKey (999 ms), and the close and the end after it.
    EXPECT_LT(took, 2500);
    EXPECT_TRUE(sim.process->waitForErr("recv 83  close command", 3000))
        << "signal " << signal << ":\n"
        << sim.process->err();
  }
}

// The reader of the host's output goes away: the next key the host prints
// raises SIGPIPE, and the pad is closed before the host ends by it.
TEST(HostSignals, AClosedOutputPipeClosesThePad) {
  Sim sim({"--keys", "123456", "--gap", "300", "--delay", "0", "--trace"});
  ASSERT_FALSE(sim.device.empty());
  Process p({host({"--port", sim.device, "keys"})});
  p.closeOutput();
  ASSERT_TRUE(p.finish(10000));
  EXPECT_EQ(p.signalled(), SIGPIPE) << "exit " << p.exitCode() << "\n" << p.err();
  EXPECT_TRUE(sim.process->waitForErr("recv 83  close command", 3000)) << sim.process->err();
}

// A second signal does not wait for the pad: it ends the host at once.
TEST(HostSignals, ASecondSignalEndsAtOnce) {
  Sim sim({"--silent", "--trace"});
  ASSERT_FALSE(sim.device.empty());
  Process p({host({"--port", sim.device, "keys"})});
  ASSERT_TRUE(sim.process->waitForErr("recv 82  open command 1")) << sim.process->err();
  // Both at once: whichever comes first is held, the other ends the host.
  p.signal(SIGTERM);
  p.signal(SIGINT);
  ASSERT_TRUE(p.finish(10000));
  EXPECT_TRUE(p.signalled() == SIGINT || p.signalled() == SIGTERM)
      << "exit " << p.exitCode() << "\n"
      << p.err();
  EXPECT_FALSE(sim.process->waitForErr("recv 83", 1500)) << "it waited to close the pad";
}

// Key text given on the command line does not stay in the process list.
TEST(HostKeys, OverwrittenInTheArgumentList) {
  if (tests::emulated()) GTEST_SKIP() << "the process list shows the emulator's arguments";
  Process p({host({"--simulate", "--keys", "qwertyuiop", "--trace"})});
  // The host has read its arguments by the time it opens the line; the
  // simulated pad answers 200 ms later.
  ASSERT_TRUE(p.waitForErr("open(0) = 0")) << p.err();
  const std::string listed = tests::commandLine(p.pid());
  EXPECT_NE(listed.find("--keys"), std::string::npos);
  EXPECT_EQ(listed.find("qwerty"), std::string::npos);
  ASSERT_TRUE(p.finish(10000));
  EXPECT_EQ(p.exitCode(), 0);
}

// No block of memory that held key text goes back to the heap unwiped.
TEST(HostKeys, NoFreedMemoryHoldsThem) {
  if (std::string(FREED_CHECK_PATH).empty()) {
    GTEST_SKIP() << "not beside a sanitizer's allocator or in an emulator";
  }
  // Long keys live on the heap; short ones inside the string, wherever
  // that lives.
  for (const std::string keys : {"qwertyuiopasdfghjklzxcvbnmQWERTYUIOPASDF", "qwertyuio"}) {
    Launch checked;
    checked.env = tests::preloading(FREED_CHECK_PATH);
    checked.env.push_back("FREED_NEEDLE=" + keys);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--simulate", "--keys", keys},
          std::vector<std::string>{"--simulate", "--keys", keys, "keys"},
          std::vector<std::string>{"--simulate", "--keys=" + keys, "--trace"}}) {
      const Result run = runHost(args, checked);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_NE(run.err.find("freed-check: 0\n"), std::string::npos)
          << ::testing::PrintToString(args) << "\n"
          << run.err;
    }
    Sim sim({"--keys", keys, "--once"}, checked);
    ASSERT_FALSE(sim.device.empty());
    // The tap forwards them and ends when the pad hangs up.
    Sim tap({"--port", sim.device, "--trace"}, checked, PINPAD_TAP_PATH);
    ASSERT_FALSE(tap.device.empty()) << tap.process->err();
    EXPECT_EQ(runHost({"--port", tap.device, "keys"}).status, 0);
    ASSERT_TRUE(sim.process->finish(10000));
    EXPECT_NE(sim.process->err().find("freed-check: 0\n"), std::string::npos) << sim.process->err();
    ASSERT_TRUE(tap.process->finish(10000));
    EXPECT_NE(tap.process->err().find("freed-check: 0\n"), std::string::npos)
        << tap.process->err();
    // A scenario's player fills its placeholders with them.
    const std::string scenario = tests::scratchFolder() + "/keys.scn";
    std::ofstream(scenario) << "pinpad-scenario 1\nexpect open1\nsend key*" << keys.size()
                            << "\nsend CR\nexpect close\n";
    Sim player({"--play", scenario, "--keys", keys}, checked);
    ASSERT_FALSE(player.device.empty()) << player.process->err();
    EXPECT_EQ(runHost({"--port", player.device, "keys"}).status, 0);
    ASSERT_TRUE(player.process->finish(10000));
    EXPECT_NE(player.process->err().find("freed-check: 0\n"), std::string::npos)
        << player.process->err();
  }
}

}  // namespace
