// SPDX-License-Identifier: MIT
// The trace (tools/trace/trace.cpp): lines a stuck reader cannot take are
// counted, and a traced port folds its silent reads and masks the keys.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "spool.h"
#include "trace.h"

namespace {

// A port whose reads bring a byte only when the script says so.
struct ScriptedPort {
  std::vector<int> reads;  // -1: no byte; else the byte
  size_t next = 0;
};

int32_t scriptedRead(void *port, void *destination, int32_t, int32_t) {
  auto &p = *static_cast<ScriptedPort *>(port);
  const int r = p.next < p.reads.size() ? p.reads[p.next++] : -1;
  if (r < 0) return -1;
  *static_cast<unsigned char *>(destination) = static_cast<unsigned char>(r);
  return 1;
}
int32_t scriptedOpen(void *, int32_t) { return 0; }
int32_t scriptedClose(void *) { return 0; }
int32_t scriptedWrite(void *, const void *, int32_t length) { return length; }
int32_t scriptedFlush(void *) { return 0; }

// What a TracedPort over `inner` writes while `calls` drive it, on a trace
// with the given clock (nullptr: the real one).
std::string traceOf(const PortOps &inner, void *port, int64_t (*clock)(),
                    const std::function<void(void *traced)> &calls) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return "";
  std::FILE *stream = fdopen(pipeFds[1], "w");
  {
    pinpad::Trace trace(stream, clock);
    pinpad::TracedPort traced(trace, inner, port);
    calls(traced.port());
  }
  std::fclose(stream);
  std::string text;
  char chunk[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], chunk, sizeof chunk)) > 0)
    text.append(chunk, static_cast<size_t>(n));
  close(pipeFds[0]);
  return text;
}

// A trace whose reader is stuck: lines wait up to the spool's bound, the
// rest are dropped and counted, and the count is a line of its own once the
// reader reads again.
TEST(Trace, LinesAStuckReaderCannotTakeAreCounted) {
  std::atomic<bool> release{false};
  std::string written;
  {
    pinpad::Spool spool(
        [&](const std::string &text) {
          while (!release) usleep(1000);
          written += text;
          return pinpad::Status();
        },
        nullptr, 300);
    pinpad::Trace trace(&spool);
    for (int i = 0; i < 100; ++i) trace.line("line " + std::to_string(i));
    release = true;
    usleep(50'000);
    trace.line("after");
    spool.finish(2000);
  }
  const long lines = std::count(written.begin(), written.end(), '\n');
  EXPECT_LT(lines, 50) << written;
  EXPECT_NE(written.find(" trace lines dropped: the trace is read slower than it comes\n"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find("  after\n"), std::string::npos) << written;
}

TEST(TracedPort, FoldsSilentReadsAndMasksKeys) {
  const PortOps inner = {scriptedOpen, scriptedClose, scriptedRead, scriptedWrite, scriptedFlush};
  ScriptedPort script;
  script.reads.assign(5000, -1);
  script.reads.push_back('7');
  script.reads.push_back(0x0D);
  const std::string text = traceOf(inner, &script, nullptr, [](void *port) {
    unsigned char cell;
    const unsigned char entry[] = {0x1B, 0x49};
    pinpad::TracedPort::kOps.write(port, entry, 2);
    for (int i = 0; i < 5002; ++i) pinpad::TracedPort::kOps.read(port, &cell, 1, 5);
    pinpad::TracedPort::kOps.close(port);
  });
  EXPECT_NE(text.find("write(1B 49) = 2  entry command"), std::string::npos) << text;
  EXPECT_NE(text.find("read(5) = -1, no byte, x5000 in "), std::string::npos) << text;
  EXPECT_NE(text.find("read(5) -> *\n"), std::string::npos) << text;
  EXPECT_NE(text.find("read(5) -> CR\n"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
  EXPECT_EQ(text.find("37"), std::string::npos) << text;
}

// The trace's clock, moved by the reads as a real line's time-outs would.
int64_t gFakeMs = 0;
int64_t fakeClock() { return gFakeMs; }
int32_t silentRead(void *, void *, int32_t, int32_t timeout) {
  gFakeMs += timeout;
  return -1;
}

std::string traceOf(const std::vector<int32_t> &timeouts) {
  const PortOps inner = {scriptedOpen, scriptedClose, silentRead, scriptedWrite, scriptedFlush};
  gFakeMs = 0;
  return traceOf(inner, nullptr, fakeClock, [&timeouts](void *port) {
    unsigned char cell;
    for (int32_t timeout : timeouts) pinpad::TracedPort::kOps.read(port, &cell, 1, timeout);
  });
}

TEST(TracedPort, ARunEndsWhenTheTimeoutChanges) {
  std::vector<int32_t> timeouts(10, 5);
  timeouts.insert(timeouts.end(), 3, 999);
  EXPECT_EQ(traceOf(timeouts),
            "+0.000  read(5) = -1, no byte, x10 in 50 ms\n"
            "+0.050  read(999) = -1, no byte, x3 in 2997 ms\n");
}

TEST(TracedPort, ALongSilenceIsALineEveryTenSeconds) {
  // 25 seconds of reads of 5 ms.
  const std::string text = traceOf(std::vector<int32_t>(5000, 5));
  EXPECT_EQ(text,
            "+0.000  read(5) = -1, no byte, x1999 in 9995 ms\n"
            "+9.995  read(5) = -1, no byte, x1999 in 9995 ms\n"
            "+19.990  read(5) = -1, no byte, x1002 in 5010 ms\n");
}

}  // namespace
