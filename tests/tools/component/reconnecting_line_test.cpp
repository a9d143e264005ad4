// SPDX-License-Identifier: MIT
// The line that comes back (tools/pad/reconnecting_line.h) over served
// lines in memory, one made for each open, on a clock of the test's own:
// how it goes, what it drops and says, when it tries again (counted, not
// timed), and what comes back; then the tap's engine and the pad on it,
// where what was under way when it went must never arrive late.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_served_line.h"
#include "pad.h"
#include "player.h"
#include "reconnecting_line.h"
#include "recorder.h"
#include "status.h"
#include "tap.h"
#include "trace.h"

namespace {

using pinpad::ReconnectingLine;
using pinpad::Status;
using tests::eventually;
using tests::FakeLine;

const std::string kEntry = "\x1bI", kClose = "\x83";
const std::string kMissing = "cannot open PAD: " + std::string(strerror(ENOENT));

// A fresh line each open, with what its open agreed.
class Fresh : public tests::Forwarding {
 public:
  Fresh(FakeLine &to, int number) : Forwarding(to), number_(number) {}
  std::vector<std::string> takeNotes() override {
    return {"PAD: agreed at open " + std::to_string(number_)};
  }

 private:
  int number_;
};

// The lines one ReconnectingLine is made of, the test's to drive: the
// first, and one more for each open tried after it, which fails until the
// test lets it open. The clock is the test's.
class Lines {
 public:
  explicit Lines(bool onNetwork = false) {
    pinpad::Comeback comeback;
    comeback.what = "the pad's line";
    comeback.whose = "from the host";
    comeback.onNetwork = onNetwork;
    comeback.say = [this](const std::string &text) {
      std::lock_guard<std::mutex> lock(mutex_);
      said_.push_back(text);
    };
    line = std::make_unique<ReconnectingLine>(
        [this] {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.emplace_back(new FakeLine("PAD"));
          FakeLine &made = *lines_.back();
          if (lines_.size() > 1 && !opens_) made.failOpen(kMissing);
          if (onOpen_) onOpen_();
          return std::unique_ptr<pinpad::ServedLine>(
              new Fresh(made, static_cast<int>(lines_.size())));
        },
        std::move(comeback),
        [this] {
          ++clockReads;
          return real ? pinpad::nowMs() : now.load();
        });
    line->traceTo([this](const std::string &text) {
      std::lock_guard<std::mutex> lock(mutex_);
      traced_.push_back(text);
    });
  }
  // The n-th line made (0: the first).
  FakeLine &at(size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    return *lines_.at(n);
  }
  size_t made() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }
  // Opens from the next one on work.
  void letOpen() { opens_ = true; }
  // Runs as each line is made (on the thread that tries).
  void onOpen(std::function<void()> f) {
    std::lock_guard<std::mutex> lock(mutex_);
    onOpen_ = std::move(f);
  }
  std::vector<std::string> said() {
    std::lock_guard<std::mutex> lock(mutex_);
    return said_;
  }
  // Whether it has said something with `part` in it `times` times: what
  // another thread may look at while the line is in use.
  bool saidSoon(const std::string &part, size_t times = 1) {
    return eventually([&] {
      size_t n = 0;
      for (const std::string &text : said()) n += text.find(part) != std::string::npos;
      return n >= times;
    });
  }
  std::vector<std::string> traced() {
    std::lock_guard<std::mutex> lock(mutex_);
    return traced_;
  }

  std::atomic<int64_t> now{1000};
  std::atomic<bool> real{false};  // the clock is the real one
  std::atomic<long> clockReads{0};
  std::unique_ptr<ReconnectingLine> line;

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<FakeLine>> lines_;
  std::atomic<bool> opens_{false};
  std::function<void()> onOpen_;
  std::vector<std::string> said_, traced_;
};

Status write(pinpad::ServedLine &line, const std::string &bytes, size_t &taken) {
  return line.writeSome(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), taken);
}

std::string readAll(pinpad::ServedLine &line) {
  unsigned char bytes[64];
  size_t got = 0;
  const Status read = line.readSome(bytes, sizeof bytes, got);
  EXPECT_TRUE(read.ok()) << read.why();
  return std::string(reinterpret_cast<const char *>(bytes), got);
}

// However the line goes, on a read or a write, hung up or failed: it is
// said, the line is let go with what it had not sent, every write while
// away is taken and dropped, and the line that opens next gets none of it,
// and serves both ways; the drop is counted when it is back, and what the
// new open agreed is traced.
TEST(ReconnectingLine, GoesAwayAndComesBackOnAFreshLine) {
  const std::string enxio = strerror(ENXIO);
  const struct {
    const char *name;
    bool onWrite;
    int error;
    std::string why;
  } cases[] = {
      {"read, hung up", false, EIO, "it hung up"},
      {"read, failed", false, ENXIO, "cannot read PAD: " + enxio},
      {"write, hung up", true, EIO, "it hung up"},
      {"write, failed", true, ENXIO, "cannot write to PAD: " + enxio},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    ReconnectingLine &line = *lines.line;
    ASSERT_TRUE(line.open().ok());
    EXPECT_EQ(line.device(), "PAD");
    size_t taken = 0;
    // Three bytes the far end has not read yet.
    ASSERT_TRUE(write(line, "abc", taken).ok());
    ASSERT_EQ(lines.at(0).unread(), 3);
    if (c.onWrite) {
      lines.at(0).failWrites(c.error);
      ASSERT_TRUE(write(line, "de", taken).ok());
      EXPECT_EQ(taken, 2u);
    } else {
      lines.at(0).failReads(c.error);
      EXPECT_EQ(readAll(line), "");
    }
    EXPECT_TRUE(line.away());
    EXPECT_EQ(line.timesGone(), 1);
    EXPECT_EQ(lines.at(0).hangUps(), 1);
    EXPECT_EQ(lines.at(0).discards(), 1);
    EXPECT_EQ(line.unread(), 0);
    ASSERT_EQ(lines.said().size(), 1u);
    EXPECT_EQ(lines.said()[0],
              "the pad's line PAD went away (" + c.why + "); waiting for it to come back");
    EXPECT_EQ(lines.traced(), lines.said());

    ASSERT_TRUE(write(line, kEntry, taken).ok());
    EXPECT_EQ(taken, kEntry.size());
    lines.letOpen();
    lines.now += ReconnectingLine::kSerialRetryMs;
    EXPECT_EQ(readAll(line), "");
    ASSERT_FALSE(line.away());
    ASSERT_EQ(lines.made(), 2u);
    EXPECT_EQ(line.timesBack(), 1);
    const size_t dropped = 3 + (c.onWrite ? 2 : 0) + kEntry.size();
    ASSERT_EQ(lines.said().size(), 2u);
    EXPECT_EQ(lines.said()[1], "the pad's line PAD is back; " + std::to_string(dropped) +
                                   " bytes from the host dropped while it was away");
    EXPECT_EQ(lines.traced().back(), "PAD: agreed at open 2");

    FakeLine &fresh = lines.at(1);
    EXPECT_EQ(fresh.written(), 0u) << "the gap's bytes reached the line that came back";
    ASSERT_TRUE(write(line, kClose, taken).ok());
    EXPECT_EQ(fresh.read(), kClose);
    fresh.send("x");
    EXPECT_EQ(readAll(line), "x");
    EXPECT_EQ(lines.at(0).read(), "");  // what it had not sent was dropped with it
  }
}

// Each time it goes is a time of its own: it is said again, tried at the
// first pace again, and what it dropped is counted from nothing.
TEST(ReconnectingLine, ASecondGoingIsCountedAfresh) {
  Lines lines(true);
  ReconnectingLine &line = *lines.line;
  ASSERT_TRUE(line.open().ok());
  lines.letOpen();
  size_t taken = 0;
  for (size_t going = 0; going < 2; ++going) {
    SCOPED_TRACE(going);
    lines.at(going).failReads(EIO);
    EXPECT_EQ(readAll(line), "");
    ASSERT_TRUE(line.away());
    ASSERT_TRUE(write(line, going == 0 ? "ab" : "c", taken).ok());
    EXPECT_EQ(line.waitItem(pinpad::kReadable).dueMs, ReconnectingLine::kNetworkFirstMs);
    lines.now += ReconnectingLine::kNetworkFirstMs;
    EXPECT_EQ(readAll(line), "");
    ASSERT_FALSE(line.away());
    // Up long enough for the next going to start the back-off anew.
    lines.now += ReconnectingLine::kNetworkMostMs;
  }
  EXPECT_EQ(line.timesGone(), 2);
  EXPECT_EQ(line.timesBack(), 2);
  const std::vector<std::string> said = lines.said();
  ASSERT_EQ(said.size(), 4u);
  EXPECT_EQ(said[1], "the pad's line PAD is back; 2 bytes from the host dropped while it was away");
  EXPECT_EQ(said[2], said[0]);
  EXPECT_EQ(said[3], "the pad's line PAD is back; 1 byte from the host dropped while it was away");
}

// Away, it is tried again only once the time for it has come, and the
// wait it hands out is due then: a serial line at a steady pace, a line on
// the network with a back-off that doubles up to its most.
TEST(ReconnectingLine, TriesOnlyWhenDueWithABackOffOnTheNetwork) {
  const struct {
    const char *name;
    bool onNetwork;
    std::vector<int> intervals;
  } cases[] = {
      {"serial", false, {100, 100, 100, 100}},
      {"network", true, {500, 1000, 2000, 4000, 4000}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines(c.onNetwork);
    ReconnectingLine &line = *lines.line;
    ASSERT_TRUE(line.open().ok());
    lines.at(0).failReads(EIO);
    EXPECT_EQ(readAll(line), "");
    ASSERT_TRUE(line.away());
    size_t tries = 0;
    for (const int interval : c.intervals) {
      pinpad::WaitItem item = line.waitItem(pinpad::kReadable);
      EXPECT_EQ(item.what, pinpad::kNothing);
      EXPECT_EQ(item.events, pinpad::kReadable);
      EXPECT_EQ(item.dueMs, interval);
      lines.now += interval - 1;
      EXPECT_EQ(line.waitItem(pinpad::kReadable).dueMs, 1);
      EXPECT_EQ(readAll(line), "");
      EXPECT_EQ(lines.made(), 1 + tries) << "tried before its time";
      lines.now += 1;
      EXPECT_EQ(line.waitItem(pinpad::kReadable).dueMs, 0);
      EXPECT_EQ(readAll(line), "");
      EXPECT_EQ(lines.made(), 2 + tries) << "not tried when due";
      ++tries;
    }
    // Writes never try: what they carry is dropped, whatever the time.
    lines.letOpen();
    lines.now += 10000;
    size_t taken = 0;
    ASSERT_TRUE(write(line, kEntry, taken).ok());
    EXPECT_EQ(lines.made(), 1 + tries);
    EXPECT_TRUE(line.away());
  }
}

// A line that comes back and goes again at once, again and again (a
// server that takes each connection and ends it), is tried no more often
// than one that never opens: on the network the back-off goes on from
// where it was, and starts anew only after a line that stayed up for the
// longest wait; a serial line keeps its steady pace.
TEST(ReconnectingLine, ALineThatGoesSoonAfterComingBackKeepsItsBackOff) {
  const struct {
    const char *name;
    bool onNetwork;
    int upMs;  // how long each line stays up once back
    std::vector<int> waits;
  } cases[] = {
      {"network, gone at once", true, 0, {500, 1000, 2000, 4000, 4000}},
      {"network, gone just before the longest wait", true, ReconnectingLine::kNetworkMostMs - 1,
       {500, 1000, 2000, 4000}},
      {"network, up for the longest wait", true, ReconnectingLine::kNetworkMostMs,
       {500, 500, 500}},
      {"serial, gone at once", false, 0, {100, 100, 100}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines(c.onNetwork);
    ReconnectingLine &line = *lines.line;
    ASSERT_TRUE(line.open().ok());
    lines.letOpen();
    for (size_t going = 0; going < c.waits.size(); ++going) {
      SCOPED_TRACE(going);
      lines.at(going).failReads(EIO);
      EXPECT_EQ(readAll(line), "");
      ASSERT_TRUE(line.away());
      EXPECT_EQ(line.waitItem(pinpad::kReadable).dueMs, c.waits[going]);
      lines.now += c.waits[going] - 1;
      EXPECT_EQ(readAll(line), "");
      EXPECT_EQ(lines.made(), 1 + going) << "tried before its time";
      lines.now += 1;
      EXPECT_EQ(readAll(line), "");
      ASSERT_FALSE(line.away());
      lines.now += c.upMs;
    }
  }
}

// While away, what changed (bytes dropped, why it cannot be opened) is
// said at most every few seconds, and nothing when nothing changed.
TEST(ReconnectingLine, SaysWhileAwayAtMostEverySoOften) {
  Lines lines;
  ReconnectingLine &line = *lines.line;
  ASSERT_TRUE(line.open().ok());
  lines.at(0).failReads(EIO);
  EXPECT_EQ(readAll(line), "");
  const int64_t wentAt = lines.now;
  // A byte from the host every 100 ms for 12 s.
  for (int i = 0; i < 120; ++i) {
    size_t taken = 0;
    ASSERT_TRUE(write(line, "x", taken).ok());
    lines.now += 100;
    EXPECT_EQ(readAll(line), "");
  }
  const std::string still = "the pad's line PAD is still away (" + kMissing + "); ";
  const std::vector<std::string> said = lines.said();
  ASSERT_EQ(said.size(), 3u) << said.back();
  EXPECT_EQ(said[1], still + "50 bytes from the host dropped so far");
  EXPECT_EQ(said[2], still + "100 bytes from the host dropped so far");
  EXPECT_GE(lines.now - wentAt, 2 * ReconnectingLine::kSayEveryMs);
  // Nothing new for a while: the last count once, then nothing.
  for (int i = 0; i < 120; ++i) {
    lines.now += 100;
    EXPECT_EQ(readAll(line), "");
  }
  ASSERT_EQ(lines.said().size(), 4u) << lines.said().back();
  EXPECT_EQ(lines.said()[3], still + "120 bytes from the host dropped so far");
  for (int i = 0; i < 120; ++i) {
    lines.now += 100;
    EXPECT_EQ(readAll(line), "");
  }
  EXPECT_EQ(lines.said().size(), 4u) << lines.said().back();
  lines.letOpen();
  lines.now += 100;
  EXPECT_EQ(readAll(line), "");
  EXPECT_EQ(lines.said().back(),
            "the pad's line PAD is back; 120 bytes from the host dropped while it was away");
}

// The first open is the line's own: its failure is returned as it is, and
// nothing is tried again; once the tool hangs up, nothing either.
TEST(ReconnectingLine, NeitherTheFirstOpenNorAfterTheHangUpIsTriedAgain) {
  {
    Lines lines;
    lines.at(0).failOpen(kMissing);
    const Status opened = lines.line->open();
    EXPECT_FALSE(opened.ok());
    EXPECT_EQ(opened.why(), kMissing);
    EXPECT_EQ(lines.made(), 1u);
  }
  Lines lines;
  ReconnectingLine &line = *lines.line;
  ASSERT_TRUE(line.open().ok());
  lines.at(0).failReads(EIO);
  EXPECT_EQ(readAll(line), "");
  line.hangUp();
  lines.letOpen();
  lines.now += 10000;
  unsigned char byte = 0;
  size_t got = 0;
  const Status read = line.readSome(&byte, 1, got);
  EXPECT_TRUE(read.isHangUp()) << "a line hung up by the tool is no longer away: " << read.why();
  EXPECT_EQ(lines.made(), 1u);
}

// The tap's engine on its own thread, between a host line and a line that
// comes back, with the real clock.
class TapOnAComeback : public ::testing::Test {
 protected:
  void start() {
    ASSERT_TRUE(lines.line->open().ok());
    lines.now = pinpad::nowMs();
    ASSERT_EQ(pipe(stop_), 0);
    thread_ = std::thread([this] {
      pinpad::Tap tap(*lines.line, host, nullptr, recorder_);
      result_ = tap.run(stop_[0]);
    });
  }
  void TearDown() override {
    if (thread_.joinable()) {
      EXPECT_EQ(::write(stop_[1], "", 1), 1);
      thread_.join();
    }
    for (int fd : stop_) {
      if (fd >= 0) close(fd);
    }
  }
  void tick() { lines.now = pinpad::nowMs(); }

  Lines lines;
  FakeLine host{"HOST", false, false};  // readable when bytes wait, never polled
  Status result_;

 private:
  pinpad::scenario::Recorder recorder_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// While the pad's line is away the tap sleeps until each try (a few tries,
// not a spin), the host's bytes go nowhere, and once it is back they never
// arrive: neither those of the gap nor those that came while it was being
// opened, which are said; the host's next command is the new line's first
// byte.
TEST_F(TapOnAComeback, NothingOfTheGapArrivesAndItDoesNotSpin) {
  // The fake clock follows the real one, moved on by the test's thread.
  std::atomic<bool> ticking{true};
  std::thread clock([&] {
    while (ticking) {
      tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  start();
  host.send(kEntry);
  ASSERT_TRUE(eventually([&] { return lines.at(0).read() == kEntry; }));
  lines.at(0).failReads(EIO);
  ASSERT_TRUE(lines.saidSoon(" went away "));
  host.send(kEntry);
  ASSERT_TRUE(eventually([&] { return host.taken() == 2 * kEntry.size(); }));

  const auto from = std::chrono::steady_clock::now();
  const size_t madeBefore = lines.made();
  const long roundsBefore = host.rounds();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from)
          .count();
  const size_t tries = lines.made() - madeBefore;
  const long rounds = host.rounds() - roundsBefore;
  // A try per 100 ms, a round of the loop per try, and some slack.
  EXPECT_LE(tries, static_cast<size_t>(ms / ReconnectingLine::kSerialRetryMs + 2));
  EXPECT_GE(tries, 1u);
  EXPECT_LE(rounds, ms / ReconnectingLine::kSerialRetryMs + 10);

  // The host's command comes while the line is being opened again.
  testing::internal::CaptureStderr();
  lines.onOpen([this] { host.send(kEntry); });
  lines.letOpen();
  ASSERT_TRUE(lines.saidSoon(" is back"));
  lines.onOpen(nullptr);
  ASSERT_TRUE(eventually([&] { return host.taken() == 3 * kEntry.size(); }));
  FakeLine &back = lines.at(lines.made() - 1);
  host.send(kClose);
  const bool passed = eventually([&] { return back.read() == kClose; });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(passed) << back.read();
  EXPECT_NE(err.find("pinpad-tap: 2 bytes from the host dropped: they came while PAD was being "
                     "opened again\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(lines.said().back(),
            "the pad's line PAD is back; 2 bytes from the host dropped while it was away");
  ticking = false;
  clock.join();
}

// The built-in pad whose line goes in the middle of a reply ends that
// session: the rest of it never reaches the line that comes back, not even
// before its host asks, and that host gets a whole reply of its own.
TEST(PadOnAComeback, TheSessionUnderWayEnds) {
  Lines lines;
  pinpad::PadSettings settings;
  settings.keys.assign("123456", 6);
  settings.delayMs = 0;
  settings.gapMs = 30;
  pinpad::Pad pad(std::move(settings), std::move(lines.line));
  ASSERT_TRUE(pad.open().ok());
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  std::atomic<bool> ticking{true};
  std::thread clock([&] {
    while (ticking) {
      lines.now = pinpad::nowMs();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  Status served;
  std::thread serving([&] {
    pinpad::Pad::End end;
    served = pad.serve(stop[0], end);
  });
  lines.at(0).send(kEntry);
  ASSERT_TRUE(eventually([&] { return lines.at(0).read().size() >= 2; }));
  lines.at(0).failReads(EIO);
  ASSERT_TRUE(lines.saidSoon(" went away "));
  lines.letOpen();
  ASSERT_TRUE(lines.saidSoon(" is back"));
  FakeLine &back = lines.at(lines.made() - 1);
  // Polled, the line is waited on 5 ms at a time: a hundred rounds are
  // longer than the rest of the old reply would take.
  ASSERT_TRUE(eventually([&] { return back.rounds() > 100; }));
  EXPECT_EQ(back.written(), 0u) << "the rest of the old reply reached the line that came back";
  back.send(kEntry);
  EXPECT_TRUE(eventually([&] { return back.read().size() >= 8; }));
  EXPECT_EQ(back.read(),
            "\x02"
            "123456"
            "\x03");
  EXPECT_LT(lines.at(0).written(), 8u);
  EXPECT_EQ(::write(stop[1], "", 1), 1);
  serving.join();
  ticking = false;
  clock.join();
  close(stop[0]);
  close(stop[1]);
  EXPECT_TRUE(served.ok()) << served.why();
}

// The pad's loop and the player's, over a line that is away, sleep
// until each try: they look at the line's clock a few times a try, not in
// a busy loop.
TEST(PadOnAComeback, ThePadAndThePlayerSleepBetweenTries) {
  for (const bool player : {false, true}) {
    SCOPED_TRACE(player ? "the player" : "the pad");
    Lines lines;
    lines.real = true;
    std::unique_ptr<pinpad::Pad> pad;
    std::unique_ptr<pinpad::Player> play;
    if (player) {
      pinpad::PlaySettings settings;
      ASSERT_TRUE(pinpad::scenario::parse("pinpad-scenario 1\nexpect entry within 60000\n",
                                          settings.scenario)
                      .ok());
      settings.file = "test.scenario";
      play.reset(new pinpad::Player(std::move(settings), std::move(lines.line)));
      ASSERT_TRUE(play->open().ok());
    } else {
      pinpad::PadSettings settings;
      settings.keys.assign("1", 1);
      pad.reset(new pinpad::Pad(std::move(settings), std::move(lines.line)));
      ASSERT_TRUE(pad->open().ok());
    }
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    std::thread serving([&] {
      pinpad::Pad::End padEnd;
      pinpad::Player::End playEnd;
      const Status served = player ? play->play(stop[0], playEnd) : pad->serve(stop[0], padEnd);
      EXPECT_TRUE(served.ok()) << served.why();
    });
    lines.at(0).failReads(EIO);
    ASSERT_TRUE(lines.saidSoon(" went away "));
    const auto from = std::chrono::steady_clock::now();
    const long reads = lines.clockReads;
    const size_t made = lines.made();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - from)
                        .count();
    const long tries = static_cast<long>(lines.made() - made);
    EXPECT_LE(tries, ms / ReconnectingLine::kSerialRetryMs + 2);
    EXPECT_GE(tries, 1);
    EXPECT_LE(lines.clockReads - reads, 4 * (ms / ReconnectingLine::kSerialRetryMs + 5));
    EXPECT_EQ(::write(stop[1], "", 1), 1);
    serving.join();
    close(stop[0]);
    close(stop[1]);
  }
}

// A line that goes on the pad's first write of a reply ends the session
// there: nothing more is sent into the gap, nor traced as sent.
TEST(PadOnAComeback, ALineGoneOnAWriteEndsTheSessionAtOnce) {
  Lines lines;
  std::FILE *traced = std::tmpfile();
  ASSERT_NE(traced, nullptr);
  pinpad::Trace trace(traced);
  pinpad::PadSettings settings;
  settings.keys.assign("123", 3);
  settings.delayMs = 0;
  settings.trace = &trace;
  lines.at(0).failWrites(EIO);
  pinpad::Pad pad(std::move(settings), std::move(lines.line));
  ASSERT_TRUE(pad.open().ok());
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  Status served;
  std::thread serving([&] {
    pinpad::Pad::End end;
    served = pad.serve(stop[0], end);
  });
  lines.at(0).send(kEntry);
  EXPECT_TRUE(lines.saidSoon(" went away "));
  EXPECT_EQ(::write(stop[1], "", 1), 1);
  serving.join();
  close(stop[0]);
  close(stop[1]);
  EXPECT_TRUE(served.ok()) << served.why();
  std::fflush(traced);
  std::rewind(traced);
  std::string text;
  for (int c; (c = std::fgetc(traced)) != EOF;) text += static_cast<char>(c);
  std::fclose(traced);
  EXPECT_NE(text.find("the line went away: the session under way ends"), std::string::npos) << text;
  EXPECT_EQ(text.find("send "), std::string::npos) << text;
}

}  // namespace
