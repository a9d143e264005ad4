// SPDX-License-Identifier: MIT
// The termios a serial line is opened with, for the settings of a pad's
// line and for others: a pseudo-terminal, the line of the other tests,
// keeps neither the data size nor the parity it is given.
#include <gtest/gtest.h>
#include <termios.h>

#include <cstring>

#include "serial_line.h"

namespace {

TEST(SerialLinePosix, TheSettingsAreTheTermiosOfTheLine) {
  const struct {
    int dataBits;
    pinpad::Parity parity;
    int stopBits;
    bool flowControl;
    tcflag_t size, set, clear;  // in c_cflag
  } cases[] = {
      // A pad's line, whatever the line had before.
      {8, pinpad::Parity::None, 1, false, CS8, CLOCAL | CREAD, PARENB | CSTOPB | CRTSCTS},
      {7, pinpad::Parity::Even, 2, true, CS7, PARENB | CSTOPB | CRTSCTS, PARODD},
      {5, pinpad::Parity::Odd, 1, false, CS5, PARENB | PARODD, CSTOPB | CRTSCTS},
      {6, pinpad::Parity::None, 1, false, CS6, CREAD, PARENB | CSTOPB},
  };
  for (const auto &c : cases) {
    pinpad::LineSettings settings;
    settings.dataBits = c.dataBits;
    settings.parity = c.parity;
    settings.stopBits = c.stopBits;
    settings.flowControl = c.flowControl;
    struct termios raw;
    std::memset(&raw, 0, sizeof raw);
    cfmakeraw(&raw);
    raw.c_cflag |= CSTOPB | CRTSCTS | CS5;
    raw.c_iflag |= IXON | IXOFF | IXANY;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 5;
    pinpad::applyLineSettings(settings, raw);
    const std::string what = settings.text();
    EXPECT_EQ(raw.c_cflag & CSIZE, c.size) << what;
    EXPECT_EQ(raw.c_cflag & c.set, c.set) << what;
    EXPECT_EQ(raw.c_cflag & c.clear, 0u) << what;
    EXPECT_EQ(raw.c_iflag & (IXON | IXOFF | IXANY), 0u) << what << ": no software flow control";
    EXPECT_EQ(raw.c_cc[VMIN], 0) << what << ": reads never wait for a count";
    EXPECT_EQ(raw.c_cc[VTIME], 0) << what;
  }
}

}  // namespace
