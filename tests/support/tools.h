// SPDX-License-Identifier: MIT
// What the tool tests share: the two programs started as a person starts
// them, a line client of the test's own standing in for a host, and what
// /proc tells of a running process.
#ifndef TESTS_SUPPORT_TOOLS_H
#define TESTS_SUPPORT_TOOLS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace tests {

// pinpad-host with `args`, run to its end.
std::vector<std::string> hostCommand(std::vector<std::string> args);
Finished runHost(const std::vector<std::string> &args, Launch launch = {});
// `program` with `args` ends as a usage error (exit 2) saying `message`.
void expectUsageError(const char *program, std::vector<std::string> args,
                      const std::string &message);

// A running pinpad-sim (or another tool that offers a line: pinpad-tap) and
// the device it printed first ("" when it printed none: a usage error, say).
struct Sim {
  explicit Sim(std::vector<std::string> args, Launch launch = {},
               const char *program = PINPAD_SIM_PATH);
  std::unique_ptr<Process> process;
  std::string device;
};

// Sets a line of the test's own to 1200 baud with line editing and echo on:
// settings unlike a tool's, which it must give back. False when it cannot.
bool setCookedAt1200(int fd);

// The environment that loads the library at `path` into a program before
// all others (LD_PRELOAD), wherever the tree lives: LD_PRELOAD splits at
// spaces, so it names the library alone and LD_LIBRARY_PATH its folder.
std::vector<std::string> preloading(const std::string &path);

// For a case that measures time on a machine others load too: a byte may
// come late for the machine's sake alone. `measure` runs again, up to
// `attempts` times, until one run passes whole; only the last run's
// failures are the case's, so a fault, which fails every run, still fails
// it. Each run must start afresh (its own simulator, its own reference).
void untilOnTime(const std::function<void()> &measure, int attempts = 3);

// A fresh folder in $TMPDIR (or /tmp), removed with all it holds when the
// test that made it ends.
std::string scratchFolder();

// pinpad-host as a user that is not root runs it: as root, a copy beside
// its module (from `moduleDir`) in a folder nobody can reach, wherever the
// tree is (a private home, a folder of mode 0700), to be run as nobody
// (Launch::asNobody); otherwise the program itself. "" with `why` set when
// it cannot be had.
std::string hostAsAUser(const std::string &moduleDir, std::string &why);

// What the file at `path` holds, byte for byte ("" when it cannot be read).
std::string readFile(const std::string &path);

// Pseudo-terminals no other program on the machine is handed: `body` runs
// in a child process, in a mount namespace of its own (and a user namespace,
// when not run as root) with a new instance of devpts on /dev/pts, so that
// which terminal comes next follows from the case alone: the lowest free.
// Its failures are the case's and its scratch folders go when it ends.
// False, with the reason in `why`, where the system gives the test no
// namespace (a container without the right, say): `body` has not run then.
bool withOwnTerminals(const std::function<void()> &body, std::string *why);

// A virtual null-modem pair: socat joining two pseudo-terminals whose
// devices are the links `a` and `b` in a scratch folder, each end raw, as
// a serial line to a host on another machine would be. Gone, with socat,
// when it is.
class VirtualPair {
 public:
  VirtualPair();
  ~VirtualPair();
  VirtualPair(const VirtualPair &) = delete;
  VirtualPair &operator=(const VirtualPair &) = delete;
  bool ok() const { return pid_ > 0 && !a.empty(); }
  // Ends socat: both ends hang up, as a cable pulled out of a USB adapter.
  void cut();
  // After cut(), a new pair at the same links `a` and `b`: the adapter
  // put back (new pseudo-terminals behind the same names).
  bool remake();
  std::string a, b;

 private:
  bool start(const std::string &first, const std::string &second);
  pid_t pid_ = -1;
};

// A host of the test's own: the line opened raw, bytes sent and read with
// the time they came, counted from when the client was made.
class LineClient {
 public:
  explicit LineClient(const std::string &device);
  ~LineClient();
  LineClient(const LineClient &) = delete;
  LineClient &operator=(const LineClient &) = delete;

  bool ok() const { return fd_ >= 0; }
  void send(const std::string &bytes);
  // All of `bytes`, waiting for the line to take them (at most `ms`);
  // false when it took not all in time.
  bool sendAll(const std::string &bytes, int ms);
  // Discards what is in the line, as a host does when it opens it.
  void discardInput();
  struct Byte {
    unsigned char value;
    long ms;
  };
  // Bytes until `count` came or `ms` passed.
  std::vector<Byte> read(size_t count, int ms);
  // Bytes until none came for `quietMs`, or `ms` passed.
  std::string readUntilQuiet(int quietMs, int ms);
  void close();
  long msSinceStart() const;

 private:
  int fd_ = -1;
  std::chrono::steady_clock::time_point start_;
};

// From /proc: processor time used (user and system, in clock ticks), open
// descriptors, resident memory in kB; -1 when the process is gone.
long cpuTicks(pid_t pid);
int openFiles(pid_t pid);
long residentKb(pid_t pid);
// The process's argument list as it shows in the process list.
std::string commandLine(pid_t pid);

// True when the tools run under an emulator (qemu-user), where /proc shows
// the emulator, not the program.
bool emulated();

}  // namespace tests

#endif
