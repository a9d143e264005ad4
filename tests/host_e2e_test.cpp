// SPDX-License-Identifier: MIT
// The reference host, run as a person runs it: against its simulated pad,
// against a line the test holds, and with odd arguments and odd modules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace {

using tests::Launch;
using tests::Process;

// Runs the host program as a separate process and judges it by its exit status, standard output
// and standard error. Most tests hand their arguments to runHost, which waits for the end; tests
// that must act while a program is still running hold a Process instead. Status 0 stands for a
// completed run, 2 for wrong usage, and 1 for a module, line or output that failed. The line tests
// share a PtyPair with the host: the test locks or inspects one descriptor while the host opens
// the same device by name.
std::vector<std::string> host(std::vector<std::string> args) {
  args.insert(args.begin(), PINPAD_HOST_PATH);
  return args;
}

using Result = tests::Finished;

// Replaces args in its own copy of launch. A caller therefore sets only cwd, env or stdoutPath,
// and can use one Launch for several runs.
Result runHost(const std::vector<std::string> &args, Launch launch = {}) {
  launch.args = host(args);
  return tests::runToEnd(launch);
}

// One run and its outcome: out is compared with the whole of standard output, so a single extra
// character fails the case.
struct EntryCase {
  const char *name;
  std::vector<std::string> args;
  int status;
  std::string out;
};

// GoogleTest finds this overload through the argument's namespace and prints the case name instead
// of the bytes of the struct.
void PrintTo(const EntryCase &c, std::ostream *os) { *os << c.name; }

class Host : public ::testing::TestWithParam<EntryCase> {};

TEST_P(Host, RunsAgainstTheSimulatedPad) {
  const EntryCase &c = GetParam();
  const Result run = runHost(c.args);
  EXPECT_EQ(run.status, c.status) << run.err;
  EXPECT_EQ(run.out, c.out);
}

// One star for each character readPin can store. ThreeHundredKeys types 300 keys: the first 256
// are stored, the other 44 are dropped, and the count stays at 256.
const std::string k256Stars(256, '*');

// The doubled backslashes reach the host as single ones, and the host decodes the escapes. In
// ClearInTheMiddle, 1 and 2 raise the count to 2, BS sets it back to 0, 5 and 6 raise it to 2
// again and CR ends the entry. The keys cases show STX, BS, comma and caret as keys of their own,
// because readKey passes bytes on without classifying them. KeysCount offers four keys and stops
// after three.
INSTANTIATE_TEST_SUITE_P(
    E2E, Host,
    ::testing::Values(
        EntryCase{"FramedPin", {"--simulate", "--keys", "\\x021234\\x03"}, 0,
                  "PIN entered: 4 characters ****\n"},
        EntryCase{"ClearInTheMiddle", {"--simulate", "--keys", "12\\b56\\r", "pin"},
                  0, "PIN entered: 2 characters **\n"},
        EntryCase{"ThreeHundredKeys",
                  {"--simulate", "--keys", std::string(300, '5')}, 0,
                  "PIN entered: 256 characters " + k256Stars + "\n"},
        EntryCase{"KeysOpenOne", {"--simulate", "--keys", "12\\r", "keys"}, 0,
                  "* * CR\n"},
        EntryCase{"KeysOpenTwo",
                  {"--simulate", "--keys", "\\x0212\\b3,^\\x03", "keys", "--open", "2"},
                  0, "STX * * BS * comma caret ETX\n"},
        EntryCase{"KeysCount", {"--simulate", "--keys", "1234", "keys", "--count", "3"},
                  0, "* * *\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// '~' is a byte no output ever prints: not as itself, not as 7E.
TEST(HostOutput, KeysAppearNowhereInAnyForm) {
  // One run takes a whole PIN and the other goes key by key. Both have the trace on, so standard
  // error is searched with as much to reveal as possible.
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

// Returns the position of the newline that ends the line holding needle, not of needle itself, so
// a search resumed from there can match only on a later line. The result is npos when needle is
// absent or its line has no newline.
size_t lineWith(const std::string &text, const std::string &needle, size_t from) {
  const size_t at = text.find(needle, from);
  return at == std::string::npos ? at : text.find('\n', at);
}

TEST(HostTrace, AKnownExchangeCallByCall) {
  const Result run = runHost({"--simulate", "--keys", "12", "--trace"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The keys are given as plain 12, yet STX and ETX are expected around them: the simulated pad
  // adds the frame.
  const char *calls[] = {"open(0) = 0",     "write(1B 49) = 2  entry command",
                         "flush = 0",       "read(5) = -1, no byte, x",
                         "read(5) -> STX",  "read(5) -> *",
                         "read(5) -> *",    "read(5) -> ETX",
                         "close = 0"};
  // Carrying the position forward makes the order count, and makes the two identical star entries
  // match two separate lines. Other lines may stand between the expected ones.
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
  // The first line the simulator prints is the device path that the host needs for --port, so the
  // test waits for its newline before cutting the path out.
  ASSERT_TRUE(sim.waitFor("\n"));
  const std::string device = sim.out().substr(0, sim.out().find('\n'));
  const Result run = runHost({"--port", device, "--trace"});
  EXPECT_EQ(run.status, 0) << run.err;
  // With 3000 ms of silence and 5 ms per read, about 600 reads bring nothing; a trace without
  // folding would repeat the text for each of them. Stepping the position by one after a match
  // keeps the search from finding the same place again.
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
  // Each text must follow the program's prefix directly but may stop short of the full message.
  // The newline that closes the --frobnicate=4711 text matters: it shows that the message ends at
  // the option name and leaves the value out.
  const UsageCase cases[] = {
      {{}, "give either --port DEVICE or --simulate"},
      {{"--simulate", "--port", "/dev/ttyS0"}, "give either"},
      {{"--simulate", "--keys", "1", "keys", "--open", "3"}, "--open takes a whole number from 1 to 2"},
      {{"--simulate", "--keys", "1", "--count", "2"}, "--open and --count go with keys"},
      {{"--port", "/dev/ttyS0", "--baud", "12345"}, "--baud takes a serial speed: 1200, 2400"},
      {{"--port", "/dev/ttyS0", "--baud", "0"}, "--baud takes a serial speed"},
      {{"--port", "/dev/ttyS0", "--baud", "fast"}, "--baud takes a serial speed"},
      {{"--port", "/dev/ttyS0", "--baud", "9600x"}, "--baud takes a serial speed"},
      {{"--port", "/dev/ttyS0", "--baud=fast"}, "--baud takes a serial speed"},
      {{"--simulate", "--keys", "1", "keys", "--count", "0"}, "--count takes a whole number from 1"},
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
      {{"--simulate", "--keys", "1\\0", "keys"}, "--keys: a NUL key cannot be seen in a key-by-key session"},
      {{"--frobnicate"}, "unknown option --frobnicate"},
  };
  for (const UsageCase &c : cases) {
    const Result run = runHost(c.args);
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(c.args);
    EXPECT_NE(run.err.find(std::string("pinpad-host: ") + c.says), std::string::npos)
        << ::testing::PrintToString(c.args) << "\n" << run.err;
    EXPECT_NE(run.err.find("usage: pinpad-host"), std::string::npos);
  }
}

// What may be a PIN is never repeated back, whatever is wrong around it.
TEST(HostUsage, MessagesNeverRepeatKeyText) {
  // The same digits turn up as a stray argument, before and around bad escapes, in a repeated
  // option, beside --port, and as an option name. Each is a usage error, so each run has a message
  // in which they could be repeated.
  const std::vector<std::vector<std::string>> cases = {
      {"--simulate", "4711"},
      {"--simulate", "--keys", "47\\q11"},
      {"--simulate", "--keys", "4711\\"},
      {"--simulate", "--keys", "4711\\xZZ"},
      {"--simulate", "--keys", "4711", "--keys", "4711"},
      {"--port", "/dev/ttyS0", "--keys", "4711"},
      {"--simulate", "--keys", "4711", "-4711"},
  };
  for (const auto &args : cases) {
    const Result run = runHost(args);
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(run.err.find("4711"), std::string::npos) << run.err;
    // Searching for the first two digits alone also catches a message that quotes the keys only up
    // to the bad escape, as 47\q11 would allow.
    EXPECT_EQ(run.err.find("47"), std::string::npos) << run.err;
  }
}

TEST(HostUsage, HelpAndVersion) {
  const Result help = runHost({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: pinpad-host"), std::string::npos);
  EXPECT_NE(help.out.find("other users of the machine can see them"), std::string::npos);
  EXPECT_NE(help.out.find("a name without a folder is taken in the current folder"),
            std::string::npos);
  const Result version = runHost({"--version"});
  EXPECT_EQ(version.status, 0);
  // Searching backwards from position 0 can match only at the very start, so this tests the prefix
  // and leaves the version number free.
  EXPECT_EQ(version.out.rfind("pinpad-host ", 0), 0u);
}

// The arguments are well formed and the path exists, so this is a failure at run time with status
// 1, not a usage error with status 2.
TEST(HostModule, NotAModule) {
  const Result run = runHost({"--plugin", "/dev/null", "--simulate", "--keys", "1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("pinpad-host: cannot load /dev/null"), std::string::npos) << run.err;
}

TEST(HostModule, ABareNameIsInTheCurrentFolder) {
  Launch here;
  // With a name that has no slash, dlopen searches the library path and not the current folder.
  // The ./ expected in the second message shows that the host adds the folder itself.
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
  // Each slot is paired with a mode that needs it; openEntry2, for instance, is reached only with
  // --open 2. An empty mode leaves the host at its default, the whole PIN entry.
  const SlotCase cases[] = {
      {"getDeviceType", {}},
      {"readPin", {"pin"}},
      {"openEntry1", {"keys"}},
      {"openEntry2", {"keys", "--open", "2"}},
      {"readKey", {"keys"}},
      {"closeEntry", {"keys"}},
  };
  for (const SlotCase &c : cases) {
    Launch fault;
    // The variable is set for this one child process and names the slot that the fake module
    // leaves null.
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
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--simulate", "--keys", "1"},
        std::vector<std::string>{"--simulate", "--keys", "1\\r", "keys"},
        std::vector<std::string>{"--help"}}) {
    Launch full;
    // On Linux, /dev/full can be opened but fails every write with ENOSPC, whose message begins
    // with the words expected below.
    full.stdoutPath = "/dev/full";
    const Result run = runHost(args, full);
    EXPECT_EQ(run.status, 1) << ::testing::PrintToString(args);
    EXPECT_NE(run.err.find("cannot write the result to standard output: No space left"),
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
  // A flock belongs to the open file description, so the host's own open of the same device
  // conflicts with it. LOCK_NB makes the test fail here rather than hang if the lock is already
  // taken.
  ASSERT_EQ(flock(line.slave, LOCK_EX | LOCK_NB), 0);
  const Result run = runHost({"--port", line.device, "keys"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("cannot open " + line.device + ": the line is in use by another program"),
            std::string::npos)
      << run.err;
}

// Takes the loss of ICANON as the sign that the host has set up the line. It polls up to 500
// times, 10 ms apart, so it gives up after about five seconds; a failed tcgetattr counts as not
// yet.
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
  // Every signal gets a fresh pair, so settings left by one round cannot hide a failure in the
  // next.
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    tests::PtyPair line;
    ASSERT_GE(line.slave, 0);
    struct termios before;
    ASSERT_EQ(tcgetattr(line.slave, &before), 0);
    // ICANON must be on before the host starts. If it were off already, waitUntilRaw would return
    // at once and the signal could arrive before the host had touched the line.
    before.c_lflag |= ICANON | ECHO;
    cfsetispeed(&before, B1200);
    cfsetospeed(&before, B1200);
    ASSERT_EQ(tcsetattr(line.slave, TCSANOW, &before), 0);

    Process p({host({"--port", line.device, "keys"})});
    ASSERT_TRUE(waitUntilRaw(line.slave)) << "the host never took the line";
    p.signal(signal);
    ASSERT_TRUE(p.finish(10000));
    EXPECT_EQ(p.signalled(), signal) << "exit " << p.exitCode() << "\n" << p.err();

    struct termios after;
    ASSERT_EQ(tcgetattr(line.slave, &after), 0);
    // Only what the test itself set is compared: the speed and the two flags, not the whole
    // structure.
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B1200)) << signal;
    EXPECT_TRUE(after.c_lflag & ICANON) << signal;
    EXPECT_TRUE(after.c_lflag & ECHO) << signal;
    // And the line is free again.
    EXPECT_EQ(flock(line.slave, LOCK_EX | LOCK_NB), 0);
  }
}

}  // namespace
