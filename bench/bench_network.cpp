// SPDX-License-Identifier: MIT
// A whole PIN entry through ser2net, over rfc2217:// and tcp://, against
// the same entry direct on the simulator's pseudo-terminal: the module's
// readPin on the tools' own lines, from the open (connecting and agreeing
// included) to the close. Each kind has a simulator (--delay 0) and a
// ser2net of its own, configured as docs/real-pad.md has it. Entries are
// 20 ms apart, as a host's are seconds apart: ser2net takes some 7 ms to be
// ready for the next client after one leaves (BM_Rfc2217BackToBack shows
// it), and ser2net's default chardelay adds its own wait to each reply
// (BM_Rfc2217Chardelay). BM_Rfc2217Tls is rfc2217+tls:// to ser2net's
// ssl accepter, with certificates made here by openssl: its open_ms
// against BM_Rfc2217's is the handshake, its exchange_ms (the entry
// without the open) against BM_Rfc2217's what the session adds to the
// exchanges. Both network kinds include what the line waits
// for a server's refusal (network_line.h): the first reply held back
// kHoldMs, and over tcp:// the open's kSettleMs. The counters are the
// median and the 90th percentile in milliseconds, and the medians of the
// open (as the line's note times it) and of what follows it.
// BM_Rfc2217Exchange and BM_Rfc2217TlsExchange time the exchanges alone.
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
    std::string folder = std::filesystem::temp_directory_path() / "pinpad-bench.XXXXXX";
    if (mkdtemp(&folder[0]) == nullptr) return;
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
    const bool tls = kind == "rfc2217+tls";
    if (tls && !certificates()) return;
    const int tcpPort = freePort();
    std::ofstream(folder_ + "/ser2net.yaml")
        << "connection: &pad\n  accepter: " << (kind != "tcp" ? "telnet(rfc2217)," : "")
        << (tls ? "ssl(key=" + folder_ + "/server.key,cert=" + folder_ + "/server.pem)," : "")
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
  std::string ca() const { return folder_ + "/ca.pem"; }

 private:
  // A site CA and the server's certificate for 127.0.0.1, as real-pad.md
  // makes them.
  bool certificates() {
    const std::string at = folder_ + "/";
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    const std::string commands =
        "cd " + at + " && openssl req -x509" + key +
        "-keyout ca.key -out ca.pem -days 2 -subj /CN=Bench-CA && openssl req" + key +
        "-keyout server.key -out server.csr -subj /CN=bench && echo subjectAltName=IP:127.0.0.1 "
        "> server.ext && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
        "-CAcreateserial -out server.pem -days 2 -extfile server.ext";
    return std::system((commands + " >/dev/null 2>&1").c_str()) == 0;
  }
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
  pinpad::LineRules rules;
  if (kind == "rfc2217+tls") rules.ca = site.ca();
  if (!pinpad::parseLine(site.port(), rules, lineName)) {
    state.SkipWithError(("no line: " + site.port()).c_str());
    return;
  }
  std::unique_ptr<pinpad::Line> line = pinpad::makeLine(lineName);
  double openMs = 0;
  line->noteTo([&openMs](const std::string &note) {
    const size_t at = note.rfind(" (");
    if (at != std::string::npos) openMs = std::atof(note.c_str() + at + 2);
  });
  Device *d = record();
  d->portOps = &line->ops();
  d->port = line->port();
  std::vector<double> ms, opens, exchanges;
  for (auto _ : state) {
    char pin[DRAVOSKPIN_PIN_BUFFER];
    const auto start = std::chrono::steady_clock::now();
    const int32_t count = d->readPin(d, pin);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                           start)
                     .count());
    opens.push_back(openMs);
    exchanges.push_back(ms.back() - openMs);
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
  if (kind == "direct") return;
  std::sort(opens.begin(), opens.end());
  std::sort(exchanges.begin(), exchanges.end());
  state.counters["open_ms"] = opens[opens.size() / 2];
  state.counters["exchange_ms"] = exchanges[exchanges.size() / 2];
}

// One exchange after another on a line opened once: the entry command out
// and the simulator's whole reply back (STX, the keys, ETX), with no open,
// no close and no first reply held back. Against each other, the two kinds
// show what the session adds to each exchange alone.
void exchanges(benchmark::State &state, const std::string &kind) {
  Site site(kind, false);
  pinpad::LineName lineName;
  pinpad::LineRules rules;
  if (kind == "rfc2217+tls") rules.ca = site.ca();
  if (site.port().empty() || !pinpad::parseLine(site.port(), rules, lineName)) {
    state.SkipWithError("the simulator or ser2net did not start");
    return;
  }
  std::unique_ptr<pinpad::Line> line = pinpad::makeLine(lineName);
  const PortOps &ops = line->ops();
  void *port = line->port();
  const unsigned char command[] = {0x1B, 'I'};
  const auto exchange = [&] {
    if (ops.write(port, command, sizeof command) != static_cast<int32_t>(sizeof command)) {
      return false;
    }
    for (unsigned char byte = 0; byte != 0x03;) {
      if (ops.read(port, &byte, 1, 1000) != 1) return false;
    }
    return true;
  };
  // The first reply after the open is held back kHoldMs: it is left out.
  if (ops.open(port, 0) < 0 || !exchange()) {
    state.SkipWithError(("no line: " + line->openStatus().why()).c_str());
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!exchange()) {
      state.SkipWithError("an exchange failed");
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                           start)
                     .count());
  }
  ops.close(port);
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
}

void BM_Direct(benchmark::State &state) { entries(state, "direct", 20); }
void BM_Rfc2217(benchmark::State &state) { entries(state, "rfc2217", 20); }
void BM_Rfc2217Tls(benchmark::State &state) { entries(state, "rfc2217+tls", 20); }
void BM_Tcp(benchmark::State &state) { entries(state, "tcp", 20); }
// One entry right after another: ser2net's own time between clients shows.
void BM_Rfc2217BackToBack(benchmark::State &state) { entries(state, "rfc2217", 0); }
// ser2net's default, chardelay on: it holds what the pad sends a while.
void BM_Rfc2217Chardelay(benchmark::State &state) { entries(state, "rfc2217", 20, true); }
void BM_Rfc2217Exchange(benchmark::State &state) { exchanges(state, "rfc2217"); }
void BM_Rfc2217TlsExchange(benchmark::State &state) { exchanges(state, "rfc2217+tls"); }
BENCHMARK(BM_Rfc2217Exchange)->Iterations(500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rfc2217TlsExchange)->Iterations(500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Direct)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rfc2217)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rfc2217Tls)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tcp)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rfc2217BackToBack)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rfc2217Chardelay)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
