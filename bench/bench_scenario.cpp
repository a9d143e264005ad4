// SPDX-License-Identifier: MIT
// The cost of reading a scenario, per byte of file: a recording of many
// entries, the largest file a reader takes, and the walk of a scenario whose
// repeats play the most steps a reader allows; and the cost of recording a
// pad's flood, with the size of the file it makes.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "recorder.h"
#include "scenario.h"

namespace {

std::string recording(size_t bytes) {
  std::string text = "pinpad-scenario 1\n# recorded by a benchmark\n";
  while (text.size() < bytes) {
    text += "expect entry\nsend after 200 STX key*4 ETX\nsilent 1500\n";
  }
  return text.substr(0, text.rfind('\n', bytes - 1) + 1);
}

void ReadRecording(benchmark::State &state) {
  const std::string text = recording(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    pinpad::scenario::Scenario scenario;
    benchmark::DoNotOptimize(pinpad::scenario::parse(text, scenario).ok());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(ReadRecording)->Arg(64 << 10)->Arg(pinpad::scenario::kMaxFileBytes);

void WalkTheMostSteps(benchmark::State &state) {
  pinpad::scenario::Scenario scenario;
  static_cast<void>(pinpad::scenario::parse(
      "pinpad-scenario 1\nrepeat 1000\nrepeat 1000\nsilent 0\nend\nend\n", scenario));
  for (auto _ : state) {
    pinpad::scenario::Cursor cursor(scenario);
    size_t steps = 0;
    while (cursor.next() != nullptr) ++steps;
    benchmark::DoNotOptimize(steps);
  }
}
BENCHMARK(WalkTheMostSteps);

// A pad's flood of `range` bytes in bursts of 4096, after one entry, as the
// tap records it (without its spool): bytes of the flood per second, and
// the size of the file.
void RecordAFlood(benchmark::State &state) {
  const char *folder = getenv("TMPDIR");
  std::string path = std::string(folder != nullptr ? folder : "/tmp") + "/bench-record-XXXXXX";
  const int fd = mkstemp(&path[0]);
  if (fd < 0) {
    state.SkipWithError("cannot make a file to record into");
    return;
  }
  close(fd);
  std::vector<uint8_t> burst(4096);
  for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<uint8_t>('0' + i % 73);
  const uint8_t entry[] = {0x1B, 0x49};
  const size_t flood = static_cast<size_t>(state.range(0));
  long fileBytes = 0;
  for (auto _ : state) {
    pinpad::scenario::Recorder recorder;
    const pinpad::Status claimed = recorder.claim(path);
    if (!claimed) {
      state.SkipWithError(claimed.why().c_str());
      break;
    }
    recorder.begin("a benchmark");
    recorder.fromHost(0, entry, sizeof entry);
    for (size_t sent = 0; sent < flood; sent += burst.size()) {
      recorder.fromPad(static_cast<int64_t>(sent >> 12), burst.data(), burst.size());
    }
    static_cast<void>(recorder.close());
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file != nullptr) {
      std::fseek(file, 0, SEEK_END);
      fileBytes = std::ftell(file);
      std::fclose(file);
    }
  }
  unlink(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(flood));
  state.counters["file_bytes"] = static_cast<double>(fileBytes);
}
BENCHMARK(RecordAFlood)->Arg(1 << 20)->Arg(50 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
