// SPDX-License-Identifier: MIT
// The player of scenarios (tools/pad/player.h) in process, on a served
// line in memory and with a panel that keeps all it is shown: what the
// panel and the trace are told of the sessions, how the play ends, the
// keys typed on the panel and the bound on what the host sends.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_served_line.h"
#include "key_text.h"
#include "panel.h"
#include "player.h"
#include "scenario.h"
#include "spool.h"
#include "status.h"
#include "trace.h"

namespace {

using pinpad::PadSession;
using pinpad::PadStatus;
using pinpad::Player;
using pinpad::Status;
using tests::FakeLine;

using tests::eventually;

// Keeps every status it is shown; keys typed on it wait until the player
// takes them, and are dropped when no session is open.
class FakePanel : public pinpad::Panel {
 public:
  FakePanel() {
    if (pipe(keys_) != 0) keys_[0] = keys_[1] = -1;
  }
  ~FakePanel() override {
    for (int fd : keys_) {
      if (fd >= 0) close(fd);
    }
  }
  void show(const PadStatus &status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    shown_.push_back(status);
  }
  void passed(bool, const unsigned char *, size_t) override {}
  pinpad::Waitable keysFd() const override { return keys_[0]; }
  void takeKeys(const Taker &take) override {
    std::lock_guard<std::mutex> lock(mutex_);
    char byte = 0;
    while (!waiting_.empty()) {
      if (::read(keys_[0], &byte, 1) != 1) break;
      pinpad::SecretText keys;
      keys.assign(waiting_.front().c_str(), waiting_.front().size());
      waiting_.pop_front();
      take(keys);
    }
  }

  void type(const std::string &keys) {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.push_back(keys);
    ASSERT_EQ(write(keys_[1], "k", 1), 1);
  }
  std::vector<PadStatus> shown() {
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_;
  }
  PadStatus last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_.empty() ? PadStatus() : shown_.back();
  }
  // Whether a status that `matches` has been shown.
  bool sawSoon(const std::function<bool(const PadStatus &)> &matches) {
    return eventually([&] {
      for (const PadStatus &s : shown()) {
        if (matches(s)) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::vector<PadStatus> shown_;
  std::deque<std::string> waiting_;
  int keys_[2] = {-1, -1};
};

std::string word(const PadStatus &s) { return s.command != nullptr ? s.command : "-"; }

// A player of `text` on its own thread, on `line`, shown on `panel`.
class PlayerOnALine : public ::testing::Test {
 protected:
  // A line not held by a host, kept until the play has ended.
  std::unique_ptr<FakeLine> other_{new FakeLine("GONE", false, false)};
  std::mutex tracedMutex_;
  std::string traced_;
  FakeLine line{"LINE", true};
  FakePanel panel;

  // On `other` in place of `line`, if given.
  void play(const std::string &text, const std::string &keys, bool typedOnPanel = false,
            FakeLine *other = nullptr) {
    pinpad::PlaySettings settings;
    const pinpad::Status parsed = pinpad::scenario::parse(text, settings.scenario);
    ASSERT_TRUE(parsed) << parsed.why();
    settings.file = "test.scenario";
    settings.keys.assign(keys.c_str(), keys.size());
    settings.speed = 1;
    settings.trace = &trace_;
    settings.panel = &panel;
    settings.typedOnPanel = typedOnPanel;
    player_.reset(new Player(std::move(settings),
                             std::unique_ptr<pinpad::ServedLine>(
                                 new tests::Forwarding(other != nullptr ? *other : line))));
    const Status opened = player_->open();
    ASSERT_TRUE(opened.ok()) << opened.why();
    ASSERT_EQ(pipe(stop_), 0);
    ended_ = false;
    thread_ = std::thread([this] {
      result_ = player_->play(stop_[0], end_);
      ended_ = true;
    });
  }
  // Stops the play, if it has not ended, and returns how it ended.
  Status finish(Player::End &end) {
    if (thread_.joinable()) {
      if (stop_[1] >= 0) EXPECT_EQ(write(stop_[1], "", 1), 1);
      thread_.join();
    }
    for (int &fd : stop_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    end = end_;
    return result_;
  }
  void TearDown() override {
    Player::End end;
    (void)finish(end);
    spool_.finish(3000);
  }
  bool ended() const { return ended_; }
  std::string traced() {
    std::lock_guard<std::mutex> lock(tracedMutex_);
    return traced_;
  }

  pinpad::Spool spool_{[this](const std::string &text) {
                         std::lock_guard<std::mutex> lock(tracedMutex_);
                         traced_ += text;
                         return pinpad::Status();
                       },
                       nullptr, 1 << 20};

 private:
  pinpad::Trace trace_{&spool_};
  std::unique_ptr<Player> player_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  Status result_;
  Player::End end_ = Player::End::Played;
  std::atomic<bool> ended_{false};
};

// Each session the host opens is shown with its command word, a new one
// ends the one open (an exchange more), the close ends the last, and the
// step playing and its line go with each.
TEST_F(PlayerOnALine, ThePanelSeesEachSessionAndItsEnd) {
  line.setPerWrite(3);  // the reply goes out in two writes
  play(
      "pinpad-scenario 1\n"
      "expect entry\n"
      "send STX key*2 ETX\n"
      "expect open1\n"
      "expect open2\n"
      "expect close\n"
      "silent 60000\n",
      "12");
  line.send("\x1bI");
  ASSERT_TRUE(eventually([&] { return line.read().size() == 4; }));
  EXPECT_EQ(line.read(),
            "\x02"
            "12\x03");
  line.send("\x82");
  EXPECT_TRUE(panel.sawSoon([](const PadStatus &s) {
    return s.session == PadSession::Keys && word(s) == "open1" && s.exchanges == 1;
  }));
  line.send("\x1b\x45\x81");
  EXPECT_TRUE(panel.sawSoon([](const PadStatus &s) {
    return s.session == PadSession::Keys && word(s) == "open2" && s.exchanges == 2;
  }));
  line.send("\x83");
  EXPECT_TRUE(panel.sawSoon([](const PadStatus &s) { return s.step == 6 && s.line == 7; }));
  const PadStatus now = panel.last();
  EXPECT_EQ(now.session, PadSession::None);
  EXPECT_EQ(word(now), "-");
  EXPECT_EQ(now.exchanges, 3u);
  EXPECT_EQ(now.stars, 0);
  // The entry was shown with its end and its stars as they went out.
  bool entry = false;
  for (const PadStatus &s : panel.shown()) {
    entry = entry || (s.session == PadSession::Entry && word(s) == "entry" && s.entryEndsAtMs > 0 &&
                      s.exchanges == 0);
  }
  EXPECT_TRUE(entry);
}

// Keys typed on the panel ahead of the placeholders are the session's
// own: what is left when it ends is not the next session's.
TEST_F(PlayerOnALine, KeysTypedAheadEndWithTheirSession) {
  play(
      "pinpad-scenario 1\n"
      "expect open1\n"
      "send key\n"
      "expect close\n"
      "expect open1\n"
      "send key\n"
      "expect close\n",
      "", true);
  line.send("\x82");
  ASSERT_TRUE(panel.sawSoon([](const PadStatus &s) { return s.session == PadSession::Keys; }));
  panel.type("12");
  ASSERT_TRUE(eventually([&] { return line.read() == "1"; }));
  line.send("\x83");
  ASSERT_TRUE(panel.sawSoon([](const PadStatus &s) { return s.exchanges == 1; }));
  line.send("\x82");
  ASSERT_TRUE(panel.sawSoon(
      [](const PadStatus &s) { return s.session == PadSession::Keys && s.exchanges == 1; }));
  panel.type("3");
  EXPECT_TRUE(eventually([&] { return line.read().size() >= 2; }));
  EXPECT_EQ(line.read(), "13");
}

// A hang-up step ends the play there, letting the line go; it is not
// "played".
TEST_F(PlayerOnALine, AHangUpStepEndsThePlayThere) {
  play("pinpad-scenario 1\nexpect entry\nhangup\n", "");
  line.send("\x1bI");
  ASSERT_TRUE(eventually([&] { return ended(); }));
  Player::End end = Player::End::Played;
  EXPECT_TRUE(finish(end).ok());
  EXPECT_EQ(end, Player::End::HungUp);
  EXPECT_EQ(line.hangUps(), 1);
  EXPECT_TRUE(eventually([&] { return traced().find("hang up") != std::string::npos; }));
  EXPECT_EQ(traced().find("the scenario is played"), std::string::npos) << traced();
}

// A stop in the last step ends the play there too.
TEST_F(PlayerOnALine, AStopInTheLastStepEndsThePlayThere) {
  play("pinpad-scenario 1\nexpect entry\nsilent 60000\n", "");
  line.send("\x1bI");
  ASSERT_TRUE(panel.sawSoon([](const PadStatus &s) { return s.step == 2; }));
  Player::End end = Player::End::Played;
  EXPECT_TRUE(finish(end).ok());
  EXPECT_EQ(end, Player::End::Stopped);
  EXPECT_EQ(line.hangUps(), 0);
  spool_.finish(3000);
  EXPECT_EQ(traced().find("the scenario is played"), std::string::npos) << traced();
}

// With a panel, the hosts that have the line open are shown as they come.
TEST_F(PlayerOnALine, ThePanelSeesTheHosts) {
  play("pinpad-scenario 1\nexpect entry\n", "");
  line.hostOpens();
  EXPECT_TRUE(panel.sawSoon([](const PadStatus &s) { return s.hosts == 1; }));
  line.hostCloses();
  EXPECT_TRUE(panel.sawSoon([](const PadStatus &s) { return s.hosts == 0; }));
}

// A line that cannot be opened is said as the line says it.
TEST(Player, ALineThatCannotBeOpenedIsSaid) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    std::unique_ptr<FakeLine> line(new FakeLine("LINE"));
    if (fails) line->failOpen("cannot open LINE: it is not there");
    Player player(pinpad::PlaySettings(), std::move(line));
    const Status opened = player.open();
    EXPECT_EQ(opened.code(), fails ? Status::Code::Failed : Status::Code::Ok);
    EXPECT_EQ(opened.why(), fails ? "cannot open LINE: it is not there" : "");
  }
}

// The stars shown are the keys sent in the session, from 0 again at a
// Clear (BS), byte by byte as they go out.
TEST_F(PlayerOnALine, ThePanelCountsTheKeysSentAndAClear) {
  line.setPerWrite(1);
  play("pinpad-scenario 1\nexpect open1\nsend key key BS key\nexpect close\n", "123");
  line.send("\x82");
  ASSERT_TRUE(eventually([&] { return line.read().size() == 4; }));
  std::vector<int> stars;
  for (const PadStatus &s : panel.shown()) {
    if (s.session == PadSession::Keys && (stars.empty() || stars.back() != s.stars)) {
      stars.push_back(s.stars);
    }
  }
  EXPECT_EQ(stars, (std::vector<int>{0, 1, 2, 0, 1}));
}

// A line that fails ends the play, said by the line's name and why.
TEST_F(PlayerOnALine, ALineThatFailsEndsThePlay) {
  struct Case {
    const char *name;
    bool reads;
    int error;
    Status::Code code;
    std::string why;
  };
  const Case cases[] = {
      {"read EIO", true, EIO, Status::Code::HungUp, "the line LINE hung up"},
      {"read", true, ENXIO, Status::Code::Failed,
       "cannot read LINE: " + std::string(strerror(ENXIO))},
      {"write", false, ENXIO, Status::Code::Failed,
       "cannot write to LINE: " + std::string(strerror(ENXIO))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reads) {
      line.failReads(c.error);
    } else {
      line.failWrites(c.error);
    }
    play("pinpad-scenario 1\nexpect entry\nsend STX ETX\nexpect close\n", "");
    line.send("\x1bI");
    EXPECT_TRUE(eventually([&] { return ended(); }));
    Player::End end;
    const Status played = finish(end);
    EXPECT_EQ(played.code(), c.code);
    EXPECT_EQ(played.why(), c.why);
    line.failReads(0);
    line.failWrites(0);
    line.read();
  }
}

// A line no host holds wakes the wait at once, with nothing to read: it is
// waited out, not spun on.
TEST_F(PlayerOnALine, ALineNoHostHoldsIsNotSpunOn) {
  FakeLine &gone = *other_;
  gone.noHost();
  play("pinpad-scenario 1\nexpect entry\n", "", false, &gone);
  ASSERT_TRUE(eventually([&] { return gone.reads() > 2; }));
  const auto from = std::chrono::steady_clock::now();
  const long before = gone.reads();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long reads = gone.reads() - before;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from)
          .count();
  // A read per 20 ms at the most, and some slack.
  EXPECT_LE(reads, ms / 10 + 10);
}

// What the host sends that no step takes is held up to a bound; a byte
// more fails the play, saying where and what came.
TEST_F(PlayerOnALine, WhatNoStepTakesIsHeldUpToABound) {
  struct Case {
    const char *step;
    size_t bytes;
    bool fails;
  };
  const size_t most = pinpad::scenario::kMaxHeldBytes;
  for (const Case &c : {Case{"silent 60000", most, false}, Case{"silent 60000", most + 1, true},
                        Case{"send after 60000 STX", most + 1, true}}) {
    SCOPED_TRACE(std::string(c.step) + ", " + std::to_string(c.bytes));
    const size_t before = line.taken();
    play(std::string("pinpad-scenario 1\n") + c.step + "\n", "");
    line.send(std::string(c.bytes, 'x'));
    ASSERT_TRUE(eventually([&] { return line.taken() == before + c.bytes; }));
    // A round of the wait more, so that a failure would be met.
    const long reads = line.reads();
    ASSERT_TRUE(eventually([&] { return ended() || line.reads() > reads + 2; }));
    Player::End end = Player::End::Played;
    const Status played = finish(end);
    EXPECT_EQ(played.ok(), !c.fails) << played.why();
    if (c.fails) {
      EXPECT_EQ(played.why(),
                "test.scenario:2: the host sent more than 4096 bytes that no step took: * * * * * "
                "* * * * * * * * * * * ... (4097 bytes)");
    }
    line.read();
  }
}

}  // namespace
