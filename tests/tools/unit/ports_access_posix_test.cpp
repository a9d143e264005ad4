// SPDX-License-Identifier: MIT
// Who may open a port, who holds it and what runs beside it
// (tools/ports/ports_access_posix.cpp), on pseudo-terminals the test makes
// and processes it starts: a holder is seen by its PID and name, one that
// lets go is no longer, and a user outside the device's group is told
// which group may.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "ports.h"
#include "support/needs.h"

namespace {

// A child process named `name` that holds `device` open (when given)
// until it is dropped.
class Child {
 public:
  Child(const char *name, const std::string &device) {
    int ready[2], stay[2];
    if (pipe(ready) != 0 || pipe(stay) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(stay[1]);
      prctl(PR_SET_NAME, name);
      const int fd = device.empty() ? 0 : open(device.c_str(), O_RDWR | O_NOCTTY);
      if (fd < 0) _exit(1);
      char byte = 'r';
      if (write(ready[1], &byte, 1) != 1) _exit(1);
      while (read(stay[0], &byte, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(stay[0]);
    stay_ = stay[1];
    char byte = 0;
    ok_ = pid_ > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  ~Child() { drop(); }
  void drop() {
    if (stay_ >= 0) close(stay_);
    stay_ = -1;
    // Another child may hold this one's pipe too: it is ended, not waited
    // for to see the pipe's end.
    if (pid_ > 0) kill(pid_, SIGKILL);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool ok() const { return ok_; }
  long pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stay_ = -1;
  bool ok_ = false;
};

// A pseudo-terminal whose slave the test does not hold open itself.
struct Terminal {
  Terminal() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) device = ptsname(master);
  }
  ~Terminal() {
    if (master >= 0) close(master);
  }
  int master = -1;
  std::string device;
};

bool holds(const std::vector<pinpad::ports::Holder> &holders, long pid, const char *name) {
  for (const auto &h : holders) {
    if (h.pid == pid && h.name == name) return true;
  }
  return false;
}

TEST(PortsHolders, AProcessThatHoldsThePortIsNamedUntilItLetsGo) {
  NEEDS_THREADS();
  Terminal held, other;
  ASSERT_FALSE(held.device.empty());
  ASSERT_FALSE(other.device.empty());
  // A name with a control byte in it comes back as safe text.
  Child holder("port\x1bhold", held.device), bystander("portother", other.device);
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(bystander.ok());

  pinpad::ports::Port port;
  ASSERT_TRUE(pinpad::ports::describePort(held.device, port));
  EXPECT_EQ(held.device, port.device);
  EXPECT_EQ(pinpad::ports::Kind::PseudoTerminal, port.kind);
  ASSERT_EQ(1u, port.holders.size());
  EXPECT_TRUE(holds(port.holders, holder.pid(), "port?hold")) << port.holders.front().name;
  EXPECT_TRUE(holds(pinpad::ports::holdersOf(held.device), holder.pid(), "port?hold"));
  EXPECT_TRUE(port.access.known);
  EXPECT_TRUE(port.access.mayOpen);

  holder.drop();
  EXPECT_TRUE(pinpad::ports::holdersOf(held.device).empty());
  EXPECT_TRUE(holds(pinpad::ports::holdersOf(other.device), bystander.pid(), "portother"));
}

TEST(PortsHolders, WhatIsNoPortIsNotThere) {
  pinpad::ports::Port port;
  const std::string missing = "/dev/pinpad-test-none-" + std::to_string(getpid());
  const pinpad::Status gone = pinpad::ports::describePort(missing, port);
  EXPECT_FALSE(gone);
  EXPECT_EQ(missing + " is not there", gone.why());
  const pinpad::Status file = pinpad::ports::describePort("/proc/self/status", port);
  EXPECT_FALSE(file);
  EXPECT_NE(std::string::npos, file.why().find("is no device")) << file.why();
  EXPECT_FALSE(pinpad::ports::accessOf(missing).known);
  EXPECT_TRUE(pinpad::ports::holdersOf(missing).empty());
}

// A character device that is no terminal is no pseudo-terminal either.
TEST(PortsHolders, AnotherDeviceIsOther) {
  pinpad::ports::Port port;
  ASSERT_TRUE(pinpad::ports::describePort("/dev/null", port));
  EXPECT_EQ(pinpad::ports::Kind::Other, port.kind);
}

TEST(PortsServices, ModemManagerAndBrlttyAreFoundByName) {
  NEEDS_THREADS();
  Child mm("ModemManager", ""), brl("brltty", "");
  ASSERT_TRUE(mm.ok());
  ASSERT_TRUE(brl.ok());
  const pinpad::ports::Services services = pinpad::ports::servicesNow();
  auto named = [](long pid) {
    char name[32] = "";
    const std::string path = "/proc/" + std::to_string(pid) + "/comm";
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) return std::string();
    if (fgets(name, sizeof name, f) == nullptr) name[0] = '\0';
    fclose(f);
    return std::string(name);
  };
  // Where the machine runs either itself, that one may be found first.
  EXPECT_EQ("ModemManager\n", named(services.modemManagerPid));
  EXPECT_EQ("brltty\n", named(services.brlttyPid));
  mm.drop();
  brl.drop();
}

// Run as root, the case becomes nobody in a child process: a terminal of
// root's that others may not write is not nobody's to open as an exchange
// does. Its group is said as the one that may only where the mode lets
// the group read and write: joining a group the mode leaves out opens
// nothing.
TEST(PortsAccess, AUserOutsideTheGroupIsToldWhichGroupMay) {
  NEEDS_THREADS();
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to become another user";
  const passwd *nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  Terminal t;
  ASSERT_FALSE(t.device.empty());
  struct stat st;
  ASSERT_EQ(0, stat(t.device.c_str(), &st));
  const group *g = getgrgid(st.st_gid);
  ASSERT_NE(nullptr, g);
  const std::string groupName = g->gr_name;
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const struct {
    mode_t mode;
    bool groupSaid;
  } cases[] = {{0664, true}, {0660, true}, {0644, false}, {0620, false}, {0600, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(0, chmod(t.device.c_str(), c.mode));
    int out[2];
    ASSERT_EQ(0, pipe(out));
    const pid_t pid = fork();
    if (pid == 0) {
      close(out[0]);
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(3);
      const pinpad::ports::Access a = pinpad::ports::accessOf(t.device);
      const std::string said = std::to_string(a.known) + std::to_string(a.mayOpen) +
                               std::to_string(a.inGroup) + std::to_string(a.memberAfterLogin) +
                               " " + a.group + " " + a.user;
      if (write(out[1], said.data(), said.size()) != static_cast<ssize_t>(said.size())) _exit(4);
      _exit(0);
    }
    close(out[1]);
    char buffer[256];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_GT(n, 0);
    EXPECT_EQ("1000 " + (c.groupSaid ? groupName : std::string()) + " nobody",
              std::string(buffer, n));
  }

  // And root, in the group or not, may.
  const pinpad::ports::Access root = pinpad::ports::accessOf(t.device);
  EXPECT_TRUE(root.known);
  EXPECT_TRUE(root.mayOpen);
  EXPECT_EQ(groupName, root.group);
  EXPECT_EQ("root", root.user);
}

}  // namespace
