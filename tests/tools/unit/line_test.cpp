// SPDX-License-Identifier: MIT
// What every line shares: the line its name names, how a line that is
// gone says so, and the wait after a hang-up.
#include "line.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "clock.h"
#include "support/tools.h"

namespace {

TEST(Line, TheNameGivesTheLineMade) {
  pinpad::LineName lineName;
  ASSERT_TRUE(pinpad::parseLine("tcp://127.0.0.1:9", pinpad::LineRules(), lineName).ok());
  auto network = pinpad::makeLine(lineName);
  EXPECT_EQ(network->name(), "tcp://127.0.0.1:9");
  EXPECT_TRUE(network->openStatus().ok()) << "before any open";

  // A file of its own, not /dev/null, which another program may hold locked.
  const std::string file = tests::scratchFolder() + "/not-a-line";
  std::ofstream(file) << "x";
  auto serial = pinpad::makeLine(pinpad::serialLineName(file));
  EXPECT_EQ(serial->name(), file);
  EXPECT_TRUE(serial->openStatus().ok());
  const pinpad::Status opened = serial->open(pinpad::Line::Mode::Waiting);
  EXPECT_EQ(opened.code(), pinpad::Status::Code::Failed);
  EXPECT_EQ(opened.why(), "cannot open " + file + ": not a serial line");
  EXPECT_EQ(serial->openStatus().why(), opened.why());
  // Closed: nothing to wait on, and every read and write says the line is
  // gone.
  EXPECT_EQ(serial->waitItem(pinpad::kReadable).what, pinpad::kNothing);
  unsigned char cell = 0;
  size_t n = 1;
  const pinpad::Status read = serial->readSome(&cell, 1, n);
  EXPECT_TRUE(read.isHangUp());
  EXPECT_EQ(read.why(), "the line " + file + " hung up");
  EXPECT_EQ(n, 0u);
  n = 1;
  EXPECT_TRUE(serial->writeSome(&cell, 1, n).isHangUp());
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(serial->unsent(), 0);
}

TEST(Line, AFailureNamesTheLineAndEioIsAHangUp) {
  const pinpad::Status gone = pinpad::lineFailure("cannot read", "/dev/ttyS0", EIO);
  EXPECT_TRUE(gone.isHangUp());
  EXPECT_EQ(gone.why(), "the line /dev/ttyS0 hung up");
  const pinpad::Status failed = pinpad::lineFailure("cannot write to", "/dev/ttyS0", EBADF);
  EXPECT_EQ(failed.code(), pinpad::Status::Code::Failed);
  EXPECT_EQ(failed.why(), "cannot write to /dev/ttyS0: Bad file descriptor");
}

// A hang-up is read as PortOps' -2, and not before the time-out is out.
TEST(Line, AHangUpIsSaidOnceTheTimeOutIsOut) {
  const int64_t deadline = pinpad::nowMs() + 30;
  EXPECT_EQ(pinpad::hungUpAfter(deadline), -2);
  EXPECT_GE(pinpad::nowMs(), deadline);
  EXPECT_EQ(pinpad::hungUpAfter(pinpad::nowMs() - 1000), -2) << "a deadline gone by";
}

}  // namespace
