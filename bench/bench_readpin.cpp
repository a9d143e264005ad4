// SPDX-License-Identifier: MIT
// The cost of a whole PIN entry in the module against an in-memory port,
// beside a minimal hand-written loop making the same port calls and the
// same clock readings: the difference is what the module itself adds.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dravoskpin.h"

namespace {

struct MemoryPort {
  std::string bytes;
  size_t next = 0;
};

int32_t memOpen(void *port, int32_t) {
  static_cast<MemoryPort *>(port)->next = 0;
  return 0;
}
int32_t memClose(void *) { return 0; }
int32_t memRead(void *port, void *destination, int32_t, int32_t) {
  MemoryPort *p = static_cast<MemoryPort *>(port);
  if (p->next == p->bytes.size()) return -1;
  *static_cast<char *>(destination) = p->bytes[p->next++];
  return 1;
}
int32_t memWrite(void *, const void *, int32_t length) { return length; }
int32_t memFlush(void *) { return 0; }

const PortOps kOps = {memOpen, memClose, memRead, memWrite, memFlush};

std::string entry(size_t digits) {
  std::string bytes = "\x02";
  for (size_t i = 0; i < digits; ++i) bytes += static_cast<char>('0' + i % 10);
  return bytes + "\x03";
}

Device *loadRecord() {
  void *module = dlopen(DRAVOSKPIN_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "cannot load %s\n", DRAVOSKPIN_MODULE_PATH);
    std::abort();
  }
  AddDeviceFn addDevice = reinterpret_cast<AddDeviceFn>(dlsym(module, "addDevice"));
  return addDevice();
}

// steady_clock is CLOCK_MONOTONIC, the clock the module reads.
int64_t monotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What any host-side implementation of the entry must do at the least: the
// port calls, a clock reading before each read, and a look at each byte.
int32_t handWrittenEntry(const PortOps &ops, void *port, char *buffer) {
  static const unsigned char command[] = {0x1B, 0x49};
  if (ops.open(port, 0) < 0) return -1;
  ops.write(port, command, 2);
  ops.flush(port);
  const int64_t start = monotonicMs();
  int32_t count = 0;
  while (monotonicMs() - start < 60000) {
    unsigned char cell;
    if (ops.read(port, &cell, 1, 5) != 1) continue;
    if (cell == 0x02) continue;
    if (cell == ',' || cell == 0x08 || cell == '^') {
      count = 0;
    } else if (cell == 0x0D || cell == 0x0A || cell == 0x03) {
      buffer[count] = '\0';
      ops.close(port);
      return count;
    } else if (count < 256) {
      buffer[count++] = static_cast<char>(cell);
    }
  }
  buffer[count] = '\0';
  ops.close(port);
  return -1;
}

void report(benchmark::State &state, const MemoryPort &port) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(port.bytes.size()));
  state.counters["ns_per_byte"] =
      benchmark::Counter(static_cast<double>(state.iterations() * port.bytes.size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Module(benchmark::State &state) {
  static Device *record = loadRecord();
  MemoryPort port;
  port.bytes = entry(static_cast<size_t>(state.range(0)));
  record->port = &port;
  record->portOps = &kOps;
  char buffer[DRAVOSKPIN_PIN_BUFFER];
  for (auto _ : state) {
    benchmark::DoNotOptimize(record->readPin(record, buffer));
    benchmark::ClobberMemory();
  }
  report(state, port);
}

void HandWritten(benchmark::State &state) {
  MemoryPort port;
  port.bytes = entry(static_cast<size_t>(state.range(0)));
  char buffer[DRAVOSKPIN_PIN_BUFFER];
  // A host's table is not known where the entry is compiled: keep the
  // compiler from calling the port directly, or inlining it.
  const PortOps *ops = &kOps;
  benchmark::DoNotOptimize(ops);
  for (auto _ : state) {
    benchmark::DoNotOptimize(handWrittenEntry(*ops, &port, buffer));
    benchmark::ClobberMemory();
  }
  report(state, port);
}

// The port calls alone, without clock or bytes looked at.
void PortCallsOnly(benchmark::State &state) {
  MemoryPort port;
  port.bytes = entry(static_cast<size_t>(state.range(0)));
  const PortOps *ops = &kOps;
  benchmark::DoNotOptimize(ops);
  for (auto _ : state) {
    unsigned char cell;
    ops->open(&port, 0);
    ops->write(&port, "\x1bI", 2);
    ops->flush(&port);
    while (ops->read(&port, &cell, 1, 5) == 1) benchmark::DoNotOptimize(cell);
    ops->close(&port);
  }
  report(state, port);
}

BENCHMARK(Module)->Arg(4)->Arg(256);
BENCHMARK(HandWritten)->Arg(4)->Arg(256);
BENCHMARK(PortCallsOnly)->Arg(4)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
