// SPDX-License-Identifier: MIT
// What the tool tests lean on to hold on a busy machine. A helper that
// swallowed a failure, or handed out what another program can take, would
// let a fault through the cases that use it, so each is held here.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/network.h"
#include "support/process.h"
#include "support/tools.h"

namespace {

TEST(UntilOnTime, AFailureInEveryRunIsTheCases) {
  int runs = 0;
  EXPECT_NONFATAL_FAILURE(tests::untilOnTime([&] { EXPECT_EQ(++runs, 0) << "late"; }), "late");
  EXPECT_EQ(runs, 3);
}

TEST(UntilOnTime, ARunThatPassesEndsIt) {
  int runs = 0;
  tests::untilOnTime([&] { EXPECT_GE(++runs, 2) << "late"; });
  EXPECT_EQ(runs, 2);
  runs = 0;
  tests::untilOnTime([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

// A fatal failure ends a run, not the case: the next run goes on.
TEST(UntilOnTime, AFatalFailureEndsOnlyItsRun) {
  int runs = 0;
  tests::untilOnTime([&] {
    ++runs;
    ASSERT_EQ(runs, 3);
  });
  EXPECT_EQ(runs, 3);
}

TEST(OwnTerminals, NumberedForTheCaseAlone) {
  tests::PtyPair machines;  // one of the machine's, held meanwhile
  struct stat before, after;
  ASSERT_EQ(stat("/dev/pts", &before), 0);
  std::string why;
  const bool own = tests::withOwnTerminals(
      [] {
        tests::PtyPair first;
        EXPECT_EQ(first.device, "/dev/pts/0");
        EXPECT_GE(first.slave, 0);
        {
          tests::PtyPair second;
          EXPECT_EQ(second.device, "/dev/pts/1");
        }
        tests::PtyPair again;
        EXPECT_EQ(again.device, "/dev/pts/1");
      },
      &why);
  if (!own) GTEST_SKIP() << why;
  // The machine's /dev/pts is as it was, its terminals with it.
  ASSERT_EQ(stat("/dev/pts", &after), 0);
  EXPECT_EQ(after.st_dev, before.st_dev);
  EXPECT_EQ(access(machines.device.c_str(), F_OK), 0) << machines.device;
}

TEST(OwnTerminals, TheBodysFailuresAreTheCases) {
  std::string why;
  bool own = false;
  EXPECT_NONFATAL_FAILURE(own = tests::withOwnTerminals([] { ADD_FAILURE() << "inside"; }, &why),
                          "failed with terminals of its own");
  if (!own) GTEST_SKIP() << why;
}

// Where the system gives no namespace (unshare refused, as in a container
// without the right), the helper says so and the body does not run.
TEST(OwnTerminals, SaysSoWhereThereAreNone) {
  if (tests::emulated()) GTEST_SKIP() << "the emulator's calls are not the program's";
  int ran[2];
  ASSERT_EQ(pipe(ran), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(ran[0]);
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unshare, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      _exit(2);
    }
    std::string why;
    const bool own = tests::withOwnTerminals(
        [&] {
          ssize_t ignored = write(ran[1], "x", 1);
          (void)ignored;
        },
        &why);
    _exit(!own && why.rfind("no mount namespace of its own: ", 0) == 0 ? 0 : 1);
  }
  close(ran[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  char byte;
  EXPECT_EQ(read(ran[0], &byte, 1), 0) << "the body ran";
  close(ran[0]);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no seccomp here to refuse unshare";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(OwnTerminals, TheBodysScratchFoldersGo) {
  std::string folder, why;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const bool own = tests::withOwnTerminals(
      [&] {
        const std::string made = tests::scratchFolder();
        ssize_t ignored = write(fds[1], made.data(), made.size());
        (void)ignored;
      },
      &why);
  close(fds[1]);
  char path[512] = {};
  ssize_t ignored = read(fds[0], path, sizeof path - 1);
  (void)ignored;
  close(fds[0]);
  if (!own) GTEST_SKIP() << why;
  ASSERT_NE(path[0], '\0');
  EXPECT_NE(access(path, F_OK), 0) << path << " was left behind";
}

// A library in a folder whose name has a space still loads: LD_PRELOAD
// would split its path there.
TEST(Preloading, HoldsWhereTheFolderHasASpace) {
  if (std::string(FREED_CHECK_PATH).empty()) {
    GTEST_SKIP() << "not beside a sanitizer's allocator or in an emulator";
  }
  const std::string folder = tests::scratchFolder() + "/with space";
  std::filesystem::create_directory(folder);
  const std::string library = folder + "/libfreed_check.so";
  std::filesystem::copy_file(FREED_CHECK_PATH, library);
  tests::Launch launch;
  launch.env = tests::preloading(library);
  launch.env.push_back("FREED_NEEDLE=qwertyuiopasdfghjklzxcvbnmQWERTYUIOPASDF");
  const tests::Finished run =
      tests::runHost({"--simulate", "--keys", "qwertyuiopasdfghjklzxcvbnmQWERTYUIOPASDF"}, launch);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("freed-check: 0\n"), std::string::npos) << run.err;
}

// Refused on both loopback addresses, and no one else can take the port
// while it is held.
TEST(RefusingPort, RefusesAndCannotBeTaken) {
  const tests::RefusingPort refusing;
  ASSERT_GT(refusing.port(), 0);
  struct Address {
    int family;
    const char *text;
  } addresses[] = {{AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}};
  for (const Address &a : addresses) {
    sockaddr_storage address = {};
    socklen_t size;
    if (a.family == AF_INET) {
      auto *in = reinterpret_cast<sockaddr_in *>(&address);
      in->sin_family = AF_INET;
      in->sin_port = htons(static_cast<uint16_t>(refusing.port()));
      inet_pton(AF_INET, a.text, &in->sin_addr);
      size = sizeof *in;
    } else {
      auto *in6 = reinterpret_cast<sockaddr_in6 *>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(static_cast<uint16_t>(refusing.port()));
      inet_pton(AF_INET6, a.text, &in6->sin6_addr);
      size = sizeof *in6;
    }
    const int client = socket(a.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) continue;  // no IPv6 here
    const int connected = connect(client, reinterpret_cast<sockaddr *>(&address), size);
    const int connectError = errno;
    const int other = socket(a.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const int bound = bind(other, reinterpret_cast<sockaddr *>(&address), size);
    const int bindError = errno;
    close(other);
    close(client);
    if (connected != 0 && connectError == EADDRNOTAVAIL) continue;  // no ::1 here
    EXPECT_NE(connected, 0) << a.text;
    EXPECT_EQ(connectError, ECONNREFUSED) << a.text;
    EXPECT_NE(bound, 0) << a.text << ": another socket took the port";
    EXPECT_EQ(bindError, EADDRINUSE) << a.text;
  }
}

}  // namespace
