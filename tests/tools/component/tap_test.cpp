// SPDX-License-Identifier: MIT
// The tap's engine (tools/pad/tap.h) in process, between two stand-in
// served lines whose far ends the test holds: what the programs' tests
// (e2e/tap_test.cpp) reach only through timing, here by the lines' own
// counts: a side that takes no more, a host that goes with a reply
// waiting, lines that fail, bytes in order, and what the trace and the
// recording see of the keys.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_served_line.h"
#include "recorder.h"
#include "spool.h"
#include "status.h"
#include "support/tools.h"
#include "tap.h"
#include "trace.h"

namespace {

using pinpad::Status;
using tests::FakeLine;
using tests::kNoLimit;

const std::string kEntry = "\x1bI", kStx = "\x02", kEtx = "\x03", kClose = "\x83";

// Whether `done` comes true within 20 s (a generous bound: nothing here
// measures time).
using tests::eventually;

std::string pattern(size_t length, unsigned seed) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i)
    bytes[i] = static_cast<char>((i * 31 + seed + i / 251) & 0xFF);
  return bytes;
}

// The tap on its own thread between `pad` and `host`, traced into
// memory, recording into a scratch folder when asked.
class TapEngine : public ::testing::Test {
 protected:
  FakeLine pad{"PAD"};

  // A line of the test's, kept until the tap has ended.
  FakeLine &line(std::string name, bool seesHosts = false, bool polled = true) {
    lines_.emplace_back(new FakeLine(std::move(name), seesHosts, polled));
    return *lines_.back();
  }

  // Between `host` and `padLine` (by default `pad`).
  void start(FakeLine &host, bool record = false, FakeLine *padLine = nullptr) {
    FakeLine &padSide = padLine != nullptr ? *padLine : pad;
    if (record) {
      const std::string folder = tests::scratchFolder();
      ASSERT_FALSE(folder.empty());
      recording_ = folder + "/tap.scenario";
      const pinpad::Status claimed = recorder_.claim(recording_);
      ASSERT_TRUE(claimed) << claimed.why();
      recorder_.begin("pinpad-tap");
    }
    ASSERT_EQ(pipe(stop_), 0);
    ended_ = false;
    thread_ = std::thread([this, &host, &padSide] {
      pinpad::Tap tap(padSide, host, &trace_, recorder_);
      result_ = tap.run(stop_[0]);
      ended_ = true;
    });
  }
  // Stops it (if it has not ended) and returns how it ended.
  Status finish() {
    if (thread_.joinable()) {
      EXPECT_EQ(write(stop_[1], "", 1), 1);
      thread_.join();
    }
    for (int &fd : stop_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    return result_;
  }
  void TearDown() override {
    (void)finish();
    spool_.finish(3000);
  }
  bool ended() const { return ended_; }
  std::string traced() {
    std::lock_guard<std::mutex> lock(tracedMutex_);
    return traced_;
  }
  // The host sends the entry command, and the pad gets it.
  bool hostAsksForAnEntry(FakeLine &host) {
    host.send(kEntry);
    return eventually([&] { return pad.read() == kEntry; });
  }
  bool tracedSoon(const std::string &text) {
    return eventually([&] { return traced().find(text) != std::string::npos; });
  }
  std::string recording() {
    const pinpad::Status closed = recorder_.close();
    EXPECT_TRUE(closed) << closed.why();
    std::ifstream in(recording_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::vector<std::unique_ptr<FakeLine>> lines_;
  std::mutex tracedMutex_;
  std::string traced_;
  pinpad::Spool spool_{[this](const std::string &text) {
                         std::lock_guard<std::mutex> lock(tracedMutex_);
                         traced_ += text;
                         return pinpad::Status();
                       },
                       nullptr, 1 << 24};
  pinpad::Trace trace_{&spool_};
  pinpad::scenario::Recorder recorder_;
  std::string recording_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  Status result_;
  std::atomic<bool> ended_{false};
};

// Large streams both ways at once, each side taking a few bytes a write:
// every byte arrives once, in order, and the stop ends it as a success.
TEST_F(TapEngine, BytesGoThroughInOrderBothWays) {
  FakeLine &host = line("HOST");
  // Odd sizes, so that the queues' ends never line up with a read's.
  const std::string up = pattern(100000, 1), down = pattern(100000, 2);
  host.setPerWrite(1009);
  pad.setPerWrite(997);
  start(host);
  for (size_t at = 0; at < up.size(); at += 9973) {
    host.send(up.substr(at, 9973));
    pad.send(down.substr(at, 9973));
  }
  EXPECT_TRUE(eventually([&] { return host.read().size() >= down.size(); }));
  EXPECT_TRUE(eventually([&] { return pad.read().size() >= up.size(); }));
  EXPECT_TRUE(host.read() == down) << "the host got the pad's bytes out of order or changed";
  EXPECT_TRUE(pad.read() == up) << "the pad got the host's bytes out of order or changed";
  EXPECT_TRUE(finish().ok());
  EXPECT_EQ(traced().find("dropped"), std::string::npos) << traced();
}

// A side that takes no more holds the other back once a queue's worth
// waits (as a wire does, nothing read that cannot be passed on), and
// when it reads again it gets every byte, in order: nothing is dropped.
TEST_F(TapEngine, ASideThatTakesNoMoreHoldsTheOtherBack) {
  struct Case {
    const char *name;
    bool hostStalls;
  };
  for (const Case &c : {Case{"host stalls", true}, Case{"pad stalls", false}}) {
    SCOPED_TRACE(c.name);
    FakeLine &host = line("HOST");
    FakeLine &stalled = c.hostStalls ? host : pad;
    FakeLine &sender = c.hostStalls ? pad : host;
    const std::string flood = pattern(1 << 20, 3);
    stalled.setRoom(0);
    sender.send(flood);
    start(host);
    ASSERT_TRUE(eventually([&] { return sender.taken() >= pinpad::TapQueue::kMost; }));
    // Many rounds of the tap's loop later, it still has taken no more.
    const long writes = stalled.writes();
    ASSERT_TRUE(eventually([&] { return stalled.writes() > writes + 20; }));
    EXPECT_EQ(sender.taken(), pinpad::TapQueue::kMost);
    EXPECT_EQ(stalled.written(), 0u);
    stalled.setRoom(kNoLimit);
    EXPECT_TRUE(eventually([&] { return stalled.read().size() >= flood.size(); }));
    EXPECT_TRUE(stalled.read() == flood) << "bytes were lost or reordered";
    EXPECT_TRUE(finish().ok());
    EXPECT_EQ(traced().find("dropped"), std::string::npos) << traced();
    (void)finish();
    pad.read();
    pad.setRoom(kNoLimit);
  }
}

// While one side takes nothing, the other, which has more to send, is not
// read, nor woken for: the tap waits, trying again now and then, and does
// not spin. Lines here are readable while they hold bytes and never say
// when they have room, as a pseudo-terminal may not.
TEST_F(TapEngine, ASideThatTakesNoMoreIsNotSpunOn) {
  struct Case {
    const char *name;
    bool hostStalls;
  };
  for (const Case &c : {Case{"host stalls", true}, Case{"pad stalls", false}}) {
    SCOPED_TRACE(c.name);
    FakeLine &host = line("HOST", false, false), &padLine = line("PAD", false, false);
    FakeLine &stalled = c.hostStalls ? host : padLine;
    FakeLine &sender = c.hostStalls ? padLine : host;
    stalled.setRoom(0);
    sender.send(pattern(1 << 18, 4));
    start(host, false, &padLine);
    ASSERT_TRUE(eventually([&] { return sender.taken() >= pinpad::TapQueue::kMost; }));
    const auto from = std::chrono::steady_clock::now();
    const long before = sender.rounds();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long rounds = sender.rounds() - before;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - from)
                        .count();
    // One round per retry (20 ms) at the most, and some slack.
    EXPECT_LE(rounds, ms / 10 + 10);
    (void)finish();
  }
}

// The last host goes while a reply waits for it, part in the line and
// part in the tap: all of it is dropped and counted, and what the pad
// sends while no host is there reaches nobody; the next host gets only
// its own reply.
TEST_F(TapEngine, AHostThatGoesWhileAReplyWaitsLosesItAndItIsSaid) {
  FakeLine &host = line("HOST", true);
  host.setRoom(3);
  start(host);
  host.hostOpens();
  ASSERT_TRUE(tracedSoon("a host opened the line"));
  ASSERT_TRUE(hostAsksForAnEntry(host));
  pad.send(kStx + "1234" + kEtx);
  ASSERT_TRUE(tracedSoon("pad  STX * * * * ETX"));
  EXPECT_EQ(host.unread(), 3);
  host.hostCloses();
  EXPECT_TRUE(tracedSoon("the host closed the line\n"));
  EXPECT_TRUE(tracedSoon("no host has the line open: 6 bytes dropped"));
  EXPECT_EQ(host.discards(), 1);
  EXPECT_EQ(host.unread(), 0);
  host.setRoom(kNoLimit);
  pad.send(kEtx);
  EXPECT_TRUE(tracedSoon("no host has the line open: 1 bytes dropped"));
  host.hostOpens();
  ASSERT_TRUE(eventually([&] {
    return traced().find("a host opened the line", traced().find("1 bytes dropped")) !=
           std::string::npos;
  }));
  pad.send(kStx + "5" + kEtx);
  EXPECT_TRUE(eventually([&] { return host.read().size() >= 3; }));
  EXPECT_EQ(host.read(), kStx + "5" + kEtx);
  EXPECT_TRUE(finish().ok());
}

// The pad's line that stops taking anything is given up on after a
// while: what the host sent meanwhile is dropped, and said; what the host
// sends after reaches the pad.
TEST_F(TapEngine, APadThatTakesNothingForLongLosesTheHostsBytes) {
  FakeLine &host = line("HOST");
  pad.setRoom(0);
  testing::internal::CaptureStderr();
  start(host);
  host.send(std::string(100, 'x'));
  const bool said = eventually([&] { return pad.writes() > 0 && host.taken() == 100; });
  // Past the limit, and then a few rounds of the tap's loop (each reads
  // the host), the first of which gave up on the bytes.
  std::this_thread::sleep_for(std::chrono::milliseconds(pinpad::Tap::kStuckMs));
  const long reads = host.reads();
  const bool rounds = eventually([&] { return host.reads() > reads + 5; });
  pad.setRoom(kNoLimit);
  host.send(kClose);
  const bool passed = eventually([&] { return !pad.read().empty(); });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(said && rounds && passed);
  EXPECT_EQ(pad.read(), kClose);
  EXPECT_NE(err.find("pinpad-tap: PAD has taken nothing for 5 s: 100 bytes of the host dropped\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(finish().ok());
}

// The limit runs from what the pad's line last took: one that stalled a
// moment long ago, and has taken since, is waited for anew.
TEST_F(TapEngine, APadThatTakesAgainIsWaitedForAnew) {
  FakeLine &host = line("HOST");
  pad.setRoom(0);
  testing::internal::CaptureStderr();
  start(host);
  host.send("a");
  const auto stalledAt = std::chrono::steady_clock::now();
  const bool stalled = eventually([&] { return pad.writes() > 2; });
  pad.setRoom(kNoLimit);
  std::string sent = "a";
  bool flowing = eventually([&] { return pad.read() == sent; });
  // Past the limit from that stall, the host keeps the pad's line busy.
  while (flowing && std::chrono::steady_clock::now() - stalledAt <
                        std::chrono::milliseconds(pinpad::Tap::kStuckMs + 200)) {
    host.send("x");
    sent += "x";
    flowing = eventually([&] { return pad.read() == sent; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  pad.setRoom(0);
  host.send("b");
  sent += "b";
  const long writes = pad.writes();
  const bool tried = eventually([&] { return pad.writes() > writes + 5; });
  pad.setRoom(kNoLimit);
  const bool passed = eventually([&] { return pad.read() == sent; });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(stalled && flowing && tried && passed) << pad.read();
  EXPECT_EQ(err.find("has taken nothing"), std::string::npos) << err;
}

// The host's line that fails while the tap is still handing it a reply
// ends the tap, though the pad sends no more.
TEST_F(TapEngine, AHostLineThatFailsMidReplyEndsIt) {
  FakeLine &host = line("HOST");
  host.failWrites(ENXIO, 1);
  start(host);
  pad.send(kStx + kEtx);
  EXPECT_TRUE(eventually([&] { return ended(); }));
  const Status ended = finish();
  EXPECT_EQ(ended.why(), "cannot write to HOST: " + std::string(strerror(ENXIO)));
  EXPECT_EQ(host.read(), kStx);
}

// The pad's line gone on a write is its hang-up, as on a read: recorded.
TEST_F(TapEngine, APadGoneOnAWriteIsRecordedAsAHangUp) {
  FakeLine &host = line("HOST");
  pad.failWrites(EIO);
  start(host, true);
  host.send(kEntry);
  EXPECT_TRUE(eventually([&] { return ended(); }));
  const Status ended = finish();
  EXPECT_TRUE(ended.isHangUp()) << ended.why();
  const std::string recorded = recording();
  EXPECT_NE(recorded.find("\nhangup\n"), std::string::npos) << recorded;
}

// A line that fails ends the tap, said by the line's name and why; the
// pad's line going away is its hang-up.
TEST_F(TapEngine, ALineThatFailsEndsItByName) {
  struct Case {
    const char *name;
    bool padSide, reads;
    int error;
    Status::Code code;
    std::string why;
  };
  const std::string enxio = strerror(ENXIO);
  const Case cases[] = {
      {"pad read EIO", true, true, EIO, Status::Code::HungUp, "the line PAD hung up"},
      {"pad read", true, true, ENXIO, Status::Code::Failed, "cannot read PAD: " + enxio},
      {"pad write EIO", true, false, EIO, Status::Code::HungUp, "the line PAD hung up"},
      {"pad write", true, false, ENXIO, Status::Code::Failed, "cannot write to PAD: " + enxio},
      {"host read EIO", false, true, EIO, Status::Code::HungUp, "the line HOST hung up"},
      {"host read", false, true, ENXIO, Status::Code::Failed, "cannot read HOST: " + enxio},
      {"host write EIO", false, false, EIO, Status::Code::HungUp, "the line HOST hung up"},
      {"host write", false, false, ENXIO, Status::Code::Failed, "cannot write to HOST: " + enxio},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeLine &host = line("HOST");
    FakeLine &failing = c.padSide ? pad : host;
    if (c.reads) {
      failing.failReads(c.error);
    } else {
      failing.failWrites(c.error);
      // A byte for the failing side to be written.
      (c.padSide ? host : pad).send(kClose);
    }
    start(host);
    EXPECT_TRUE(eventually([&] { return ended(); }));
    const Status ended = finish();
    EXPECT_EQ(ended.code(), c.code);
    EXPECT_EQ(ended.why(), c.why);
    (void)finish();
    pad.failReads(0);
    pad.failWrites(0);
    pad.read();
  }
}

// The pad hangs up right after its reply: the host still gets all of it,
// slow as it takes it; the recording holds the exchange, the keys as
// placeholders, up to the hang-up; neither the trace nor the recording
// shows a key, nor what a host's line echoed back.
TEST_F(TapEngine, KeysShowNeitherInTheTraceNorInTheRecording) {
  FakeLine &host = line("HOST");
  host.setPerWrite(1);
  start(host, true);
  ASSERT_TRUE(hostAsksForAnEntry(host));
  pad.send(kStx + "~~~" + kEtx);
  ASSERT_TRUE(eventually([&] { return host.read().size() >= 5; }));
  // A host's line left echoing sends the keys back.
  host.send("~~~");
  ASSERT_TRUE(eventually([&] { return host.taken() == 5; }));
  pad.send(kStx);
  pad.failReads(EIO);
  EXPECT_TRUE(eventually([&] {
    host.read();
    return ended();
  }));
  const Status ended = finish();
  EXPECT_TRUE(ended.isHangUp()) << ended.why();
  EXPECT_EQ(host.read(), kStx + "~~~" + kEtx + kStx);
  const std::string trace = traced(), recorded = recording();
  EXPECT_NE(trace.find("host ESC *  entry command"), std::string::npos) << trace;
  EXPECT_NE(trace.find("host 3 bytes, not a command"), std::string::npos) << trace;
  EXPECT_NE(trace.find("pad  STX * * * ETX"), std::string::npos) << trace;
  EXPECT_NE(recorded.find("expect entry"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("\nhangup\n"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("key"), std::string::npos) << recorded;
  for (const std::string &shown : {trace, recorded}) {
    EXPECT_EQ(shown.find('~'), std::string::npos) << shown;
    EXPECT_EQ(shown.find("7E"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("7e"), std::string::npos) << shown;
  }
}

}  // namespace
