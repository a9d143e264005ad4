// SPDX-License-Identifier: MIT
// The tools run as a person runs them: as separate processes, with their
// output on pipes, or on a pseudo-terminal under a small job-control shell
// that gives the program the terminal, reports "[stopped]" when it stops
// (and continues it, in the foreground, at the next byte typed), and
// reports "[exit N]" or "[signal N]" when it ends.
#ifndef TESTS_SUPPORT_PROCESS_H
#define TESTS_SUPPORT_PROCESS_H

#include <sys/types.h>
#include <termios.h>

#include <string>
#include <vector>

namespace tests {

struct Launch {
  std::vector<std::string> args;        // args[0] is the program's path
  bool terminal = false;                // on a pty, under the job-control shell
  bool mergeErr = false;                // standard error on the output pipe
  std::string stdoutPath;               // standard output to this file instead
  std::string stdinPath = "/dev/null";  // pipes only
  std::string cwd;
  std::vector<std::string> env;  // "NAME=value", added to the test's own
  bool asNobody = false;         // run as the user nobody (pipes only)
  long fileSizeLimit = -1;       // RLIMIT_FSIZE in bytes, -1 as the test's (pipes only)
  bool coreFiles = false;        // may write a core file, as far as the system lets it (pipes only)
};

class Process {
 public:
  explicit Process(const Launch &launch);
  ~Process();
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  // Reads until `needle` shows in the output (the terminal's, or standard
  // output) or `ms` passed; true when it showed.
  bool waitFor(const std::string &needle, int ms = 10000, size_t from = 0);
  bool waitForErr(const std::string &needle, int ms = 10000);
  // Typed on the terminal.
  void type(const std::string &bytes);
  // The terminal's settings as the program left them.
  struct termios terminalSettings() const;
  // Bytes typed that no one has read yet (the terminal's input queue).
  std::string unreadInput();
  void signal(int signal);
  // The test stops reading standard output: the program's next write to it
  // fails (SIGPIPE), as when a pipe's reader goes.
  void closeOutput();
  // Waits for the end and reads all output. exitCode() is -1 when a signal
  // ended it, signalled() the signal.
  bool finish(int ms = 90000);
  int exitCode() const { return exitCode_; }
  int signalled() const { return signal_; }
  pid_t pid() const { return programPid_; }

  const std::string &out() const { return out_; }  // the terminal's, on a pty
  const std::string &err() const { return err_; }

 private:
  void pump(int ms);

  pid_t pid_ = -1, programPid_ = -1;
  int out_fd_ = -1, err_fd_ = -1, pty_ = -1, ptySlave_ = -1;
  bool terminal_ = false;
  std::string out_, err_;
  int exitCode_ = -1, signal_ = 0;
  bool done_ = false;
};

// A program run to its end: its exit status (-1 after a signal) and output.
struct Finished {
  int status;
  std::string out, err;
};
Finished runToEnd(const Launch &launch);

// A pseudo-terminal the test holds both sides of, standing in for a line.
struct PtyPair {
  PtyPair();
  ~PtyPair();
  int master = -1, slave = -1;
  std::string device;
};

}  // namespace tests

#endif
