// SPDX-License-Identifier: MIT
// The reference host's serial line, on a pseudo-terminal standing in for
// it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "serial_line.h"

namespace {

using Clock = std::chrono::steady_clock;

class SerialLine : public ::testing::Test {
 protected:
  void SetUp() override {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    device = ptsname(master);
    line = pinpad::serialLine(device, pinpad::LineSettings());
    port = line->port();
  }
  void TearDown() override {
    line.reset();
    if (master >= 0) close(master);
  }

  long msSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  }

  int master = -1;
  std::string device;
  std::unique_ptr<pinpad::Line> line;
  void *port = nullptr;
  const PortOps &ops() const { return line->ops(); }
};

TEST_F(SerialLine, BytesBothWays) {
  ASSERT_EQ(ops().open(port, 0), 0);
  const unsigned char command[] = {0x1B, 0x45, 0x81};
  EXPECT_EQ(ops().write(port, command, 3), 3);
  unsigned char got[3] = {};
  ASSERT_EQ(read(master, got, 3), 3);
  EXPECT_EQ(0, memcmp(got, command, 3));
  // Raw 8N1: a CR is no newline and 0xFF arrives whole.
  const unsigned char reply[] = {0x0D, 0xFF};
  ASSERT_EQ(write(master, reply, 2), 2);
  unsigned char cell = 0;
  EXPECT_EQ(ops().read(port, &cell, 1, 1000), 1);
  EXPECT_EQ(cell, 0x0D);
  EXPECT_EQ(ops().read(port, &cell, 1, 1000), 1);
  EXPECT_EQ(cell, 0xFF);
}

TEST_F(SerialLine, ReadWaitsItsTimeoutInMilliseconds) {
  ASSERT_EQ(ops().open(port, 0), 0);
  unsigned char cell = 0;
  const auto start = Clock::now();
  EXPECT_LT(ops().read(port, &cell, 1, 120), 0);
  EXPECT_GE(msSince(start), 110);
  EXPECT_FALSE(line->hungUp());
}

TEST_F(SerialLine, HangUpIsAFailureThatStillWaits) {
  ASSERT_EQ(ops().open(port, 0), 0);
  close(master);
  master = -1;
  unsigned char cell = 0;
  const auto start = Clock::now();
  EXPECT_LT(ops().read(port, &cell, 1, 80), 0);
  EXPECT_LT(ops().read(port, &cell, 1, 80), 0);
  EXPECT_TRUE(line->hungUp());
  // A caller polling in a loop must not spin on a dead line.
  EXPECT_GE(msSince(start), 150);
}

// Whatever the pad sent before the exchange is no reply to it: gone once
// the line is open, before any command goes out.
TEST_F(SerialLine, OpenDiscardsStaleInput) {
  const int holder = open(device.c_str(), O_RDWR | O_NOCTTY);  // as a pad keeps it
  ASSERT_GE(holder, 0);
  ASSERT_EQ(write(master, "old", 3), 3);
  usleep(50'000);
  ASSERT_EQ(ops().open(port, 0), 0);
  unsigned char cell = 0;
  EXPECT_LT(ops().read(port, &cell, 1, 50), 0);
  close(holder);
}

// A pad may answer while the command is still leaving: what is in the line
// when flush is called is the reply, and must be read.
TEST_F(SerialLine, FlushKeepsAReplyAlreadyThere) {
  ASSERT_EQ(ops().open(port, 0), 0);
  const unsigned char entry[] = {0x1B, 0x49};
  ASSERT_EQ(ops().write(port, entry, 2), 2);
  unsigned char command[2] = {};
  ASSERT_EQ(read(master, command, 2), 2);
  ASSERT_EQ(write(master,
                  "\x02"
                  "1",
                  2),
            2);
  usleep(50'000);
  EXPECT_EQ(ops().flush(port), 0);
  unsigned char cell = 0;
  ASSERT_EQ(ops().read(port, &cell, 1, 500), 1);
  EXPECT_EQ(cell, 0x02);
  ASSERT_EQ(ops().read(port, &cell, 1, 500), 1);
  EXPECT_EQ(cell, '1');
}

TEST_F(SerialLine, CloseRestoresTheLine) {
  int probe = open(device.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(probe, 0);
  struct termios before;
  ASSERT_EQ(tcgetattr(probe, &before), 0);
  ASSERT_EQ(ops().open(port, 0), 0);
  EXPECT_EQ(ops().close(port), 0);
  struct termios after;
  ASSERT_EQ(tcgetattr(probe, &after), 0);
  close(probe);
  EXPECT_EQ(before.c_lflag, after.c_lflag);
  EXPECT_EQ(before.c_iflag, after.c_iflag);
  EXPECT_EQ(before.c_oflag, after.c_oflag);
}

// Every speed --help lists is set on the line as it is, and a line in use
// has neither hardware nor software flow control, whatever it had before.
TEST_F(SerialLine, EverySpeedIsAppliedWithoutFlowControl) {
  const struct {
    long baud;
    speed_t speed;
  } speeds[] = {{1200, B1200},   {2400, B2400},     {4800, B4800},
                {9600, B9600},   {19200, B19200},   {38400, B38400},
                {57600, B57600}, {115200, B115200}, {230400, B230400}};
  int probe = open(device.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(probe, 0);
  for (const auto &s : speeds) {
    EXPECT_TRUE(pinpad::isSerialSpeed(s.baud)) << s.baud;
    struct termios flowing;
    ASSERT_EQ(tcgetattr(probe, &flowing), 0);
    flowing.c_cflag |= CRTSCTS;
    flowing.c_iflag |= IXON | IXOFF;
    ASSERT_EQ(tcsetattr(probe, TCSANOW, &flowing), 0);
    auto at = pinpad::serialLine(device, pinpad::serialLineName(device, s.baud).settings);
    ASSERT_EQ(at->ops().open(at->port(), 0), 0) << s.baud;
    struct termios during;
    ASSERT_EQ(tcgetattr(probe, &during), 0);
    EXPECT_EQ(cfgetospeed(&during), s.speed) << s.baud;
    EXPECT_EQ(cfgetispeed(&during), s.speed) << s.baud;
    EXPECT_EQ(during.c_cflag & CRTSCTS, 0u) << s.baud;
    EXPECT_EQ(during.c_iflag & (IXON | IXOFF | IXANY), 0u) << s.baud;
    EXPECT_EQ(during.c_cflag & CSIZE, static_cast<tcflag_t>(CS8)) << s.baud;
    at->ops().close(at->port());
  }
  close(probe);
  EXPECT_FALSE(pinpad::isSerialSpeed(14400));
}

TEST(SerialLineNotOpen, EveryFailureIsNegative) {
  auto missing = pinpad::serialLine("/dev/no-such-line", pinpad::LineSettings());
  const PortOps &ops = missing->ops();
  EXPECT_LT(ops.open(missing->port(), 0), 0);
  EXPECT_EQ(missing->openStatus().why(),
            "cannot open /dev/no-such-line: No such file or directory (pinpad-host --list shows "
            "the serial ports there are)");

  auto notALine = pinpad::serialLine("/dev/null", pinpad::LineSettings());
  EXPECT_LT(ops.open(notALine->port(), 0), 0);
  EXPECT_EQ(notALine->openStatus().why(), "cannot open /dev/null: not a serial line");

  // Nothing open: every slot answers, none crashes.
  unsigned char cell = 0;
  EXPECT_LT(ops.read(missing->port(), &cell, 1, 10), 0);
  EXPECT_LT(ops.write(missing->port(), "x", 1), 0);
  EXPECT_LT(ops.flush(missing->port()), 0);
  EXPECT_LT(ops.close(missing->port()), 0);
}

}  // namespace
