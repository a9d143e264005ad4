// SPDX-License-Identifier: MIT
// pinpad-sim --control: the time from a POST /api/v1/keys to the key's byte
// on the host's line, in an open key-by-key session, over a kept-alive
// connection as a test suite's client keeps it. Reported as the median and
// the 99th percentile of each run's keys.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

size_t ignore(char *, size_t size, size_t count, void *) { return size * count; }

// The simulator's first two lines: its device and its URL.
bool readLines(int fd, std::string &device, std::string &url) {
  std::string text;
  while (std::count(text.begin(), text.end(), '\n') < 2) {
    char c;
    if (read(fd, &c, 1) != 1) return false;
    text += c;
  }
  device = text.substr(0, text.find('\n'));
  url = text.substr(device.size() + 1, text.size() - device.size() - 2);
  return true;
}

void KeyToLine(benchmark::State &state) {
  int out[2];
  if (pipe(out) != 0) return state.SkipWithError("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const char *argv[] = {PINPAD_SIM_PATH, "--control", "0", "--delay", "0", nullptr};
  pid_t sim = -1;
  if (posix_spawn(&sim, PINPAD_SIM_PATH, &actions, nullptr, const_cast<char **>(argv),
                  environ) != 0) {
    return state.SkipWithError("cannot start pinpad-sim");
  }
  close(out[1]);
  std::string device, url;
  if (!readLines(out[0], device, url)) return state.SkipWithError("no device and URL");
  const int line = open(device.c_str(), O_RDWR | O_NOCTTY);
  termios raw;
  tcgetattr(line, &raw);
  cfmakeraw(&raw);
  tcsetattr(line, TCSANOW, &raw);
  const unsigned char open1 = 0x82;
  (void)!write(line, &open1, 1);
  usleep(100000);  // the session is open

  CURL *curl = curl_easy_init();
  curl_slist *json = curl_slist_append(nullptr, "Content-Type: application/json");
  const std::string keys = url + "api/v1/keys";
  curl_easy_setopt(curl, CURLOPT_URL, keys.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, R"({"keys":"5"})");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, json);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ignore);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  std::vector<double> ms;
  for (auto _ : state) {
    const auto posted = Clock::now();
    if (curl_easy_perform(curl) != CURLE_OK) return state.SkipWithError("POST failed");
    unsigned char byte = 0;
    pollfd p = {line, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1 || read(line, &byte, 1) != 1) {
      return state.SkipWithError("no byte on the line");
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - posted).count());
  }
  curl_slist_free_all(json);
  curl_easy_cleanup(curl);
  close(line);
  kill(sim, SIGTERM);
  waitpid(sim, nullptr, 0);
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK(KeyToLine)->Iterations(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
