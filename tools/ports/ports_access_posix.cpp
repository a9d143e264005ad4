// SPDX-License-Identifier: MIT
// Who may open a port and who holds it, from the file system and /proc:
// what udev does not know. Every walk of /proc is bounded in processes,
// descriptors and time, since a machine may run many; a process this user
// may not look at is skipped and nothing is said of it.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "clock.h"
#include "ports.h"
#include "ports_posix.h"

namespace pinpad {
namespace ports {
namespace {

constexpr size_t kMaxProcesses = 65536, kMaxDescriptors = 4096, kMaxGroups = 4096;
// Past this a walk of /proc stops with what it found: a listing that takes
// longer helps no one at a site.
constexpr int64_t kProcWalkMs = 2000;

struct DirCloser {
  void operator()(DIR *d) const { closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// The PID a /proc entry names, 0 for another entry.
long pidOf(const char *name) {
  if (name[0] < '1' || name[0] > '9') return 0;
  char *end = nullptr;
  const long pid = std::strtol(name, &end, 10);
  return *end == '\0' ? pid : 0;
}

// /proc/PID/comm, bounded: "" when the process is gone or hidden.
std::string commandName(long pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/comm";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buffer[64];
  const ssize_t n = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (n <= 0) return "";
  buffer[n] = '\0';
  if (char *newline = strchr(buffer, '\n')) *newline = '\0';
  return safeText(buffer);
}

// Calls `each(pid)` for every process of /proc, within the bounds; stops
// early when it returns false.
template <typename Each>
void forEachProcess(Each each) {
  Dir proc(opendir("/proc"));
  if (!proc) return;
  const int64_t deadline = nowMs() + kProcWalkMs;
  size_t seen = 0;
  while (dirent *entry = readdir(proc.get())) {
    const long pid = pidOf(entry->d_name);
    if (pid == 0) continue;
    if (++seen > kMaxProcesses || nowMs() > deadline) return;
    if (!each(pid)) return;
  }
}

bool inGroupNow(gid_t gid) {
  if (getegid() == gid) return true;
  const int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count) < kMaxGroups ? count : kMaxGroups);
  const int got = getgroups(static_cast<int>(groups.size()), groups.data());
  for (int i = 0; i < got; ++i) {
    if (groups[i] == gid) return true;
  }
  return false;
}

// The group database counts `user` in `gid`: a login gives it.
bool memberOf(const char *user, gid_t primary, gid_t gid) {
  int count = 64;
  std::vector<gid_t> groups(count);
  if (getgrouplist(user, primary, groups.data(), &count) < 0) {
    if (count <= 0 || static_cast<size_t>(count) > kMaxGroups) return false;
    groups.resize(count);
    if (getgrouplist(user, primary, groups.data(), &count) < 0) return false;
  }
  for (int i = 0; i < count; ++i) {
    if (groups[i] == gid) return true;
  }
  return false;
}

}  // namespace

std::string safeText(const char *text) {
  std::string kept;
  if (text == nullptr) return kept;
  for (const char *c = text; *c != '\0' && kept.size() < kMaxText; ++c) {
    const unsigned char byte = static_cast<unsigned char>(*c);
    kept += (byte >= 0x20 && byte <= 0x7e) ? *c : '?';
  }
  return kept;
}

Status characterDevice(const std::string &device, dev_t &number) {
  struct stat st;
  if (stat(device.c_str(), &st) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return Status::failed(device + " is not there");
    return Status::failed(device + " cannot be looked at: " + strerror(error));
  }
  if (!S_ISCHR(st.st_mode)) {
    return Status::failed(device + " is no device: a serial port is a character device");
  }
  number = st.st_rdev;
  return Status();
}

void describeFromFileSystem(const std::string &device, dev_t number, Port &port) {
  port = Port();
  port.device = device;
  // Unix 98 pseudo-terminals' slaves: majors 136 to 143.
  const unsigned int major_number = major(number);
  port.kind = major_number >= 136 && major_number <= 143 ? Kind::PseudoTerminal : Kind::Other;
}

Access accessOf(const std::string &device) {
  Access access;
  struct stat st;
  if (stat(device.c_str(), &st) != 0) return access;
  access.known = true;
  access.mayOpen = faccessat(AT_FDCWD, device.c_str(), R_OK | W_OK, AT_EACCESS) == 0;
  // A path stat(2) sees and faccessat(2) does not is a testbed's (umockdev
  // redirects access(2), not faccessat): there the real and effective ids
  // are one.
  if (!access.mayOpen && errno == ENOENT && getuid() == geteuid() && getgid() == getegid()) {
    access.mayOpen = ::access(device.c_str(), R_OK | W_OK) == 0;
  }
  // A group whose mode bits do not let it read and write opens nothing
  // for whoever joins it: it is named only to a member, whose note is
  // then the device's mode.
  const bool groupMay = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
  access.inGroup = inGroupNow(st.st_gid);
  if (groupMay || access.inGroup) {
    if (const group *g = getgrgid(st.st_gid)) {
      access.group = safeText(g->gr_name);
    } else {
      access.group = std::to_string(st.st_gid);
    }
  }
  if (const passwd *pw = getpwuid(geteuid())) {
    access.user = safeText(pw->pw_name);
    access.memberAfterLogin =
        groupMay && !access.inGroup && memberOf(pw->pw_name, pw->pw_gid, st.st_gid);
  }
  return access;
}

namespace {

// Who holds each of `devices` (numbers), in one pass over /proc.
std::vector<std::vector<Holder>> holdersOfNumbers(const std::vector<dev_t> &devices) {
  std::vector<std::vector<Holder>> holders(devices.size());
  if (devices.empty()) return holders;
  const long self = static_cast<long>(getpid());
  forEachProcess([&](long pid) {
    if (pid == self) return true;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    Dir dir(opendir(fds.c_str()));
    if (!dir) return true;  // gone, or not this user's to look at
    std::vector<bool> holds(devices.size(), false);
    size_t count = 0;
    while (dirent *entry = readdir(dir.get())) {
      if (entry->d_name[0] == '.') continue;
      if (++count > kMaxDescriptors) break;
      struct stat st;
      if (fstatat(dirfd(dir.get()), entry->d_name, &st, 0) != 0 || !S_ISCHR(st.st_mode)) continue;
      for (size_t i = 0; i < devices.size(); ++i) {
        if (st.st_rdev == devices[i]) holds[i] = true;
      }
    }
    std::string name;
    for (size_t i = 0; i < devices.size(); ++i) {
      if (!holds[i]) continue;
      if (name.empty()) name = commandName(pid);
      holders[i].push_back(Holder{pid, name});
    }
    return true;
  });
  return holders;
}

}  // namespace

std::vector<Holder> holdersOf(const std::string &device) {
  dev_t number = 0;
  if (!characterDevice(device, number)) return {};
  return holdersOfNumbers({number}).front();
}

void accessAndHolders(std::vector<Port> &ports) {
  std::vector<dev_t> numbers;
  for (Port &port : ports) {
    port.access = accessOf(port.device);
    dev_t number = 0;
    numbers.push_back(characterDevice(port.device, number) ? number : 0);
  }
  std::vector<std::vector<Holder>> holders = holdersOfNumbers(numbers);
  for (size_t i = 0; i < ports.size(); ++i) {
    if (numbers[i] != 0) ports[i].holders = std::move(holders[i]);
  }
}

void accessAndHolders(Port &port) {
  std::vector<Port> one{port};
  accessAndHolders(one);
  port = std::move(one.front());
}

Services servicesNow() {
  Services services;
  forEachProcess([&](long pid) {
    const std::string name = commandName(pid);
    if (name == "ModemManager" && services.modemManagerPid == 0) services.modemManagerPid = pid;
    if (name == "brltty" && services.brlttyPid == 0) services.brlttyPid = pid;
    return services.modemManagerPid == 0 || services.brlttyPid == 0;
  });
  return services;
}

}  // namespace ports
}  // namespace pinpad
