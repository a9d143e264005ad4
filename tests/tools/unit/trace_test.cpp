// SPDX-License-Identifier: MIT
// The trace (tools/trace/trace.cpp): lines a stuck reader cannot take are
// counted, a traced port folds its silent reads and masks the keys, and
// each form of stamp (and trace_time_option.h, the option that picks it).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "spool.h"
#include "trace.h"
#include "trace_time_option.h"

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

namespace {

// The stamps (--trace-time), on clocks of the test's own: the steady one
// in milliseconds since an arbitrary start, the calendar moving with it
// from a moment given (UTC ms since 1970).
int64_t gSteadyMs = 0;
int64_t gWallBase = 0;
int64_t steadyClock() { return gSteadyMs; }
int64_t wallClock() { return gWallBase + gSteadyMs; }

// 2026-12-26T13:03:07.215Z
constexpr int64_t kDecember = 1798290187215;

// The zone of the C library, for as long as it lives.
class Zone {
 public:
  explicit Zone(const char *tz) {
    const char *before = getenv("TZ");
    had_ = before != nullptr;
    if (had_) before_ = before;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    if (had_) {
      setenv("TZ", before_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  Zone(const Zone &) = delete;
  Zone &operator=(const Zone &) = delete;

 private:
  bool had_ = false;
  std::string before_;
};

// What a trace stamped `time` writes while `lines` make it, the clocks at 0
// and `wallBase` when it begins.
std::string stampedText(pinpad::TraceTime time, int64_t wallBase,
                        const std::function<void(pinpad::Trace &)> &lines) {
  std::FILE *file = std::tmpfile();
  if (file == nullptr) return "no temporary file";
  gSteadyMs = 0;
  gWallBase = wallBase;
  {
    pinpad::Trace trace(file, steadyClock, wallClock);
    trace.stampWith(time);
    lines(trace);
  }
  std::rewind(file);
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
  std::fclose(file);
  return text;
}

// Lines at these moments on the steady clock.
std::string linesAt(pinpad::TraceTime time, int64_t wallBase, const std::vector<int64_t> &at) {
  return stampedText(time, wallBase, [&at](pinpad::Trace &trace) {
    for (size_t i = 0; i < at.size(); ++i) {
      gSteadyMs = at[i];
      trace.line("line " + std::to_string(i));
    }
  });
}

TEST(TraceTime, EachFormStampsItsLines) {
  const Zone utc("UTC0");
  const struct {
    pinpad::TraceTime time;
    std::vector<int64_t> at;
    const char *text;
  } cases[] = {
      // The stamp of old, byte for byte.
      {pinpad::TraceTime::Start,
       {0, 203, 61345, 61345},
       "+0.000  line 0\n+0.203  line 1\n+61.345  line 2\n+61.345  line 3\n"},
      // The first line's delta is from the start.
      {pinpad::TraceTime::Delta,
       {50, 253, 61345, 61345},
       "+0.050  line 0\n+0.203  line 1\n+61.092  line 2\n+0.000  line 3\n"},
      {pinpad::TraceTime::Wall,
       {0, 1, 785},
       "2026-12-26T13:03:07.215+00:00  line 0\n"
       "2026-12-26T13:03:07.216+00:00  line 1\n"
       "2026-12-26T13:03:08.000+00:00  line 2\n"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(linesAt(c.time, kDecember, c.at), c.text) << pinpad::traceTimeName(c.time);
  }
}

// The local time and the offset the zone had at that moment, from one
// reading: summer time, offsets of half an hour either way, and a date
// that the offset moves across midnight.
TEST(TraceTime, WallIsTheLocalTimeWithItsOffset) {
  const struct {
    const char *tz;
    int64_t wallMs;
    const char *stamp;
  } cases[] = {
      {"UTC0", kDecember, "2026-12-26T13:03:07.215+00:00"},
      {"<+0130>-1:30", kDecember, "2026-12-26T14:33:07.215+01:30"},
      {"<-0330>3:30", kDecember, "2026-12-26T09:33:07.215-03:30"},
      {"<-0030>0:30", kDecember, "2026-12-26T12:33:07.215-00:30"},
      // Off by seconds too: they are given, and the stamp is still the moment.
      {"<+013030>-1:30:30", kDecember, "2026-12-26T14:33:37.215+01:30:30"},
      {"<-000045>0:00:45", kDecember, "2026-12-26T13:02:22.215-00:00:45"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", kDecember, "2026-12-26T14:03:07.215+01:00"},
      // 2026-07-01T12:00:00.000Z, in summer time.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1782907200000, "2026-07-01T14:00:00.000+02:00"},
      // 2026-12-31T23:45:00.999Z: the next year, and .999 not rounded up.
      {"<+0130>-1:30", 1798760700999, "2027-01-01T01:15:00.999+01:30"},
      // 2026-12-26T00:10:00.000Z: the day before.
      {"<-0330>3:30", 1798243800000, "2026-12-25T20:40:00.000-03:30"},
  };
  for (const auto &c : cases) {
    const Zone zone(c.tz);
    EXPECT_EQ(linesAt(pinpad::TraceTime::Wall, c.wallMs, {0}), std::string(c.stamp) + "  line 0\n")
        << c.tz;
  }
}

// A port whose fourth read brings STX, each read taking its time-out on
// the test's clocks, and whose third says something on the trace as a
// line's note does (a network line's, say) in the middle of the run.
pinpad::Trace *gNoted = nullptr;
int gReads = 0;
int32_t notingRead(void *, void *destination, int32_t, int32_t timeout) {
  gSteadyMs += timeout;
  const int read = gReads++;
  if (read == 2 && gNoted != nullptr) gNoted->line("note");
  if (read < 4) return -1;
  *static_cast<unsigned char *>(destination) = 0x02;
  return 1;
}

// A folded run is stamped where it began, on either clock, which is
// before the note that came during it: its delta is 0, never negative,
// and the next line's counts from the note.
TEST(TraceTime, AFoldedRunIsStampedAtItsStart) {
  const Zone utc("UTC0");
  const struct {
    pinpad::TraceTime time;
    const char *text;
  } cases[] = {
      {pinpad::TraceTime::Start,
       "+0.015  note\n"
       "+0.000  read(5) = -1, no byte, x4 in 20 ms\n"
       "+0.025  read(5) -> STX\n"},
      {pinpad::TraceTime::Delta,
       "+0.015  note\n"
       "+0.000  read(5) = -1, no byte, x4 in 20 ms\n"
       "+0.010  read(5) -> STX\n"},
      {pinpad::TraceTime::Wall,
       "2026-12-26T13:03:07.230+00:00  note\n"
       "2026-12-26T13:03:07.215+00:00  read(5) = -1, no byte, x4 in 20 ms\n"
       "2026-12-26T13:03:07.240+00:00  read(5) -> STX\n"},
  };
  const PortOps inner = {scriptedOpen, scriptedClose, notingRead, scriptedWrite, scriptedFlush};
  for (const auto &c : cases) {
    gReads = 0;
    const std::string text = stampedText(c.time, kDecember, [&inner](pinpad::Trace &trace) {
      gNoted = &trace;
      pinpad::TracedPort traced(trace, inner, nullptr);
      unsigned char cell;
      for (int i = 0; i < 5; ++i) pinpad::TracedPort::kOps.read(traced.port(), &cell, 1, 5);
      gNoted = nullptr;
    });
    EXPECT_EQ(text, c.text) << pinpad::traceTimeName(c.time);
  }
}

// Through a spool whose writer is held up (the tap's trace): each line is
// stamped when it was made, however late it is written, and a delta counts
// from the last line kept, not from those dropped, which no reader sees.
TEST(TraceTime, ASpooledLineIsStampedWhenItIsMade) {
  const Zone utc("UTC0");
  // Long lines, so that the spool's room holds one of them but not two,
  // and the count and a short line together.
  const std::string filler(150, 'x');
  const std::string dropped = "2 trace lines dropped: the trace is read slower than it comes\n";
  const struct {
    pinpad::TraceTime time;
    std::string text;
  } cases[] = {
      {pinpad::TraceTime::Delta, "+0.100  line 1 " + filler + "\n+0.050  line 2 " + filler +
                                     "\n+0.850  " + dropped + "+0.000  line 5\n"},
      {pinpad::TraceTime::Wall, "2026-12-26T13:03:07.315+00:00  line 1 " + filler +
                                    "\n2026-12-26T13:03:07.365+00:00  line 2 " + filler +
                                    "\n2026-12-26T13:03:08.215+00:00  " + dropped +
                                    "2026-12-26T13:03:08.215+00:00  line 5\n"},
  };
  for (const auto &c : cases) {
    std::atomic<bool> entered{false}, release{false};
    std::atomic<size_t> pieces{0};
    std::string written;
    gSteadyMs = 0;
    gWallBase = kDecember;
    {
      const size_t room = c.text.find('\n') + 1;
      pinpad::Spool spool(
          [&](const std::string &text) {
            entered = true;
            while (!release) usleep(1000);
            written += text;
            ++pieces;
            return pinpad::Status();
          },
          nullptr, room);
      pinpad::Trace trace(&spool, steadyClock, wallClock);
      trace.stampWith(c.time);
      gSteadyMs = 100;
      trace.line("line 1 " + filler);
      // Taken by the writer, which holds on to it: line 2 waits, 3 and 4
      // find no room.
      while (!entered) usleep(1000);
      const int64_t moments[] = {150, 400, 700};
      for (int i = 0; i < 3; ++i) {
        gSteadyMs = moments[i];
        trace.line("line " + std::to_string(i + 2) + " " + filler);
      }
      gSteadyMs = 1000;
      release = true;
      while (pieces < 2) usleep(1000);
      trace.line("line 5");
      spool.finish(2000);
    }
    EXPECT_EQ(written, c.text) << pinpad::traceTimeName(c.time);
  }
}

// The option every tool takes: its words in the order of TraceTime, each
// back to its own, and the start the default.
TEST(TraceTime, TheOptionsWordsAreTheStamps) {
  const pinpad::Option option = pinpad::traceTimeOption();
  EXPECT_EQ(option.valueList(), "start (the default), delta or wall");
  ASSERT_EQ(option.words.size(), std::size(pinpad::kTraceTimes));
  for (size_t i = 0; i < option.words.size(); ++i) {
    EXPECT_STREQ(option.words[i], pinpad::traceTimeName(pinpad::kTraceTimes[i]));
    EXPECT_EQ(pinpad::traceTimeOf(static_cast<long>(i)), pinpad::kTraceTimes[i]);
  }
  EXPECT_EQ(pinpad::traceTimeOf(option.byDefault), pinpad::TraceTime::Start);
  EXPECT_EQ(pinpad::traceTimeNeedsTrace(true, false).why(), "--trace-time goes with --trace");
  EXPECT_TRUE(pinpad::traceTimeNeedsTrace(true, true));
  EXPECT_TRUE(pinpad::traceTimeNeedsTrace(false, false));
}

}  // namespace
