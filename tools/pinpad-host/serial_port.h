// SPDX-License-Identifier: MIT
// PortOps over a POSIX serial line (termios): raw 8N1, no flow control. The
// read time-out the module passes is taken in milliseconds. The line is
// taken for exclusive use (TIOCEXCL and an advisory lock) while an exchange
// is under way, and its own settings are put back at the end of each
// exchange and on every way out of the program, signals included.
#ifndef PINPAD_HOST_SERIAL_PORT_H
#define PINPAD_HOST_SERIAL_PORT_H

#include <termios.h>

#include <string>

#include "dravoskpin.h"

namespace pinpad {

struct SerialPort {
  std::string device;
  speed_t speed = B9600;
  int fd = -1;
  int restoreHandle = -1;  // the saved settings, in the restore registry
  int openError = 0;       // errno of the last failed open, 0 when it worked
  bool inUse = false;      // the last open failed: another program has the line
  bool hungUp = false;     // the other end went away during this exchange
};

// The table to store in Device.portOps; Device.port is a SerialPort*.
extern const PortOps kSerialPortOps;

// The termios speed for a baud rate, or false when the rate is not one.
bool speedForBaud(long baud, speed_t &speed);

}  // namespace pinpad

#endif
