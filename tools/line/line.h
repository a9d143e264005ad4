// SPDX-License-Identifier: MIT
// The line a tool drives a real pad on, or serves a host on, whatever it
// is: a serial line (serial_line.h: POSIX and Windows) or a device
// server's line on the network (network_line.h). The module drives it
// through PortOps, whose reads wait; a tool that waits on more than the
// line reads and writes it without waiting, as libserialport's
// sp_nonblocking_read, sp_nonblocking_write and sp_output_waiting do.
// makeLine() makes the one its name names (line_name.h).
#ifndef PINPAD_LINE_LINE_H
#define PINPAD_LINE_LINE_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

#include "dravoskpin.h"
#include "line_name.h"
#include "status.h"
#include "wait.h"

namespace pinpad {

class Line {
 public:
  // Lines for a trace: what was agreed with the far end at each open.
  using Notes = std::function<void(const std::string &)>;
  // How the line is read once open: by PortOps' reads, which wait, or only
  // by readSome and writeSome, which never do.
  enum class Mode { Waiting, NonBlocking };

  virtual ~Line() = default;
  // Store these in Device.portOps and Device.port. PortOps' open is
  // open(Mode::Waiting), its close close().
  virtual const PortOps &ops() const = 0;
  virtual void *port() = 0;
  // The line as its name names it.
  virtual const std::string &name() const = 0;

  // Takes the line for this program alone, set as its name says; an open
  // line is left as it is (an exchange is under way).
  virtual Status open(Mode mode) = 0;
  // Puts the line back as it was and lets it go.
  virtual void close() = 0;
  // Why the last open failed, naming the line; ok after one that worked.
  // A line on the network whose server ends the connection before the
  // first reply fails its open after all: then this says so.
  virtual Status openStatus() const = 0;
  // The other end went away since the open.
  virtual bool hungUp() const = 0;
  virtual void noteTo(Notes) {}

  // While open: what a loop waits on until bytes came or the line takes
  // more (kNothing while closed).
  virtual WaitItem waitItem(short events) const = 0;
  // Without waiting: the bytes that came, at most `max`, into `got` (0
  // when none are there now). HungUp when the line is gone or not open.
  virtual Status readSome(unsigned char *into, size_t max, size_t &got) = 0;
  // Without waiting: the bytes the line took, into `taken` (0 when it is
  // full).
  virtual Status writeSome(const unsigned char *bytes, size_t length, size_t &taken) = 0;
  // Bytes written that have not left yet.
  virtual int unsent() const = 0;
  // Drops them, where they can be called back.
  virtual void discardUnsent() = 0;
};

// The line `lineName` names, closed.
std::unique_ptr<Line> makeLine(const LineName &lineName);

// What PortOps' read returns for a line that hung up, once `deadlineMs`
// (nowMs()) has passed: a line that is gone answers at once, and waiting
// out the time-out keeps a caller that reads in a loop from spinning on it.
int32_t hungUpAfter(int64_t deadlineMs);
// The failure a line `name` reports once it is gone.
Status lineHungUp(const std::string &name);
#if !defined(_WIN32)
// A read or write ("cannot read", "cannot write to") of the line `name`
// that failed with `error`; EIO is the line hanging up.
Status lineFailure(const char *what, const std::string &name, int error);
#endif

}  // namespace pinpad

#endif
