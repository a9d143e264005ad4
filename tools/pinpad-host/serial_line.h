// SPDX-License-Identifier: MIT
// The serial line the reference host drives the pad on, as PortOps: opened
// by `open` (raw 8N1, no flow control, for exclusive use), put back as it
// was by `close` and on every way out of the program, signals included.
// The read time-out the module passes is taken in milliseconds. One file
// per platform implements it: serial_line_posix.cpp (termios),
// serial_line_windows.cpp (a COM port).
#ifndef PINPAD_HOST_SERIAL_LINE_H
#define PINPAD_HOST_SERIAL_LINE_H

#include <memory>
#include <string>

#include "dravoskpin.h"

namespace pinpad {
namespace host {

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
};

// The speeds a line can be set to at all (the driver may still refuse one).
bool isSerialSpeed(long baud);
std::unique_ptr<Line> serialLine(const std::string &device, long baud);

}  // namespace host
}  // namespace pinpad

#endif
