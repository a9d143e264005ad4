// SPDX-License-Identifier: MIT
// The built-in pad (tools/pad/pad.h) in process, on a served line in
// memory: what its process tests (e2e/) reach only through timing.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "fake_served_line.h"
#include "pad.h"
#include "status.h"

namespace {

using pinpad::Pad;
using pinpad::Status;
using tests::FakeLine;
using tests::kNoLimit;

using tests::eventually;

// The pad, with keys 12 and no delay, serving `line` on a thread of its own
// from its start until stopped.
class ServingPad {
 public:
  explicit ServingPad(FakeLine &line, long baud = 0) {
    pinpad::PadSettings settings;
    settings.keys.assign("12", 2);
    settings.delayMs = 0;
    settings.baud = baud;
    pad_.reset(new Pad(std::move(settings),
                       std::unique_ptr<pinpad::ServedLine>(new tests::Forwarding(line))));
    if (!pad_->open().ok() || pipe(stop_) != 0) return;
    serving_ = std::thread([this] {
      Pad::End end;
      served_ = pad_->serve(stop_[0], end);
    });
  }
  ~ServingPad() {
    if (serving_.joinable()) static_cast<void>(stop());
  }

  // Whether the pad opened and serves.
  bool running() const { return serving_.joinable(); }

  // How its serving ended, told to stop.
  Status stop() {
    EXPECT_EQ(write(stop_[1], "", 1), 1);
    serving_.join();
    close(stop_[0]);
    close(stop_[1]);
    return served_;
  }

 private:
  std::unique_ptr<Pad> pad_;
  int stop_[2] = {-1, -1};
  Status served_;
  std::thread serving_;
};

// A host that does not read holds the reply back: the pad tries again now
// and then, not in a busy loop, and the whole reply goes out once the host
// reads. The line never says when it has room, as a pseudo-terminal may
// not.
TEST(PadOnALine, AHostThatDoesNotReadIsNotSpunOn) {
  FakeLine line("LINE", false, false);
  line.setRoom(0);
  ServingPad pad(line);
  ASSERT_TRUE(pad.running());
  line.send("\x1bI");
  EXPECT_TRUE(eventually([&] { return line.writes() > 0; }));
  const auto from = std::chrono::steady_clock::now();
  const long before = line.writes();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long writes = line.writes() - before;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from)
          .count();
  // A try per 20 ms at the most, and some slack.
  EXPECT_LE(writes, ms / 10 + 10);
  line.setRoom(kNoLimit);
  EXPECT_TRUE(eventually([&] { return line.read().size() >= 4; }));
  EXPECT_EQ(line.read(),
            "\x02"
            "12\x03");
  const Status served = pad.stop();
  EXPECT_TRUE(served.ok()) << served.why();
}

// A line that fails ends the pad, said by the line's name and why.
TEST(PadOnALine, ALineThatFailsEndsIt) {
  struct Case {
    const char *name;
    bool reads;
    int error;
    Status::Code code;
    std::string why;
  };
  const Case cases[] = {
      {"read EIO", true, EIO, Status::Code::HungUp, "the line LINE hung up"},
      {"write", false, ENXIO, Status::Code::Failed,
       "cannot write to LINE: " + std::string(strerror(ENXIO))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeLine line("LINE");
    if (c.reads) {
      line.failReads(c.error);
    } else {
      line.failWrites(c.error);
    }
    pinpad::PadSettings settings;
    settings.keys.assign("1", 1);
    settings.delayMs = 0;
    Pad pad(std::move(settings), std::unique_ptr<pinpad::ServedLine>(new tests::Forwarding(line)));
    ASSERT_TRUE(pad.open().ok());
    line.send("\x1bI");
    Pad::End end;
    // Fails at once: no stop is needed.
    const Status served = pad.serve(pinpad::kNothing, end);
    EXPECT_EQ(served.code(), c.code);
    EXPECT_EQ(served.why(), c.why);
  }
}

// A pad given a speed understands nothing the host sends at another, and
// what reaches the host is noise: never a framing byte, never a key. At
// its own speed, or with none given, or on a line that shows no speed, it
// is the pad it always is.
TEST(PadOnALine, AtAnotherSpeedItAnswersNoiseAndActsOnNothing) {
  struct Case {
    const char *name;
    long pad, host;
    bool noise;
  };
  const Case cases[] = {
      {"another speed", 19200, 9600, true},
      {"a faster one", 1200, 230400, true},
      {"its own", 19200, 19200, false},
      {"no speed of its own", 0, 9600, false},
      {"a line that shows none", 19200, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeLine line("LINE", false, false);
    line.setHostSpeed(c.host);
    ServingPad pad(line, c.pad);
    ASSERT_TRUE(pad.running());
    // The entry command in one burst: at another speed, a byte of noise
    // for each byte.
    line.send("\x1bI");
    EXPECT_TRUE(eventually([&] { return line.read().size() >= (c.noise ? 2u : 4u); }));
    // Long enough for a reply the pad owed to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string got = line.read();
    if (c.noise) {
      ASSERT_EQ(got.size(), 2u);
      for (unsigned char byte : got) {
        EXPECT_GE(byte, 0x80) << "a byte a pad sends: " << static_cast<int>(byte);
      }
      // Back at the pad's speed, the same command is acted on, whole: what
      // came at the other speed began nothing, and neither does an ESC
      // that comes at it now.
      line.send("\x1b");
      EXPECT_TRUE(eventually([&] { return line.read().size() == 3; }));
      line.setHostSpeed(c.pad);
      line.send("I\x1bI");
      EXPECT_TRUE(eventually([&] { return line.read().size() >= 7; }));
      EXPECT_EQ(line.read().substr(3),
                "\x02"
                "12\x03");
      // A command begun at the pad's speed and ended at another is none:
      // the host gets noise, and nothing more once back at the pad's.
      const size_t before = line.read().size();
      const size_t taken = line.taken();
      line.send("\x1b");
      EXPECT_TRUE(eventually([&] { return line.taken() == taken + 1; }));
      line.setHostSpeed(c.host);
      line.send("I");
      EXPECT_TRUE(eventually([&] { return line.read().size() == before + 1; }));
      line.setHostSpeed(c.pad);
      line.send("I");
      EXPECT_TRUE(eventually([&] { return line.taken() == taken + 3; }));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(line.read().size(), before + 1);
    } else {
      EXPECT_EQ(got,
                "\x02"
                "12\x03");
    }
    const Status served = pad.stop();
    EXPECT_TRUE(served.ok()) << served.why();
  }
}

}  // namespace
