// The reference host, run as a person runs it, against its simulated pad on
// a pseudo-terminal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "key_text.h"

extern char **environ;

namespace {

struct HostRun {
  int status = -1;
  std::string out, err;
};

HostRun runHost(std::vector<std::string> args) {
  args.insert(args.begin(), PINPAD_HOST_PATH);
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  pid_t pid;
  HostRun run;
  const int spawned =
      posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  EXPECT_EQ(spawned, 0) << "cannot start " << argv[0];
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string *into[2] = {&run.out, &run.err};
  int open = 2;
  while (spawned == 0 && open > 0 && poll(fds, 2, 90'000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char chunk[4096];
      const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        into[i]->append(chunk, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto &fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
  }
  return run;
}

struct EntryCase {
  const char *name;
  std::vector<std::string> args;
  int status;
  std::string out;
};

void PrintTo(const EntryCase &c, std::ostream *os) { *os << c.name; }

class Host : public ::testing::TestWithParam<EntryCase> {};

TEST_P(Host, RunsAgainstTheSimulatedPad) {
  const EntryCase &c = GetParam();
  const HostRun run = runHost(c.args);
  EXPECT_EQ(run.status, c.status) << run.err;
  EXPECT_EQ(run.out, c.out);
}

const std::string k256Stars(256, '*');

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
                  {"--simulate", "--keys", "\\x0212\\b3\\x03", "keys", "--open", "2"},
                  0, "STX * * BS * ETX\n"},
        EntryCase{"KeysCount", {"--simulate", "--keys", "1234", "keys", "--count", "3"},
                  0, "* * *\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Host, TypedDigitsAppearNowhere) {
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--simulate", "--keys", "7777"},
        std::vector<std::string>{"--simulate", "--keys", "77\\r", "keys"}}) {
    const HostRun run = runHost(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find('7'), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find('7'), std::string::npos) << run.err;
  }
}

TEST(Host, DeviceThatDoesNotExist) {
  const HostRun run = runHost({"--port", "/dev/no-such-pad"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("/dev/no-such-pad"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("No such file or directory"), std::string::npos) << run.err;
}

TEST(Host, UsageErrors) {
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {},
           {"--simulate", "--port", "/dev/ttyS0"},
           {"--simulate", "--keys", "1", "keys", "--open", "3"},
           {"--simulate", "--keys", "1", "--count", "2"},
           {"--port", "/dev/ttyS0", "--baud", "12345"},
           {"--simulate", "--keys", "\\q"},
           {"--simulate"},  // no --keys and no terminal to type on
           {"--simulate", "--keys"},  // an option without its value
           {"--frobnicate"}}) {
    const HostRun run = runHost(args);
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(args);
    EXPECT_NE(run.err.find("usage: pinpad-host"), std::string::npos);
  }
}

TEST(Host, HelpAndVersion) {
  const HostRun help = runHost({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: pinpad-host"), std::string::npos);
  const HostRun version = runHost({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("pinpad-host ", 0), 0u);
}

TEST(Host, PluginThatIsNoModule) {
  const HostRun run = runHost({"--plugin", "/dev/null", "--simulate", "--keys", "1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("cannot load /dev/null"), std::string::npos) << run.err;
}

struct EscapeCase {
  const char *text;
  std::string bytes;
};

TEST(KeyText, Escapes) {
  const EscapeCase cases[] = {
      {"1234", "1234"},
      {"\\x021234\\x03", "\x02" "1234\x03"},
      {"\\r\\n\\b\\\\", "\r\n\b\\"},
      {"\\x7", "\x07"},
      {"\\x414", "A4"},
      {"\\0", std::string(1, '\0')},
  };
  for (const EscapeCase &c : cases) {
    std::string bytes, error;
    EXPECT_TRUE(pinpad::parseKeyText(c.text, bytes, error)) << c.text << error;
    EXPECT_EQ(bytes, c.bytes) << c.text;
  }
  for (const char *bad : {"\\", "\\x", "\\xg", "\\q"}) {
    std::string bytes, error;
    EXPECT_FALSE(pinpad::parseKeyText(bad, bytes, error)) << bad;
    EXPECT_FALSE(error.empty());
  }
}

TEST(KeyText, NamesHideEveryPrintableKey) {
  EXPECT_EQ(pinpad::keyName(0x02), "STX");
  EXPECT_EQ(pinpad::keyName(0x0D), "CR");
  EXPECT_EQ(pinpad::keyName(0x08), "BS");
  EXPECT_EQ(pinpad::keyName(0x7F), "DEL");
  for (int key = 0x20; key < 0x7F; ++key) {
    EXPECT_EQ(pinpad::keyName(static_cast<unsigned char>(key)), "*") << key;
  }
  EXPECT_EQ(pinpad::keyName(0x83), "*");
}

}  // namespace
