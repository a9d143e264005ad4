// SPDX-License-Identifier: MIT
// What pinpad-tap adds to a byte between two serial lines: pseudo-terminals
// the benchmark holds the far sides of, one the pad's line, one the host's.
// Each iteration sends one byte one way and waits until it comes out on the
// other side; the median and the 99th percentile are the counters, against
// the same byte through one line with no tap between.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

extern char **environ;

namespace {

struct Pty {
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    device = ptsname(master);
    slave = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios raw;
    if (slave >= 0 && tcgetattr(slave, &raw) == 0) {
      cfmakeraw(&raw);
      tcsetattr(slave, TCSANOW, &raw);
    }
  }
  ~Pty() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  int master = -1, slave = -1;
  std::string device;
};

// One byte written to `from`, timed until it is read on `to`; -1 when it
// did not come within a second.
double oneByte(int from, int to, unsigned char value) {
  const auto sent = std::chrono::steady_clock::now();
  if (write(from, &value, 1) != 1) return -1;
  struct pollfd p = {to, POLLIN, 0};
  if (poll(&p, 1, 1000) <= 0) return -1;
  unsigned char got = 0;
  if (read(to, &got, 1) != 1 || got != value) return -1;
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count();
}

void report(benchmark::State &state, std::vector<double> &us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// The byte through one line, no tap: the baseline.
void BM_Direct(benchmark::State &state) {
  Pty line;
  std::vector<double> us;
  unsigned char value = 0;
  for (auto _ : state) {
    const double t = oneByte(line.master, line.slave, ++value);
    if (t < 0) {
      state.SkipWithError("the byte did not come");
      break;
    }
    us.push_back(t);
  }
  report(state, us);
}
BENCHMARK(BM_Direct)->Iterations(2000);

// The tap between the pad's line and the host's, both serial lines.
class Tap {
 public:
  Tap() {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {PINPAD_TAP_PATH, "--port", pad.device, "--host-port",
                                     host.device};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    // Its first line names the host's line once both are taken.
    char c = 0;
    std::string first;
    while (pid_ > 0 && read(out[0], &c, 1) == 1 && c != '\n') first += c;
    close(out[0]);
    ready_ = first == host.device;
  }
  ~Tap() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  Pty pad, host;

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

void throughTap(benchmark::State &state, bool toPad) {
  Tap tap;
  if (!tap.ready()) {
    state.SkipWithError("the tap did not start");
    return;
  }
  std::vector<double> us;
  unsigned char value = 0;
  for (auto _ : state) {
    const double t = toPad ? oneByte(tap.host.master, tap.pad.master, ++value)
                           : oneByte(tap.pad.master, tap.host.master, ++value);
    if (t < 0) {
      state.SkipWithError("the byte did not come through");
      break;
    }
    us.push_back(t);
  }
  report(state, us);
}
void BM_TapHostToPad(benchmark::State &state) { throughTap(state, true); }
void BM_TapPadToHost(benchmark::State &state) { throughTap(state, false); }
BENCHMARK(BM_TapHostToPad)->Iterations(2000);
BENCHMARK(BM_TapPadToHost)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
