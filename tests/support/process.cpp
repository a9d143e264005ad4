// SPDX-License-Identifier: MIT
#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

extern char **environ;

namespace tests {
namespace {

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void say(const char *text) {
  ssize_t ignored = write(STDOUT_FILENO, text, strlen(text));
  (void)ignored;
}

// The job-control shell, in the child that owns the terminal.
// No core file from a signal test, in the test or the programs it starts,
// unless a test asks for them: the soft limit only, which a test that
// checks what a tool does about core files raises again.
void noCoreFiles(bool wanted = false) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_CORE, &limit) != 0) return;
  limit.rlim_cur = wanted ? limit.rlim_max : 0;
  setrlimit(RLIMIT_CORE, &limit);
}

// In the child, before exec.
void prepare(const std::vector<std::string> &env) {
  noCoreFiles();
  for (const std::string &e : env) putenv(strdup(e.c_str()));
}

[[noreturn]] void runShell(char **argv, const char *cwd) {
  ::signal(SIGTTOU, SIG_IGN);
  ::signal(SIGTTIN, SIG_IGN);
  ::signal(SIGTSTP, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGQUIT, SIG_IGN);
  const pid_t program = fork();
  if (program == 0) {
    setpgid(0, 0);
    tcsetpgrp(STDIN_FILENO, getpid());
    for (int s : {SIGTTOU, SIGTTIN, SIGTSTP, SIGINT, SIGQUIT}) ::signal(s, SIG_DFL);
    if (cwd != nullptr && chdir(cwd) != 0) _exit(126);
    for (int fd = 3; fd < 256; ++fd) close(fd);
    execv(argv[0], argv);
    _exit(127);
  }
  setpgid(program, program);
  tcsetpgrp(STDIN_FILENO, program);
  char line[64];
  snprintf(line, sizeof line, "[pid %d]\n", static_cast<int>(program));
  say(line);
  for (;;) {
    int status = 0;
    if (waitpid(program, &status, WUNTRACED) != program) _exit(125);
    if (WIFSTOPPED(status)) {
      tcsetpgrp(STDIN_FILENO, getpgrp());
      say("[stopped]\n");
      char byte;
      if (read(STDIN_FILENO, &byte, 1) < 0) _exit(125);
      tcsetpgrp(STDIN_FILENO, program);
      kill(-program, SIGCONT);
      continue;
    }
    if (WIFEXITED(status)) {
      snprintf(line, sizeof line, "[exit %d]\n", WEXITSTATUS(status));
    } else {
      snprintf(line, sizeof line, "[signal %d]\n", WTERMSIG(status));
    }
    say(line);
    _exit(0);
  }
}

}  // namespace

#ifndef TOOLS_EMULATOR
#define TOOLS_EMULATOR ""
#endif

// The emulator the tests run under (qemu-user for another processor) runs
// the programs they start too: "qemu-arm|-L|/usr/arm-linux-gnueabihf".
std::vector<std::string> emulated(std::vector<std::string> args) {
  std::string emulator = TOOLS_EMULATOR;
  std::vector<std::string> prefix;
  while (!emulator.empty()) {
    const size_t bar = emulator.find('|');
    prefix.push_back(emulator.substr(0, bar));
    emulator = bar == std::string::npos ? "" : emulator.substr(bar + 1);
  }
  if (!prefix.empty() && prefix[0][0] != '/') {
    // execv wants a path.
    for (const char *dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
      if (access((dir + prefix[0]).c_str(), X_OK) == 0) {
        prefix[0] = dir + prefix[0];
        break;
      }
    }
  }
  args.insert(args.begin(), prefix.begin(), prefix.end());
  return args;
}

Process::Process(const Launch &launch) : terminal_(launch.terminal) {
  std::vector<char *> argv;
  std::vector<std::string> args = emulated(launch.args);
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const char *cwd = launch.cwd.empty() ? nullptr : launch.cwd.c_str();

  if (terminal_) {
    struct winsize size = {24, 80, 0, 0};
    pid_ = forkpty(&pty_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      prepare(launch.env);
      runShell(argv.data(), cwd);
    }
    if (pid_ > 0) {
      fcntl(pty_, F_SETFD, FD_CLOEXEC);
      ptySlave_ = open(ptsname(pty_), O_RDWR | O_NOCTTY | O_CLOEXEC);
      // The shell names the program first.
      if (waitFor("]\r\n", 5000)) {
        programPid_ = static_cast<pid_t>(atoi(out_.c_str() + out_.find("[pid ") + 5));
        out_.erase(0, out_.find("]\r\n") + 3);
      }
    }
    return;
  }
  // posix_spawn rather than fork: it is also what runs under qemu-user
  // where a forked child of an emulated program does not.
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, launch.stdinPath.c_str(), O_RDONLY, 0);
  if (!launch.stdoutPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, launch.stdoutPath.c_str(), O_WRONLY,
                                     0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  }
  posix_spawn_file_actions_adddup2(&actions, launch.mergeErr ? out[1] : err[1], STDERR_FILENO);
  if (cwd != nullptr) posix_spawn_file_actions_addchdir_np(&actions, cwd);
  std::vector<std::string> environment;
  for (char **e = environ; *e != nullptr; ++e) environment.push_back(*e);
  environment.insert(environment.end(), launch.env.begin(), launch.env.end());
  std::vector<char *> envp;
  for (std::string &e : environment) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  noCoreFiles(launch.coreFiles);
  struct rlimit fileSize = {};
  getrlimit(RLIMIT_FSIZE, &fileSize);
  if (launch.fileSizeLimit >= 0) {
    // The soft limit only, given back at once: the test may write on.
    struct rlimit small = fileSize;
    small.rlim_cur = static_cast<rlim_t>(launch.fileSizeLimit);
    setrlimit(RLIMIT_FSIZE, &small);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The signals a person sends act as they would from a shell, whatever
  // the test runner ignores.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  if (launch.asNobody) {
    // setpriv drops to nobody before the program starts (and before any
    // emulator does).
    static const char *const prefix[] = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                         "--clear-groups"};
    argv.insert(argv.begin(), const_cast<char **>(std::begin(prefix)),
                const_cast<char **>(std::end(prefix)));
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  noCoreFiles();
  if (launch.fileSizeLimit >= 0) setrlimit(RLIMIT_FSIZE, &fileSize);
  pid_ = pid;
  programPid_ = pid_;
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Process::~Process() {
  if (!done_ && pid_ > 0) {
    if (programPid_ > 0) kill(programPid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {out_fd_, err_fd_, pty_, ptySlave_}) {
    if (fd >= 0) close(fd);
  }
}

void Process::pump(int ms) {
  struct pollfd fds[2] = {{terminal_ ? pty_ : out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (poll(fds, 2, ms) <= 0) return;
  std::string *into[2] = {&out_, &err_};
  int *fdOf[2] = {terminal_ ? &pty_ : &out_fd_, &err_fd_};
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char chunk[4096];
    const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
    if (n > 0) {
      into[i]->append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // A pty master reads EIO once no one has the terminal open.
      if (!(terminal_ && i == 0)) {
        close(fds[i].fd);
        *fdOf[i] = -1;
      } else {
        usleep(10000);
      }
    }
  }
}

bool Process::waitFor(const std::string &needle, int ms, size_t from) {
  const long long end = nowMs() + ms;
  while (out_.find(needle, from) == std::string::npos) {
    const long long left = end - nowMs();
    if (left <= 0) return false;
    if ((terminal_ ? pty_ : out_fd_) < 0 && err_fd_ < 0) return false;
    pump(static_cast<int>(left < 100 ? left : 100));
  }
  return true;
}

bool Process::waitForErr(const std::string &needle, int ms) {
  const long long end = nowMs() + ms;
  while (err_.find(needle) == std::string::npos) {
    const long long left = end - nowMs();
    if (left <= 0 || (err_fd_ < 0 && (terminal_ ? pty_ : out_fd_) < 0)) return false;
    pump(static_cast<int>(left < 100 ? left : 100));
  }
  return true;
}

void Process::type(const std::string &bytes) {
  if (pty_ >= 0) {
    ssize_t ignored = write(pty_, bytes.data(), bytes.size());
    (void)ignored;
  }
}

struct termios Process::terminalSettings() const {
  struct termios t;
  memset(&t, 0, sizeof t);
  tcgetattr(ptySlave_ >= 0 ? ptySlave_ : pty_, &t);
  return t;
}

std::string Process::unreadInput() {
  struct termios t = terminalSettings(), raw = t;
  cfmakeraw(&raw);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  tcsetattr(ptySlave_, TCSANOW, &raw);
  std::string unread;
  char chunk[256];
  ssize_t n;
  while ((n = read(ptySlave_, chunk, sizeof chunk)) > 0)
    unread.append(chunk, static_cast<size_t>(n));
  tcsetattr(ptySlave_, TCSANOW, &t);
  return unread;
}

void Process::closeOutput() {
  if (!terminal_ && out_fd_ >= 0) {
    close(out_fd_);
    out_fd_ = -1;
  }
}

namespace {

#ifdef TESTS_UNDER_TSAN
// Whether the process sleeps in the kernel (state S in /proc/<pid>/stat).
bool sleeping(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t name = all.rfind(')');
  return name != std::string::npos && all.compare(name + 1, 3, " S ") == 0;
}
#endif

}  // namespace

void Process::signal(int s) {
  if (programPid_ <= 0) return;
#ifdef TESTS_UNDER_TSAN
  // ThreadSanitizer's runtime can lose a signal that comes while the
  // program runs, before it waits in the kernel (1 in 10 in a program that
  // does nothing else): under it, the signal waits until the program does.
  for (int i = 0; i < 100 && !sleeping(programPid_); ++i) usleep(10'000);
  usleep(10'000);
#endif
  kill(programPid_, s);
}

bool Process::finish(int ms) {
  if (done_) return true;
  const long long end = nowMs() + ms;
  int status = 0;
  for (;;) {
    const pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) break;
    const long long left = end - nowMs();
    if (got < 0 || left <= 0) return false;
    pump(static_cast<int>(left < 50 ? left : 50));
  }
  done_ = true;
  // What is still in the pipes (to their end), or on the terminal (to the
  // shell's last word).
  const long long drainEnd = nowMs() + 2000;
  while (nowMs() < drainEnd) {
    if (terminal_
            ? out_.find("[exit ") != std::string::npos || out_.find("[signal ") != std::string::npos
            : out_fd_ < 0 && err_fd_ < 0) {
      break;
    }
    pump(20);
  }
  if (terminal_) {
    const size_t exitAt = out_.rfind("[exit ");
    const size_t signalAt = out_.rfind("[signal ");
    if (exitAt != std::string::npos) {
      exitCode_ = atoi(out_.c_str() + exitAt + 6);
      out_.erase(exitAt);
    } else if (signalAt != std::string::npos) {
      signal_ = atoi(out_.c_str() + signalAt + 8);
      out_.erase(signalAt);
    }
    return true;
  }
  if (WIFEXITED(status)) exitCode_ = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) signal_ = WTERMSIG(status);
  return true;
}

Finished runToEnd(const Launch &launch) {
  Process p(launch);
  const bool ended = p.finish();
  return {ended ? p.exitCode() : -2, p.out(), p.err()};
}

PtyPair::PtyPair() {
  master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
  device = ptsname(master);
  slave = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
}

PtyPair::~PtyPair() {
  if (slave >= 0) close(slave);
  if (master >= 0) close(master);
}

}  // namespace tests
