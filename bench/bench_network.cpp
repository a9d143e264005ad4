// SPDX-License-Identifier: MIT
// A whole PIN entry through ser2net, over rfc2217:// and tcp://, against
// the same entry direct on the simulator's pseudo-terminal: the module's
// readPin on the tools' own lines, from the open (connecting and agreeing
// included) to the close. Each kind has a simulator (--delay 0) and a
// ser2net of its own, configured as docs/real-pad.md has it. Entries are
// 20 ms apart, as a host's are seconds apart: ser2net takes some 7 ms to be
// ready for the next client after one leaves (BM_Rfc2217BackToBack shows
// it), and ser2net's default chardelay adds its own wait to each reply
// (BM_Rfc2217Chardelay). Both network kinds include what the line waits
// for a server's refusal (network_line.h): the first reply held back
// kHoldMs, and over tcp:// the open's kSettleMs. The counters are the
// median and the 90th percentile in milliseconds.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dravoskpin.h"
#include "line.h"

extern char **environ;

namespace {

pid_t spawn(std::vector<std::string> args, int out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void end(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size);
  close(fd);
  return ntohs(a.sin_port);
}

// A simulator on a pseudo-terminal, and ser2net in front of it unless
// the kind is "direct".
class Site {
 public:
  Site(const std::string &kind, bool chardelay) {
    char folder[] = "/tmp/pinpad-bench.XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    folder_ = folder;
    int out[2];
    if (pipe(out) != 0) return;
    sim_ = spawn({PINPAD_SIM_PATH, "--keys", "1234", "--delay", "0", "--link", folder_ + "/pad"},
                 out[1]);
    close(out[1]);
    char c = 0;
    std::string device;
    while (sim_ > 0 && read(out[0], &c, 1) == 1 && c != '\n') device += c;
    close(out[0]);
    if (kind == "direct") {
      port_ = device;
      return;
    }
    const int tcpPort = freePort();
    std::ofstream(folder_ + "/ser2net.yaml")
        << "connection: &pad\n  accepter: " << (kind == "rfc2217" ? "telnet(rfc2217)," : "")
        << "tcp(nodelay),127.0.0.1," << tcpPort << "\n  connector: serialdev," << folder_
        << "/pad,9600n81,local\n  options:\n    chardelay: " << (chardelay ? "true" : "false")
        << "\n";
    server_ = spawn({SER2NET_PATH, "-n", "-u", "-c", folder_ + "/ser2net.yaml", "-P",
                     folder_ + "/ser2net.pid"},
                    -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    port_ = kind + "://127.0.0.1:" + std::to_string(tcpPort);
  }
  ~Site() {
    end(server_);
    end(sim_);
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  const std::string &port() const { return port_; }

 private:
  std::string folder_, port_;
  pid_t sim_ = -1, server_ = -1;
};

Device *record() {
  static Device *held = [] {
    void *module = dlopen(DRAVOSKPIN_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) std::abort();
    return reinterpret_cast<AddDeviceFn>(dlsym(module, "addDevice"))();
  }();
  return held;
}

void entries(benchmark::State &state, const std::string &kind, int pauseMs,
             bool chardelay = false) {
  Site site(kind, chardelay);
  if (site.port().empty()) {
    state.SkipWithError("the simulator or ser2net did not start");
    return;
  }
  pinpad::LineName lineName;
  if (!pinpad::parseLine(site.port(), pinpad::LineRules(), lineName)) {
    state.SkipWithError(("no line: " + site.port()).c_str());
    return;
  }
  std::unique_ptr<pinpad::Line> line = pinpad::makeLine(lineName);
  Device *d = record();
  d->portOps = &line->ops();
  d->port = line->port();
  std::vector<double> ms;
  for (auto _ : state) {
    char pin[DRAVOSKPIN_PIN_BUFFER];
    const auto start = std::chrono::steady_clock::now();
    const int32_t count = d->readPin(d, pin);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                           start)
                     .count());
    if (count != 4) {
      state.SkipWithError(("no PIN: " + line->openStatus().why()).c_str());
      break;
    }
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    state.ResumeTiming();
  }
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
}

void BM_Direct(benchmark::State &state) { entries(state, "direct", 20); }
void BM_Rfc2217(benchmark::State &state) { entries(state, "rfc2217", 20); }
void BM_Tcp(benchmark::State &state) { entries(state, "tcp", 20); }
// One entry right after another: ser2net's own time between clients shows.
void BM_Rfc2217BackToBack(benchmark::State &state) { entries(state, "rfc2217", 0); }
// ser2net's default, chardelay on: it holds what the pad sends a while.
void BM_Rfc2217Chardelay(benchmark::State &state) { entries(state, "rfc2217", 20, true); }
BENCHMARK(BM_Direct)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rfc2217)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tcp)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rfc2217BackToBack)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rfc2217Chardelay)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
