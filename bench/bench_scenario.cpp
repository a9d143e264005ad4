// SPDX-License-Identifier: MIT
// The cost of reading a scenario, per byte of file: a recording of many
// entries, the largest file a reader takes, and the walk of a scenario whose
// repeats play the most steps a reader allows.
#include <benchmark/benchmark.h>

#include <string>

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
    std::string error;
    benchmark::DoNotOptimize(pinpad::scenario::parse(text, scenario, error));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(ReadRecording)->Arg(64 << 10)->Arg(pinpad::scenario::kMaxFileBytes);

void WalkTheMostSteps(benchmark::State &state) {
  pinpad::scenario::Scenario scenario;
  std::string error;
  pinpad::scenario::parse("pinpad-scenario 1\nrepeat 1000\nrepeat 1000\nsilent 0\nend\nend\n",
                          scenario, error);
  for (auto _ : state) {
    pinpad::scenario::Cursor cursor(scenario);
    size_t steps = 0;
    while (cursor.next() != nullptr) ++steps;
    benchmark::DoNotOptimize(steps);
  }
}
BENCHMARK(WalkTheMostSteps);

}  // namespace

BENCHMARK_MAIN();
