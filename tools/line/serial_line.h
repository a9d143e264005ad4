// SPDX-License-Identifier: MIT
// The serial line a tool drives a real pad on, as PortOps: opened
// by `open` (raw 8N1, no flow control, for exclusive use), put back as it
// was by `close` and on every way out of the program, signals included.
// The read time-out the module passes is taken in milliseconds. One file
// per platform implements it: serial_line_posix.cpp (termios),
// serial_line_windows.cpp (a COM port).
#ifndef PINPAD_LINE_SERIAL_LINE_H
#define PINPAD_LINE_SERIAL_LINE_H

#include <memory>
#include <string>

#include "options.h"
#include "dravoskpin.h"

namespace pinpad {

class Line {
 public:
  virtual ~Line() = default;
  // Store these in Device.portOps and Device.port.
  virtual const PortOps &ops() const = 0;
  virtual void *port() = 0;
  // Why the last open failed, naming the line; "" after one that worked.
  virtual std::string openFailure() const = 0;
  // The other end went away during the exchange.
  virtual bool hungUp() const = 0;
  // While open, a descriptor that polls readable when a byte came (POSIX;
  // -1 on Windows and while closed), for a tool that waits on more than the
  // line. A read with time-out 0 then takes the byte.
  virtual int waitFd() const = 0;
  // While open on Windows, the COM port's HANDLE, for a tool that reads and
  // writes it without waiting; nullptr elsewhere and while closed.
  virtual void *comHandle() const { return nullptr; }
};

// The speeds a line can be set to at all (the driver may still refuse one).
bool isSerialSpeed(long baud);
// --baud, as every tool that opens a serial line takes it: one of the
// speeds a line can be set to at all, 9600 by default.
inline Option::Of<long> baudOption(std::string help) {
  return Option::choice("--baud", "N", std::move(help), "a serial speed",
                        {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400}, 9600);
}
std::unique_ptr<Line> serialLine(const std::string &device, long baud);

}  // namespace pinpad

#endif
