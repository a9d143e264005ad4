// SPDX-License-Identifier: MIT
// pinpad-sim --control: the time from a POST /api/v1/keys to the key's byte
// on the host's line, in an open key-by-key session, over a kept-alive
// connection as a test suite's client keeps it; and the time the state
// takes to come while hundreds of long polls wait, with the threads the
// server holds for them. Reported as the median and the 99th percentile.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

// Each benchmark owns a Sim, a child process whose first two output lines give the device path and
// the URL, and then drives it over HTTP, over the device or both. The loops time each round
// themselves in milliseconds and hand the samples to report, which turns them into counters beside
// the framework's own timing. The child is ended when the Sim leaves scope.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// libcurl takes any return other than the byte count it passed as a write error and fails the
// transfer; with no callback set, the bodies would go to stdout.
size_t ignore(char *, size_t size, size_t count, void *) { return size * count; }

// pinpad-sim --control 0 --delay 0, its device and URL.
struct Sim {
  // Stays -1 until a spawn fills it. The destructor depends on that, since kill(-1) would signal
  // every process it may reach.
  pid_t pid = -1;
  std::string device, url;
  unsigned port = 0;

  bool start() {
    int out[2];
    if (pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char *argv[] = {PINPAD_SIM_PATH, "--control", "0", "--delay", "0", nullptr};
    const bool spawned = posix_spawn(&pid, PINPAD_SIM_PATH, &actions, nullptr,
                                     const_cast<char **>(argv), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    // The child must hold the only write end, or a child that exits early would never bring end of
    // file and the read below would block for good.
    close(out[1]);
    std::string text;
    while (spawned && std::count(text.begin(), text.end(), '\n') < 2) {
      char c;
      if (read(out[0], &c, 1) != 1) break;
      text += c;
    }
    close(out[0]);
    if (std::count(text.begin(), text.end(), '\n') < 2) return false;
    device = text.substr(0, text.find('\n'));
    url = text.substr(device.size() + 1, text.size() - device.size() - 2);
    port = static_cast<unsigned>(std::stoul(url.substr(url.rfind(':') + 1)));
    return true;
  }
  ~Sim() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  int threads() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      // stoi skips the blank that follows the label in Linux's status file.
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
  }
};

// Sorts the caller's samples in place and needs at least one. With 1000 samples it reads indexes
// 500 and 990.
void report(benchmark::State &state, std::vector<double> &ms) {
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void KeyToLine(benchmark::State &state) {
  Sim sim;
  if (!sim.start()) return state.SkipWithError("cannot start pinpad-sim");
  const int line = open(sim.device.c_str(), O_RDWR | O_NOCTTY);
  termios raw;
  tcgetattr(line, &raw);
  // Without raw mode the terminal would hold input back until a newline, so poll would not wake
  // for a single key.
  cfmakeraw(&raw);
  tcsetattr(line, TCSANOW, &raw);
  const unsigned char open1 = 0x82;
  (void)!write(line, &open1, 1);
  // No reply is read here; only this pause gives the simulator time to take the command before the
  // first POST.
  usleep(100000);  // the session is open

  CURL *curl = curl_easy_init();
  curl_slist *json = curl_slist_append(nullptr, "Content-Type: application/json");
  const std::string keys = sim.url + "api/v1/keys";
  curl_easy_setopt(curl, CURLOPT_URL, keys.c_str());
  // Setting the fields makes the request a POST. libcurl keeps the pointer without copying, which
  // a literal's lifetime allows; the header list must likewise outlive the loop.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, R"({"keys":"5"})");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, json);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ignore);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  std::vector<double> ms;
  for (auto _ : state) {
    const auto posted = Clock::now();
    // Returns once the whole response is in, so a sample covers both the answer and the byte,
    // whichever comes later. Reusing one handle keeps the connection open between rounds.
    if (curl_easy_perform(curl) != CURLE_OK) return state.SkipWithError("POST failed");
    unsigned char byte = 0;
    pollfd p = {line, POLLIN, 0};
    // Taking exactly one byte per POST keeps each sample paired with its own key.
    if (poll(&p, 1, 5000) != 1 || read(line, &byte, 1) != 1) {
      return state.SkipWithError("no byte on the line");
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - posted).count());
  }
  curl_slist_free_all(json);
  curl_easy_cleanup(curl);
  close(line);
  report(state, ms);
}
BENCHMARK(KeyToLine)->Iterations(1000)->Unit(benchmark::kMillisecond);

// GET /api/v1/state over a kept-alive connection while `polls` long polls
// of a minute wait; the server's threads counted while they do.
void StateWhilePollsWait(benchmark::State &state) {
  Sim sim;
  if (!sim.start()) return state.SkipWithError("cannot start pinpad-sim");
  const std::string poll = "GET /api/v1/state?until=entry&timeout=60000 HTTP/1.1\r\nHost: "
                           "127.0.0.1:" + std::to_string(sim.port) + "\r\n\r\n";
  std::vector<int> held;
  for (long i = 0; i < state.range(0); ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(sim.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        write(fd, poll.data(), poll.size()) != static_cast<ssize_t>(poll.size())) {
      close(fd);
      return state.SkipWithError("cannot open a long poll");
    }
    held.push_back(fd);
  }
  // The polls give no sign that they have been taken up, hence a fixed wait. The measured loop has
  // to end within their minute for them to be still waiting.
  usleep(500000);  // all of them waiting
  CURL *curl = curl_easy_init();
  const std::string url = sim.url + "api/v1/state";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ignore);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  std::vector<double> ms;
  for (auto _ : state) {
    const auto asked = Clock::now();
    long status = 0;
    // Without CURLOPT_FAILONERROR, libcurl reports CURLE_OK for an HTTP error too, so the status
    // is checked separately.
    if (curl_easy_perform(curl) != CURLE_OK ||
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
      return state.SkipWithError("the state did not come");
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
  }
  // Counted before the held sockets are closed, while the server still has their polls.
  state.counters["threads"] = sim.threads();
  curl_easy_cleanup(curl);
  for (int fd : held) close(fd);
  report(state, ms);
}
// The run with 0 polls is the baseline for the one with 500.
BENCHMARK(StateWhilePollsWait)->Arg(0)->Arg(500)->Iterations(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
