// SPDX-License-Identifier: MIT
// The cost of a stamped trace line in each form of --trace-time: a whole
// line made and written (to /dev/null, so that the figure is the trace's
// and not a terminal's), and a silent read through a traced port, the call
// a waiting exchange makes every few milliseconds, whose stamp is taken
// but folded into one line.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "trace.h"

namespace {

pinpad::TraceTime timeOf(const benchmark::State &state) {
  return pinpad::kTraceTimes[state.range(0)];
}

void StampedLine(benchmark::State &state) {
  std::FILE *sink = std::fopen("/dev/null", "w");
  if (sink == nullptr) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  {
    pinpad::Trace trace(sink);
    trace.stampWith(timeOf(state));
    const std::string text = "write(1B 49) = 2  entry command";
    for (auto _ : state) trace.line(text);
  }
  std::fclose(sink);
  state.SetLabel(pinpad::traceTimeName(timeOf(state)));
}
BENCHMARK(StampedLine)->DenseRange(0, 2);

int32_t DRAVOSKPIN_CALL silentRead(void *, void *, int32_t, int32_t) { return -1; }
int32_t DRAVOSKPIN_CALL opened(void *, int32_t) { return 0; }
int32_t DRAVOSKPIN_CALL closed(void *) { return 0; }
int32_t DRAVOSKPIN_CALL wrote(void *, const void *, int32_t length) { return length; }
int32_t DRAVOSKPIN_CALL flushed(void *) { return 0; }

void SilentTracedRead(benchmark::State &state) {
  std::FILE *sink = std::fopen("/dev/null", "w");
  if (sink == nullptr) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  {
    const PortOps inner = {opened, closed, silentRead, wrote, flushed};
    pinpad::Trace trace(sink);
    trace.stampWith(timeOf(state));
    pinpad::TracedPort traced(trace, inner, nullptr);
    unsigned char cell;
    for (auto _ : state) {
      benchmark::DoNotOptimize(pinpad::TracedPort::kOps.read(traced.port(), &cell, 1, 5));
    }
  }
  std::fclose(sink);
  state.SetLabel(pinpad::traceTimeName(timeOf(state)));
}
BENCHMARK(SilentTracedRead)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
