// SPDX-License-Identifier: MIT
#include "tools.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <fstream>
#include <sstream>

namespace tests {

// Starts the tools as child processes, gives cases lines and terminals to talk over, and reads
// /proc to see what a process uses. hostCommand puts the host's path first and runHost runs the
// result to its end, while Sim keeps its process and takes the device name from the first line
// printed. Scratch folders go on one shared list that a test listener empties, and both the host's
// copy and socat's links live in such folders. withOwnTerminals forks, so what its body changes in
// memory stays in the child.
std::vector<std::string> hostCommand(std::vector<std::string> args) {
  args.insert(args.begin(), PINPAD_HOST_PATH);
  return args;
}

Finished runHost(const std::vector<std::string> &args, Launch launch) {
  // Replaces whatever args the caller's launch held; its other settings are kept.
  launch.args = hostCommand(args);
  return runToEnd(launch);
}

void expectUsageError(const char *program, std::vector<std::string> args,
                      const std::string &message) {
  Launch launch;
  launch.args = std::move(args);
  launch.args.insert(launch.args.begin(), program);
  const Finished run = runToEnd(launch);
  EXPECT_EQ(run.status, 2) << message;
  EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
}

Sim::Sim(std::vector<std::string> args, Launch launch, const char *program) {
  args.insert(args.begin(), program);
  launch.args = args;
  process = std::make_unique<Process>(launch);
  // Without a whole first line device stays empty, which is how a caller tells that no line was
  // offered.
  if (process->waitFor("\n")) {
    device = process->out().substr(0, process->out().find('\n'));
    // A terminal may turn the newline into CR LF: "/dev/pts/3\r\n" must give "/dev/pts/3".
    if (!device.empty() && device.back() == '\r') device.pop_back();
  }
}

std::vector<std::string> preloading(const std::string &path) {
  const size_t slash = path.rfind('/');
  // For "/x/lib.so" the folder is "/x" and the name "lib.so". For a bare "lib.so" the folder is
  // ".", and npos + 1 wraps to 0 below, so the whole path is the name.
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  const char *before = getenv("LD_LIBRARY_PATH");
  if (before != nullptr && *before != '\0') folder += std::string(":") + before;
  return {"LD_PRELOAD=" + path.substr(slash + 1), "LD_LIBRARY_PATH=" + folder};
}

void untilOnTime(const std::function<void()> &measure, int attempts) {
  // Holds back the failures of all runs but the last: with 3 attempts, two run here and the third
  // runs below, where its failures reach the case directly. With 1 attempt the loop is skipped.
  for (int attempt = 1; attempt < attempts; ++attempt) {
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter held(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      measure();
    }
    const ::testing::TestPartResult *first = nullptr;
    for (int i = 0; i < results.size() && first == nullptr; ++i) {
      if (results.GetTestPartResult(i).failed()) first = &results.GetTestPartResult(i);
    }
    if (first == nullptr) return;
    // Only printed, so a run that missed leaves a trace in the output without failing the case.
    std::printf("run %d of %d missed (%s:%d: %s); again\n", attempt, attempts,
                first->file_name() != nullptr ? first->file_name() : "?", first->line_number(),
                first->summary());
  }
  measure();
}

bool setCookedAt1200(int fd) {
  struct termios t;
  if (tcgetattr(fd, &t) != 0) return false;
  t.c_lflag |= ICANON | ECHO;
  cfsetispeed(&t, B1200);
  cfsetospeed(&t, B1200);
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

namespace {

// The folders made for the test that runs, removed when it ends, whatever
// its end.
std::vector<std::string> &madeFolders() {
  // Made at first use, so it exists whichever static initializer or test asks for it first.
  static std::vector<std::string> folders;
  return folders;
}

class FolderRemover : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo &) override {
    for (const std::string &folder : madeFolders()) {
      // With an error code remove_all does not throw, so a folder already gone cannot stop the
      // others from being removed.
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
    madeFolders().clear();
  }
};

// Runs before main, so the listener is in place for the first test; the listener list takes
// ownership of it.
const bool kRemoverInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new FolderRemover);
  return true;
}();

}  // namespace

std::string hostAsAUser(const std::string &moduleDir, std::string &why) {
  if (geteuid() != 0) return PINPAD_HOST_PATH;
  // The comma sets why and then returns the empty string; the refusals below work the same way.
  if (access("/usr/bin/setpriv", X_OK) != 0) return why = "no setpriv to drop root", "";
  if (emulated()) return why = "setpriv would run the emulator as nobody", "";
  const std::string folder = scratchFolder();
  // mkdtemp makes the folder with mode 0700, which nobody could not enter.
  if (folder.empty() || chmod(folder.c_str(), 0755) != 0) return why = "no scratch folder", "";
  for (const std::string &file : {std::string(PINPAD_HOST_PATH), moduleDir + "/dravoskpin.so"}) {
    // The part taken from file starts at its last slash, so it joins the folder without another
    // one.
    const std::string copy = folder + file.substr(file.rfind('/'));
    std::filesystem::copy_file(file, copy);
    if (chmod(copy.c_str(), 0755) != 0) return why = "cannot copy " + file, "";
  }
  const std::string program = folder + "/pinpad-host";
  Launch reach;
  // Tried as nobody, because a parent of the folder may be closed to that user even though the
  // folder and the copies are open.
  reach.args = {"/usr/bin/test", "-x", program};
  reach.asNobody = true;
  if (runToEnd(reach).status != 0) {
    return why = "nobody cannot reach " + folder + " (TMPDIR is private)", "";
  }
  return program;
}

std::string scratchFolder() {
  (void)kRemoverInstalled;
  const char *base = getenv("TMPDIR");
  std::string folder = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                       "/pinpad-test.XXXXXX";
  // mkdtemp writes the chosen name over the six X's in place, so it needs the string's own buffer.
  if (mkdtemp(&folder[0]) == nullptr) return "";
  madeFolders().push_back(folder);
  return folder;
}

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {

bool writeProcFile(const char *path, const std::string &text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel takes an id map in a single write, so a short write counts as failure and is not
  // continued.
  const bool whole = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return whole;
}

// "" once the calling process has a devpts of its own, else why not.
std::string enterOwnTerminals() {
  // Read before unshare: in a new user namespace with no map yet, the ids would show as the
  // overflow user and group.
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  // Enough when the process has the right to it; otherwise a user namespace made along with the
  // mount namespace grants that right inside.
  if (unshare(CLONE_NEWNS) != 0) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return std::string("no mount namespace of its own: ") + strerror(errno);
    }
    // The same user inside as out, so that the tools see whom they run as.
    const std::string user = std::to_string(uid) + " " + std::to_string(uid) + " 1\n";
    const std::string group = std::to_string(gid) + " " + std::to_string(gid) + " 1\n";
    // The order matters: without privilege, the kernel refuses a gid_map until setgroups is
    // denied.
    if (!writeProcFile("/proc/self/setgroups", "deny") ||
        !writeProcFile("/proc/self/uid_map", user) || !writeProcFile("/proc/self/gid_map", group)) {
      return std::string("cannot map the user into its namespace: ") + strerror(errno);
    }
  }
  // Private first: a mount that propagated would change the machine's
  // /dev/pts for everyone.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("cannot make its mounts private: ") + strerror(errno);
  }
  // ptmxmode is given because the new instance's ptmx node otherwise has mode 0000 and ordinary
  // users could not open it.
  if (mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
            "newinstance,ptmxmode=0666,mode=0620") != 0) {
    return std::string("cannot mount a devpts of its own: ") + strerror(errno);
  }
  // Where /dev/ptmx is a device rather than a link into /dev/pts, it still
  // opens the machine's instance.
  struct stat st;
  if (lstat("/dev/ptmx", &st) == 0 && !S_ISLNK(st.st_mode) &&
      mount("/dev/pts/ptmx", "/dev/ptmx", nullptr, MS_BIND, nullptr) != 0) {
    return std::string("cannot put its ptmx on /dev/ptmx: ") + strerror(errno);
  }
  return "";
}

}  // namespace

bool withOwnTerminals(const std::function<void()> &body, std::string *why) {
  int setUp[2];
  // The child reports on this pipe: text means the setup failed, end of file without text means it
  // succeeded.
  if (pipe2(setUp, O_CLOEXEC) != 0) {
    *why = std::string("no pipe: ") + strerror(errno);
    return false;
  }
  // Output still buffered at the fork would be printed by both processes.
  fflush(stdout);
  fflush(stderr);
  // The child inherits the parent's list; entries from this index on are the ones it made and must
  // remove itself.
  const size_t foldersBefore = madeFolders().size();
  const pid_t child = fork();
  if (child == 0) {
    close(setUp[0]);
    // Never outlives the case, whatever ends it (a timeout, say).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const std::string failure = enterOwnTerminals();
    if (!failure.empty()) {
      ssize_t ignored = write(setUp[1], failure.data(), failure.size());
      (void)ignored;
      _exit(3);
    }
    // Lets the parent's read loop end; the parent then waits for the exit status while body runs.
    close(setUp[1]);
    // The child's own count of its failures, whatever reporter the case
    // has (another helper's that holds them, say); those of other threads
    // go where they would have gone.
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter held(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      body();
    }
    // Catches failures that went past the holder above, such as those from other threads.
    bool failed = ::testing::Test::HasFailure();
    for (int i = 0; i < results.size(); ++i) {
      const ::testing::TestPartResult &r = results.GetTestPartResult(i);
      if (!r.failed()) continue;
      failed = true;
      std::printf("%s:%d: Failure\n%s\n", r.file_name() != nullptr ? r.file_name() : "?",
                  r.line_number(), r.message());
    }
    for (size_t i = foldersBefore; i < madeFolders().size(); ++i) {
      std::error_code ignored;
      std::filesystem::remove_all(madeFolders()[i], ignored);
    }
    // _exit runs no stdio cleanup, so the failures printed above would be lost without this.
    fflush(stdout);
    fflush(stderr);
    _exit(failed ? 1 : 0);
  }
  // While the parent held a write end of its own, its read below would never see end of file.
  close(setUp[1]);
  if (child < 0) {
    close(setUp[0]);
    *why = std::string("cannot fork: ") + strerror(errno);
    return false;
  }
  std::string failure;
  char chunk[256];
  for (ssize_t n; (n = read(setUp[0], chunk, sizeof chunk)) != 0;) {
    if (n > 0) failure.append(chunk, static_cast<size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  close(setUp[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Only a failed setup sends text, so body has not run and the exit status says nothing about the
  // case.
  if (!failure.empty()) {
    *why = failure;
    return false;
  }
  // The child's failures live in its own memory; its status carries them over, and a death by
  // signal fails the case too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the case failed with terminals of its own (above), status " << status;
  return true;
}

VirtualPair::VirtualPair() {
  const std::string folder = scratchFolder();
  if (folder.empty() || SOCAT_PATH[0] == '\0') return;
  // The names are set only once both links exist, so after a failed start ok() is false even if
  // socat runs; the destructor still ends it.
  if (start(folder + "/a", folder + "/b")) {
    a = folder + "/a";
    b = folder + "/b";
  }
}

bool VirtualPair::start(const std::string &first, const std::string &second) {
  const std::string ends[2] = {"pty,raw,echo=0,link=" + first, "pty,raw,echo=0,link=" + second};
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execl(SOCAT_PATH, "socat", ends[0].c_str(), ends[1].c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  if (pid < 0) return false;
  pid_ = pid;
  // socat makes its links once both ends are there.
  for (int i = 0; i < 500; ++i) {
    if (access(first.c_str(), F_OK) == 0 && access(second.c_str(), F_OK) == 0) return true;
    // 500 waits of 10 ms give socat about 5 s.
    usleep(10'000);
  }
  return false;
}

// Needs a pair that once worked, for the names, and a cut() since, so that a running socat is not
// lost track of.
bool VirtualPair::remake() { return pid_ <= 0 && !a.empty() && start(a, b); }

VirtualPair::~VirtualPair() { cut(); }

void VirtualPair::cut() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  // Makes a second cut(), or the destructor after one, do nothing; kill with -1 would signal every
  // process it may.
  pid_ = -1;
}

LineClient::LineClient(const std::string &device) : start_(std::chrono::steady_clock::now()) {
  // O_NOCTTY keeps the line from becoming the test's controlling terminal; O_NONBLOCK leaves the
  // waiting to poll, with its time limits.
  fd_ = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return;
  struct termios raw;
  if (tcgetattr(fd_, &raw) == 0) {
    cfmakeraw(&raw);
    tcsetattr(fd_, TCSANOW, &raw);
  }
}

LineClient::~LineClient() { close(); }

void LineClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

long LineClient::msSinceStart() const {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start_)
                               .count());
}

void LineClient::send(const std::string &bytes) {
  if (fd_ < 0) return;
  ssize_t ignored = write(fd_, bytes.data(), bytes.size());
  (void)ignored;
  tcdrain(fd_);
}

bool LineClient::sendAll(const std::string &bytes, int ms) {
  const long end = msSinceStart() + ms;
  size_t done = 0;
  while (fd_ >= 0 && done < bytes.size() && msSinceStart() < end) {
    const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      // The line may take only part, so the next write goes on from there.
      done += static_cast<size_t>(n);
      continue;
    }
    struct pollfd p = {fd_, POLLOUT, 0};
    // Waits in slices of 20 ms at most, so the deadline is checked again even if the line never
    // takes more.
    poll(&p, 1, 20);
  }
  return done == bytes.size();
}

void LineClient::discardInput() {
  if (fd_ >= 0) tcflush(fd_, TCIFLUSH);
}

std::vector<LineClient::Byte> LineClient::read(size_t count, int ms) {
  std::vector<Byte> got;
  const long end = msSinceStart() + ms;
  while (fd_ >= 0 && got.size() < count) {
    const long left = end - msSinceStart();
    if (left <= 0) break;
    struct pollfd p = {fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the check of the time left, which ends the
    // loop.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    unsigned char byte;
    // One byte at a time, so that each gets its own arrival time.
    if (::read(fd_, &byte, 1) == 1) {
      got.push_back({byte, msSinceStart()});
    } else if (!(p.revents & POLLIN)) {
      break;  // hung up
    }
  }
  return got;
}

std::string LineClient::readUntilQuiet(int quietMs, int ms) {
  std::string got;
  const long end = msSinceStart() + ms;
  while (fd_ >= 0 && msSinceStart() < end) {
    struct pollfd p = {fd_, POLLIN, 0};
    // The quiet time also runs before the first byte: if that takes longer than quietMs, the
    // result is empty. A wait begun just before the end may run past ms by up to quietMs.
    if (poll(&p, 1, quietMs) <= 0) break;
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(chunk, static_cast<size_t>(n));
  }
  return got;
}

namespace {

std::string procFile(pid_t pid, const char *name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

long cpuTicks(pid_t pid) {
  const std::string stat = procFile(pid, "stat");
  // The name stands in parentheses and may itself hold spaces or a ")", so fields are counted from
  // the last one: "42 (a b) S 1" is read from "S".
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

int openFiles(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  int count = 0;
  // Tries the numbers 0 to 1023; a descriptor above them is not counted.
  for (int fd = 0; fd < 1024; ++fd) {
    char target[256];
    if (readlink((folder + "/" + std::to_string(fd)).c_str(), target, sizeof target) > 0) ++count;
  }
  return count;
}

long residentKb(pid_t pid) {
  std::istringstream status(procFile(pid, "status"));
  std::string line;
  while (std::getline(status, line)) {
    // The 6 skips "VmRSS:" and atol the blanks after it, so "VmRSS:   1234 kB" gives 1234.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The arguments come separated by null bytes, not spaces, and the string keeps them.
std::string commandLine(pid_t pid) { return procFile(pid, "cmdline"); }

#ifndef TOOLS_EMULATOR
#define TOOLS_EMULATOR ""
#endif

// True only when the build defines TOOLS_EMULATOR as a non-empty string; nothing is detected at
// run time.
bool emulated() { return TOOLS_EMULATOR[0] != '\0'; }

}  // namespace tests
