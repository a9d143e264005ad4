// SPDX-License-Identifier: MIT
// The serial line to a pad, as a Line (line.h): opened raw as its
// settings say, for exclusive use, put back as it was by its close and on
// every way out of the program, signals included. The read time-out the
// module passes is taken in milliseconds. One file per platform implements
// it: serial_line_posix.cpp (termios), serial_line_windows.cpp (a COM
// port).
#ifndef PINPAD_LINE_SERIAL_LINE_H
#define PINPAD_LINE_SERIAL_LINE_H

#include <memory>
#include <string>

#include "line.h"

#if !defined(_WIN32)
#include <termios.h>
#endif

namespace pinpad {

std::unique_ptr<Line> serialLine(const std::string &device, const LineSettings &settings);

#if !defined(_WIN32)
// The termios of a line made raw, set as `settings` say but for the speed,
// and read without waiting; what the open sets.
void applyLineSettings(const LineSettings &settings, struct termios &raw);
// The speed of kSerialSpeeds that `flag` (B9600, ...) stands for, 0 for
// any other.
long baudOfFlag(speed_t flag);
#endif

}  // namespace pinpad

#endif
