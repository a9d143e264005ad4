// SPDX-License-Identifier: MIT
// pinpad-tap between a host and a pad (pinpad-sim standing in for the real
// one), and its recordings played again by pinpad-sim --play: all as
// separate programs.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "replay.h"
#include "support/process.h"
#include "support/tools.h"

namespace {

using tests::Launch;
using tests::LineClient;
using tests::oneEntry;
using tests::playsAsRecorded;
using tests::Process;
using tests::readFile;
using tests::runHost;
using tests::Sim;

Sim tap(std::vector<std::string> args) { return Sim(std::move(args), {}, PINPAD_TAP_PATH); }

std::string writeScenarioFile(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
  return path;
}


struct Exchange {
  std::vector<std::string> host;
  std::string out;
};

// The host gets through the tap what it gets from the pad directly, for
// every kind of exchange, several in a row and with each its own open.
TEST(Tap, TheHostGetsWhatItGetsDirectly) {
  const std::vector<Exchange> exchanges = {{{}, "PIN entered: 5 characters *****\n"},
                                           {{"keys"}, "* * * * * CR\n"},
                                           {{"keys", "--open", "2"}, "* * * * * CR\n"},
                                           {{}, "PIN entered: 5 characters *****\n"}};
  Sim pad({"--keys", "12345", "--delay", "50"});
  ASSERT_FALSE(pad.device.empty()) << pad.process->err();
  for (const Exchange &e : exchanges) {
    std::vector<std::string> args = {"--port", pad.device};
    args.insert(args.end(), e.host.begin(), e.host.end());
    const tests::Finished direct = runHost(args);
    EXPECT_EQ(direct.status, 0) << direct.err;
    EXPECT_EQ(direct.out, e.out);
  }
  Sim t = tap({"--port", pad.device});
  ASSERT_EQ(t.device.rfind("/dev/pts/", 0), 0u) << t.process->err();
  for (const Exchange &e : exchanges) {
    std::vector<std::string> args = {"--port", t.device};
    args.insert(args.end(), e.host.begin(), e.host.end());
    const tests::Finished through = runHost(args);
    EXPECT_EQ(through.status, 0) << through.err;
    EXPECT_EQ(through.out, e.out);
  }
}

// A session recorded through the tap plays again with the same bytes, each
// within 40 ms of when it came; with --speed 0, at once.
TEST(Tap, ARecordingPlaysAsItWasRecorded) {
  tests::untilOnTime([] {
    const std::string record = tests::scratchFolder() + "/tap.scn";
    Sim pad({"--keys", "12345", "--delay", "150", "--gap", "40"});
    ASSERT_FALSE(pad.device.empty());
    std::vector<LineClient::Byte> recorded;
    {
      Sim t = tap({"--port", pad.device, "--record", record});
      ASSERT_FALSE(t.device.empty()) << t.process->err();
      recorded = oneEntry(t.device, 7);
      ASSERT_EQ(recorded.size(), 7u);
      t.process->signal(SIGTERM);
      ASSERT_TRUE(t.process->finish(5000));
      EXPECT_EQ(t.process->signalled(), SIGTERM);
    }
    playsAsRecorded(record, recorded);
  });
}

// Keys of a byte nothing names, through the tap with its trace and its
// recording and into the host's recording: in no output and no file, as
// text or as hex.
TEST(Tap, KeysShowNowhere) {
  const std::string folder = tests::scratchFolder();
  Sim pad({"--keys", "~~~~"});
  ASSERT_FALSE(pad.device.empty());
  Sim t = tap({"--port", pad.device, "--trace", "--record", folder + "/tap.scn"});
  ASSERT_FALSE(t.device.empty());
  std::vector<tests::Finished> hosts;
  hosts.push_back(runHost({"--port", t.device, "--record", folder + "/host.scn", "--trace"}));
  hosts.push_back(runHost({"--port", t.device, "keys", "--record", folder + "/keys.scn"}));
  t.process->signal(SIGINT);
  ASSERT_TRUE(t.process->finish(5000));
  // However the pad's bytes came in bursts, each of its eight keys is a
  // star.
  std::istringstream lines(t.process->err());
  long stars = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("  pad  ") != std::string::npos)
      stars += std::count(line.begin(), line.end(), '*');
  }
  EXPECT_EQ(stars, 8) << t.process->err();
  std::vector<std::string> texts = {t.process->out(), t.process->err(),
                                    readFile(folder + "/tap.scn"), readFile(folder + "/host.scn"),
                                    readFile(folder + "/keys.scn")};
  for (const tests::Finished &h : hosts) {
    EXPECT_EQ(h.status, 0) << h.err;
    texts.push_back(h.out);
    texts.push_back(h.err);
  }
  for (const std::string &text : texts) {
    EXPECT_EQ(text.find('~'), std::string::npos) << text;
    EXPECT_EQ(text.find("7E"), std::string::npos) << text;
    EXPECT_EQ(text.find("7e"), std::string::npos) << text;
  }
}

// SIGINT, SIGTERM and SIGHUP: the pad's line gets its settings back, the
// link goes, and the tap ends by the signal.
TEST(Tap, ASignalPutsTheLineBackAndRemovesTheLink) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    tests::PtyPair line;
    ASSERT_GE(line.slave, 0);
    ASSERT_TRUE(tests::setCookedAt1200(line.slave));
    const std::string link = tests::scratchFolder() + "/tap";

    Sim t = tap({"--port", line.device, "--baud", "19200", "--link", link});
    ASSERT_FALSE(t.device.empty()) << t.process->err();
    struct termios during;
    ASSERT_EQ(tcgetattr(line.slave, &during), 0);
    EXPECT_EQ(cfgetospeed(&during), static_cast<speed_t>(B19200));
    EXPECT_FALSE(during.c_lflag & ICANON);
    struct stat st;
    EXPECT_EQ(lstat(link.c_str(), &st), 0);

    t.process->signal(signal);
    ASSERT_TRUE(t.process->finish(5000));
    EXPECT_EQ(t.process->signalled(), signal) << t.process->err();
    struct termios after;
    ASSERT_EQ(tcgetattr(line.slave, &after), 0);
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B1200)) << signal;
    EXPECT_TRUE(after.c_lflag & ICANON) << signal;
    EXPECT_NE(lstat(link.c_str(), &st), 0) << signal;
    EXPECT_EQ(flock(line.slave, LOCK_EX | LOCK_NB), 0);
  }
}

// The pad's line hanging up ends the tap with a message; the host that was
// on the tap fails as it would on the pad.
TEST(Tap, ThePadsLineHangingUpEndsIt) {
  Sim pad({"--keys", "12345", "--hangup-after", "2"});
  ASSERT_FALSE(pad.device.empty());
  Sim t = tap({"--port", pad.device});
  ASSERT_FALSE(t.device.empty());
  const tests::Finished host = runHost({"--port", t.device, "keys"});
  EXPECT_EQ(host.status, 1);
  EXPECT_EQ(host.out, "* *\n");
  ASSERT_TRUE(t.process->finish(5000));
  EXPECT_EQ(t.process->exitCode(), 1);
  EXPECT_NE(t.process->err().find("pinpad-tap: the line " + pad.device + " hung up"),
            std::string::npos)
      << t.process->err();
}

// The test plays the pad itself on a pseudo-terminal it holds both sides
// of: what it writes to the master is what the pad sends, what it reads
// there is what reached the pad.
struct TestPad {
  TestPad() {
    // Written with a deadline (writeAll), never blocked on for good.
    if (line.master >= 0) fcntl(line.master, F_SETFL, fcntl(line.master, F_GETFL) | O_NONBLOCK);
  }
  tests::PtyPair line;
  // Reads what reached the pad until `count` bytes came or `ms` passed.
  std::string read(size_t count, int ms) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < count && std::chrono::steady_clock::now() < end) {
      struct pollfd p = {line.master, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(line.master, chunk, sizeof chunk);
      if (n > 0) got.append(chunk, static_cast<size_t>(n));
    }
    return got;
  }
};

// A pattern no two neighbouring bytes of which are alike, so that a byte
// lost, doubled or out of order shows.
std::string pattern(size_t length) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>('0' + i % 73);
  return bytes;
}

// All of `bytes`, as the other side takes them, for at most `ms`; returns
// how many it took.
size_t writeAll(int fd, const std::string &bytes, int ms = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  size_t done = 0;
  while (done < bytes.size() && std::chrono::steady_clock::now() < end) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      break;
    } else {
      struct pollfd p = {fd, POLLOUT, 0};
      poll(&p, 1, 20);
    }
  }
  return done;
}

// What a host of the test's own reads until `count` bytes came or `ms`
// passed, in chunks as they come.
std::string hostReads(LineClient &host, size_t count, int ms) {
  std::string got;
  const long end = host.msSinceStart() + ms;
  while (got.size() < count && host.msSinceStart() < end) {
    got += host.readUntilQuiet(200, static_cast<int>(end - host.msSinceStart()));
  }
  return got;
}

// A tap on a pad the test plays itself, started with options of the case.
class TapOnTestPad : public ::testing::Test {
 protected:
  void start(std::vector<std::string> options, Launch launch = {}) {
    ASSERT_GE(pad.line.slave, 0);
    options.insert(options.begin(), {"--port", pad.line.device});
    tap_ = std::make_unique<Sim>(options, launch, PINPAD_TAP_PATH);
    ASSERT_FALSE(tap_->device.empty()) << tap_->process->err() << tap_->process->out();
  }
  Process &tapProcess() { return *tap_->process; }
  const std::string &tapDevice() const { return tap_->device; }

  TestPad pad;

 private:
  std::unique_ptr<Sim> tap_;
};
using TapFlood = TapOnTestPad;
using TapHosts = TapOnTestPad;
using TapRecord = TapOnTestPad;

// A burst larger than any buffer on the way reaches a host that reads it
// whole and in order: the tap waits for the host as a wire would, and
// drops nothing while the host has the line open.
TEST_F(TapFlood, APadsBurstReachesAReadingHostWhole) {
  ASSERT_NO_FATAL_FAILURE(start({"--trace"}));
  LineClient host(tapDevice());
  ASSERT_TRUE(host.ok());
  const std::string burst = pattern(1 << 20);
  std::thread writer([&] { writeAll(pad.line.master, burst); });
  const std::string got = hostReads(host, burst.size(), 30000);
  writer.join();
  EXPECT_EQ(got.size(), burst.size());
  EXPECT_TRUE(got == burst) << "the bytes came out of order or changed";
  tapProcess().signal(SIGTERM);
  ASSERT_TRUE(tapProcess().finish(5000));
  EXPECT_EQ(tapProcess().err().find("dropped"), std::string::npos) << tapProcess().err().substr(0, 2000);
  // A trace line per burst, folded: no line of a hundred thousand stars,
  // and a long burst says how long it was.
  std::istringstream lines(tapProcess().err());
  long folded = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LT(line.size(), 400u);
    folded += line.find(" ... (") != std::string::npos && line.find(" bytes)") != std::string::npos;
  }
  EXPECT_GT(folded, 0) << tapProcess().err().substr(0, 2000);
}

// A host that has the line open and reads nothing holds the pad back, as a
// wire would: the tap keeps a bounded amount for it and reads the pad's
// line no further, and the host gets all of it, in order, once it reads.
TEST_F(TapFlood, AHostThatDoesNotReadHoldsThePadBack) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  LineClient host(tapDevice());
  ASSERT_TRUE(host.ok());
  const std::string flood = pattern(8u << 20);
  const size_t taken = writeAll(pad.line.master, flood, 2000);
  EXPECT_LT(taken, 1u << 20) << "the tap took " << taken << " bytes no host read";
  std::thread writer([&] { writeAll(pad.line.master, flood.substr(taken, 1 << 20), 20000); });
  const std::string got = hostReads(host, taken + (1 << 20), 20000);
  writer.join();
  EXPECT_TRUE(got == flood.substr(0, taken + (1 << 20))) << got.size() << " bytes";
}

// While the pad floods the line, a host's command still reaches the pad
// within milliseconds: neither direction waits on the other. The figures
// of a 5 MB flood are printed for the record.
TEST_F(TapFlood, AHostsCommandGetsThroughAFlood) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  LineClient host(tapDevice());
  ASSERT_TRUE(host.ok());
  const size_t floodBytes = 5u << 20;
  std::atomic<bool> flooding{true};
  std::thread writer([&] {
    writeAll(pad.line.master, pattern(floodBytes));
    flooding = false;
  });
  std::string got;
  std::vector<long> latencies;  // in microseconds
  long peakKb = 0;
  const long ticksBefore = tests::cpuTicks(tapProcess().pid());
  const auto started = std::chrono::steady_clock::now();
  while (flooding || got.size() < floodBytes) {
    got += host.readUntilQuiet(5, 10);
    if (latencies.size() < 50 && flooding) {
      const auto sent = std::chrono::steady_clock::now();
      host.send("\x1b\x49");
      EXPECT_EQ(pad.read(2, 2000), "\x1b\x49");
      latencies.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                std::chrono::steady_clock::now() - sent)
                                                .count()));
    }
    peakKb = std::max(peakKb, tests::residentKb(tapProcess().pid()));
    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(60)) break;
  }
  writer.join();
  const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - started)
                                        .count());
  EXPECT_EQ(got.size(), floodBytes);
  ASSERT_FALSE(latencies.empty());
  std::sort(latencies.begin(), latencies.end());
  EXPECT_LT(latencies.back(), 100'000) << "the slowest command took " << latencies.back() << " us";
  if (!tests::emulated()) EXPECT_LT(peakKb, 64 * 1024) << "the tap's memory grew with the flood";
  std::printf("flood: %zu bytes in, %zu out in %ld ms; command median %ld us, worst %ld us; "
              "tap cpu %ld ticks, peak rss %ld kB\n",
              floodBytes, got.size(), ms, latencies[latencies.size() / 2], latencies.back(),
              tests::cpuTicks(tapProcess().pid()) - ticksBefore, peakKb);
}

// What the pad sends while no host has the line open is dropped, and so is
// what a host left unread when it closed: the next host never takes a late
// reply for its own.
TEST_F(TapHosts, ALateReplyIsNotTheNextHostsOwn) {
  ASSERT_NO_FATAL_FAILURE(start({"--trace"}));
  {
    LineClient first(tapDevice());
    ASSERT_TRUE(first.ok());
    first.send("\x1b\x49");
    ASSERT_EQ(pad.read(2, 2000), "\x1b\x49");
    writeAll(pad.line.master, "\x02" "12");  // the host reads this part, not the rest
    EXPECT_EQ(first.readUntilQuiet(300, 2000), "\x02" "12");
    writeAll(pad.line.master, "34");
    usleep(200'000);
  }  // closed with "34" unread
  usleep(300'000);
  writeAll(pad.line.master, "\x03");  // after the host has gone
  usleep(300'000);
  LineClient next(tapDevice());
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.readUntilQuiet(500, 1500), "");
  next.send("\x82");
  ASSERT_EQ(pad.read(1, 2000), "\x82");
  writeAll(pad.line.master, "5");
  EXPECT_EQ(next.readUntilQuiet(300, 2000), "5");
  next.close();
  usleep(300'000);
  // A host that read nothing of a reply larger than its line holds: what
  // the tap still kept for it goes with it too.
  {
    LineClient idle(tapDevice());
    ASSERT_TRUE(idle.ok());
    usleep(200'000);
    writeAll(pad.line.master, pattern(200 * 1024), 1500);
    usleep(300'000);
  }
  usleep(300'000);
  LineClient last(tapDevice());
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last.readUntilQuiet(500, 1500).size(), 0u);
  last.close();
  usleep(200'000);
  tapProcess().signal(SIGTERM);
  ASSERT_TRUE(tapProcess().finish(5000));
  EXPECT_NE(tapProcess().err().find("no host has the line open"), std::string::npos)
      << tapProcess().err();
}

// The trace tells who opened and closed the line, in the order it
// happened, and names every command; what a host sends that is no command
// is counted, never shown.
TEST_F(TapHosts, TheTraceTellsWhatHostsDid) {
  ASSERT_NO_FATAL_FAILURE(start({"--trace"}));
  {
    LineClient first(tapDevice());
    ASSERT_TRUE(first.ok());
    first.send("\x1b\x49");
    ASSERT_EQ(pad.read(2, 2000), "\x1b\x49");
    {
      LineClient second(tapDevice());
      ASSERT_TRUE(second.ok());
      second.send("\x82\x83\x1b\x45\x81" "1234");
      ASSERT_EQ(pad.read(9, 2000).size(), 9u);
      usleep(200'000);
    }
    usleep(200'000);
  }
  // A host that sends its close command and closes the line while the tap
  // is held: the tap finds both at once, and the command comes first.
  usleep(300'000);
  tapProcess().signal(SIGSTOP);
  {
    LineClient third(tapDevice());
    ASSERT_TRUE(third.ok());
    third.send("\x83");
  }
  usleep(100'000);
  tapProcess().signal(SIGCONT);
  EXPECT_EQ(pad.read(1, 2000), "\x83");
  usleep(300'000);
  tapProcess().signal(SIGTERM);
  ASSERT_TRUE(tapProcess().finish(5000));
  const std::string &trace = tapProcess().err();
  const std::vector<std::string> order = {
      "a host opened the line", "host ESC *  entry command", "a host opened the line",
      "host *  open command 1", "host *  close command", "host ESC * *  open command 2",
      "host 4 bytes, not a command", "a host closed the line; 1 still has it open",
      "the host closed the line", "a host opened the line", "host *  close command",
      "the host closed the line"};
  size_t at = 0;
  for (const std::string &line : order) {
    const size_t found = trace.find(line, at);
    ASSERT_NE(found, std::string::npos) << "'" << line << "' not after the line before\n" << trace;
    at = found + line.size();
  }
  EXPECT_EQ(trace.find("1234"), std::string::npos) << trace;
}

// A host that writes more than the pad's line takes at once is waited
// for, not a reason to end the tap; a line that takes nothing for long is
// said, with its reason, and the tap goes on.
TEST_F(TapHosts, ASlowPadLineIsWaitedFor) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  LineClient host(tapDevice());
  ASSERT_TRUE(host.ok());
  const std::string much = pattern(100 * 1024);
  std::thread writer([&] { EXPECT_TRUE(host.sendAll(much, 30000)); });
  usleep(2'000'000);  // the pad reads nothing for a while
  const std::string got = pad.read(much.size(), 20000);
  writer.join();
  EXPECT_TRUE(got == much) << got.size() << " of " << much.size() << " bytes";
  // Now a line that takes nothing for longer than the tap waits.
  std::thread stuck([&] { host.sendAll(pattern(100 * 1024), 10000); });
  EXPECT_TRUE(tapProcess().waitForErr("has taken nothing for 5 s", 15000)) << tapProcess().err();
  stuck.join();
  pad.read(1 << 20, 500);
  host.send("\x1b\x49");
  EXPECT_EQ(pad.read(2, 3000), "\x1b\x49");
  tapProcess().signal(SIGTERM);
  ASSERT_TRUE(tapProcess().finish(5000));
  EXPECT_EQ(tapProcess().signalled(), SIGTERM) << tapProcess().err();
}

// A trace whose reader has gone, or that nobody reads, neither ends the
// tap nor holds up what it forwards: a flood of trace lines, many times
// what a pipe holds, and the host still gets every byte.
TEST(TapTrace, AStuckOrGoneReaderHoldsNothingUp) {
  for (bool gone : {true, false}) {
    TestPad pad;
    ASSERT_GE(pad.line.slave, 0);
    Launch launch;
    launch.mergeErr = true;
    Sim t({"--port", pad.line.device, "--trace"}, launch, PINPAD_TAP_PATH);
    ASSERT_FALSE(t.device.empty()) << t.process->out();
    if (gone) t.process->closeOutput();
    LineClient host(t.device);
    ASSERT_TRUE(host.ok());
    const std::string burst = pattern(4u << 20);
    std::thread writer([&] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for (size_t at = 0; at < burst.size() && std::chrono::steady_clock::now() < end;
           at += 1000) {
        writeAll(pad.line.master, burst.substr(at, 1000), 1000);
      }
    });
    const std::string got = hostReads(host, burst.size(), 30000);
    writer.join();
    EXPECT_TRUE(got == burst) << (gone ? "gone" : "stuck") << " reader: " << got.size()
                              << " of " << burst.size() << " bytes";
    host.send("\x1b\x49");
    EXPECT_EQ(pad.read(2, 2000), "\x1b\x49");
    t.process->signal(SIGTERM);
    ASSERT_TRUE(t.process->finish(5000));
    EXPECT_EQ(t.process->signalled(), SIGTERM) << (gone ? "gone" : "stuck");
  }
}

// SIGTERM while the trace waits for its reader: the tap writes it out to
// its last line before it ends by the signal.
TEST(TapTrace, ASignalWritesOutTheTraceFirst) {
  TestPad pad;
  ASSERT_GE(pad.line.slave, 0);
  Launch launch;
  launch.mergeErr = true;
  Sim t({"--port", pad.line.device, "--trace"}, launch, PINPAD_TAP_PATH);
  ASSERT_FALSE(t.device.empty()) << t.process->out();
  {
    // Trace lines, many more than the pipe nobody reads yet holds.
    LineClient host(t.device);
    ASSERT_TRUE(host.ok());
    const std::string burst = pattern(2u << 20);
    std::thread writer([&] {
      for (size_t at = 0; at < burst.size(); at += 1000) {
        writeAll(pad.line.master, burst.substr(at, 1000), 1000);
      }
    });
    hostReads(host, burst.size(), 20000);
    writer.join();
    host.send("\x83");
    ASSERT_EQ(pad.read(1, 2000), "\x83");
  }
  usleep(200'000);
  t.process->signal(SIGTERM);
  ASSERT_TRUE(t.process->finish(10000));
  EXPECT_EQ(t.process->signalled(), SIGTERM);
  EXPECT_NE(t.process->out().find("host *  close command"), std::string::npos)
      << t.process->out().substr(t.process->out().size() - 500);
  EXPECT_NE(t.process->out().find("the host closed the line"), std::string::npos);
}

// A recording that fails while the tap runs (here: the file may grow no
// further) is said at once; forwarding goes on, and the pad's hang-up ends
// the tap with 1 as ever.
TEST_F(TapRecord, AFailedRecordingIsSaidAndForwardingGoesOn) {
  const std::string path = tests::scratchFolder() + "/small.scn";
  Sim pad({"--keys", "1234", "--delay", "0"});
  ASSERT_FALSE(pad.device.empty());
  Launch launch;
  launch.fileSizeLimit = 300;
  Sim t({"--port", pad.device, "--record", path}, launch, PINPAD_TAP_PATH);
  ASSERT_FALSE(t.device.empty()) << t.process->err();
  for (int i = 0; i < 10; ++i) {
    const tests::Finished host = runHost({"--port", t.device});
    EXPECT_EQ(host.out, "PIN entered: 4 characters ****\n") << i << host.err;
  }
  EXPECT_TRUE(t.process->waitForErr("pinpad-tap: cannot write " + path + ": File too large; "
                                    "the recording stops here, forwarding goes on",
                                    3000))
      << t.process->err();
  t.process->signal(SIGTERM);
  ASSERT_TRUE(t.process->finish(5000));
  EXPECT_EQ(t.process->signalled(), SIGTERM);
  // Said again as the tap ends, for whoever looks only there.
  const std::string err = t.process->err();
  const std::string last = "pinpad-tap: cannot write " + path + ": File too large; the "
                           "recording " + path + " ends where that happened\n";
  ASSERT_GE(err.size(), last.size()) << err;
  EXPECT_EQ(err.substr(err.size() - last.size()), last) << err;
}

// A recording of heavy traffic is one --play takes: the pad's 1 MiB reply
// is held to its first bytes and the rest counted.
TEST_F(TapRecord, ARecordingOfHeavyTrafficPlays) {
  const std::string path = tests::scratchFolder() + "/heavy.scn";
  ASSERT_NO_FATAL_FAILURE(start({"--record", path}));
  {
    LineClient host(tapDevice());
    ASSERT_TRUE(host.ok());
    host.send("\x1b\x49");
    ASSERT_EQ(pad.read(2, 2000), "\x1b\x49");
    const std::string flood = pattern(1 << 20);
    std::thread writer([&] { writeAll(pad.line.master, flood); });
    EXPECT_EQ(hostReads(host, flood.size(), 30000).size(), flood.size());
    writer.join();
  }
  usleep(200'000);
  tapProcess().signal(SIGTERM);
  ASSERT_TRUE(tapProcess().finish(5000));
  const std::string text = readFile(path);
  EXPECT_LT(text.size(), 64u * 1024) << text.substr(0, 2000);
  EXPECT_NE(text.find("# the pad sent " + std::to_string((1 << 20) - 4096) +
                      " bytes more here, not recorded"),
            std::string::npos)
      << text.substr(0, 2000);
  Sim play({"--play", path, "--keys", std::string(4096, '7'), "--speed", "0"});
  ASSERT_FALSE(play.device.empty()) << play.process->err();
  LineClient client(play.device);
  ASSERT_TRUE(client.ok());
  client.send("\x1b\x49");
  EXPECT_EQ(hostReads(client, 4096, 5000).size(), 4096u);
  ASSERT_TRUE(play.process->finish(5000));
  EXPECT_EQ(play.process->exitCode(), 0) << play.process->err();
}

// Bytes of the host that are no command never reach the recording, even
// when they are keys its line echoed back; commands are recorded by name.
TEST_F(TapRecord, AHostsBytesAreNeverRecorded) {
  const std::string path = tests::scratchFolder() + "/echo.scn";
  ASSERT_NO_FATAL_FAILURE(start({"--record", path}));
  {
    LineClient host(tapDevice());
    host.send("\x1b\x49");
    ASSERT_EQ(pad.read(2, 2000), "\x1b\x49");
    writeAll(pad.line.master, "\x02" "1234" "\x03\xff");
    EXPECT_EQ(host.readUntilQuiet(300, 2000).size(), 7u);
    host.send("\x5e\x42" "1234\x82");  // an echo, then a command
    ASSERT_EQ(pad.read(7, 2000).size(), 7u);
  }
  usleep(200'000);
  tapProcess().signal(SIGTERM);
  ASSERT_TRUE(tapProcess().finish(5000));
  const std::string text = readFile(path);
  for (const char *never : {"0x31", "0x32", "0x42", "0x5E", "1234"}) {
    EXPECT_EQ(text.find(never), std::string::npos) << never << " in\n" << text;
  }
  EXPECT_NE(text.find("expect entry\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" STX key*4 ETX 0xFF\n"), std::string::npos) << text;
  EXPECT_NE(text.find("# the host sent 6 bytes that are no command\nexpect open1"),
            std::string::npos)
      << text;
}

// A stray byte of the pad that is no key is recorded as itself: played
// again, it is that byte, not a key of --keys.
TEST_F(TapRecord, AStrayByteIsRecordedAsItself) {
  const std::string path = tests::scratchFolder() + "/stray.scn";
  Sim pad({"--play", writeScenarioFile(path + ".src",
                                       "pinpad-scenario 1\nexpect entry\nsend 0xFF\n"
                                       "send after 100 STX key*4 ETX\n"),
           "--keys", "1234"});
  ASSERT_FALSE(pad.device.empty()) << pad.process->err();
  Sim t = tap({"--port", pad.device, "--record", path});
  ASSERT_FALSE(t.device.empty()) << t.process->err();
  EXPECT_EQ(runHost({"--port", t.device}).out, "PIN entered: 5 characters *****\n");
  ASSERT_TRUE(t.process->finish(10000));  // the scenario ends, the line hangs up
  const std::string text = readFile(path);
  EXPECT_NE(text.find(" 0xFF\n"), std::string::npos) << text;
  Sim play({"--play", path, "--keys", "9999"});
  ASSERT_FALSE(play.device.empty()) << play.process->err() << text;
  LineClient client(play.device);
  client.send("\x1b\x49");
  const std::vector<LineClient::Byte> bytes = client.read(7, 3000);
  ASSERT_EQ(bytes.size(), 7u) << text;
  EXPECT_EQ(bytes[0].value, 0xFF);
  EXPECT_EQ(bytes[2].value, '9');
}

// The pad's line at 9600 unless --baud says otherwise; a hang-up in the
// middle of a session ends the recording with its silence and the hangup,
// and the host gets what the pad sent before it.
TEST(Tap, AHungUpSessionIsRecordedToItsEnd) {
  const std::string path = tests::scratchFolder() + "/cut.scn";
  auto pad = std::make_unique<TestPad>();
  ASSERT_GE(pad->line.slave, 0);
  Sim t = tap({"--port", pad->line.device, "--record", path});
  ASSERT_FALSE(t.device.empty()) << t.process->err();
  struct termios line;
  ASSERT_EQ(tcgetattr(pad->line.slave, &line), 0);
  EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B9600));
  LineClient host(t.device);
  ASSERT_TRUE(host.ok());
  host.send("\x82");
  ASSERT_EQ(pad->read(1, 2000), "\x82");
  writeAll(pad->line.master, "12");
  EXPECT_EQ(host.readUntilQuiet(300, 2000), "12");
  // More than the host's line holds, unread, when the cable is pulled: the
  // host still gets all of it.
  const std::string more = pattern(60 * 1024);
  EXPECT_EQ(writeAll(pad->line.master, more, 3000), more.size());
  usleep(300'000);
  pad.reset();
  EXPECT_TRUE(hostReads(host, more.size(), 3000) == more);
  ASSERT_TRUE(t.process->finish(5000));
  EXPECT_EQ(t.process->exitCode(), 1) << t.process->err();
  const std::string text = readFile(path);
  const size_t silent = text.find("\nsilent ");
  EXPECT_NE(silent, std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 8), "\nhangup\n") << text;
}

// What the pad sent just before its line hung up reaches a host that reads
// it only later: the tap lets the host's line go once it is read.
TEST(Tap, TheHostReadsThePadsLastBytesAfterAHangUp) {
  auto pad = std::make_unique<TestPad>();
  ASSERT_GE(pad->line.slave, 0);
  Sim t = tap({"--port", pad->line.device});
  ASSERT_FALSE(t.device.empty()) << t.process->err();
  LineClient host(t.device);
  ASSERT_TRUE(host.ok());
  host.send("\x1b\x49");
  ASSERT_EQ(pad->read(2, 2000), "\x1b\x49");
  const std::string last = "\x02" "5678" "\x03";
  ASSERT_EQ(writeAll(pad->line.master, last, 2000), last.size());
  usleep(300'000);
  pad.reset();
  usleep(1'000'000);
  EXPECT_EQ(hostReads(host, last.size(), 2000), last);
  ASSERT_TRUE(t.process->finish(5000));
  EXPECT_EQ(t.process->exitCode(), 1) << t.process->err();
}

// The device line the tap offers is its output's first line: when it
// cannot be written, the tap says so and ends with 1.
TEST(Tap, ADeviceLineThatCannotBeWrittenIsExit1) {
  TestPad pad;
  ASSERT_GE(pad.line.slave, 0);
  Launch launch;
  launch.args = {PINPAD_TAP_PATH, "--port", pad.line.device};
  launch.stdoutPath = "/dev/full";
  const tests::Finished run = tests::runToEnd(launch);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("pinpad-tap: cannot write to standard output: No space left on device"),
            std::string::npos)
      << run.err;
}

TEST(Tap, UsageErrors) {
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{}, "pinpad-tap: give --port"},
      {{"--port", "/dev/null", "--baud", "12345"}, "--baud takes a serial speed: 1200"},
      {{"--port", "/dev/null", "--nope"}, "pinpad-tap: unknown option --nope"},
  };
  for (const auto &c : cases) {
    Launch launch;
    launch.args = c.args;
    launch.args.insert(launch.args.begin(), PINPAD_TAP_PATH);
    const tests::Finished run = tests::runToEnd(launch);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  Launch notALine;
  notALine.args = {PINPAD_TAP_PATH, "--port", "/dev/null"};
  const tests::Finished run = tests::runToEnd(notALine);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "pinpad-tap: cannot open /dev/null: not a serial line\n");
}

// --baud is the line's: over tcp:// there is none to set, given or not at
// its default.
TEST(Tap, ASpeedOverTcpIsRefused) {
  Launch launch;
  launch.args = {PINPAD_TAP_PATH, "--port", "tcp://127.0.0.1:1", "--baud", "9600"};
  const tests::Finished run = tests::runToEnd(launch);
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("pinpad-tap: --baud goes with a serial line or rfc2217://", 0), 0u)
      << run.err;
}

}  // namespace
