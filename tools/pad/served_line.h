// SPDX-License-Identifier: MIT
// The line a simulated pad, a player of scenarios or the tap serves a host
// on. One interface, three kinds of line:
//   pty_line.cpp               a pseudo-terminal the tool makes (POSIX);
//                              the host opens its other side, and the tool
//                              sees it come and go
//   served_serial_posix.cpp,   a serial line the host is wired to (a
//   served_serial_windows.cpp  null-modem cable, or one end of a virtual
//                              pair), taken as line/ takes one: exclusive,
//                              raw 8N1, put back on every way out
//   served_network.cpp         a serial line behind a device server, as
//                              line/'s network line reaches it (POSIX)
// A serial line cannot tell when a host opens or closes its end: the pad
// answers what comes, and a reply nobody reads is lost on the line.
#ifndef PINPAD_PAD_SERVED_LINE_H
#define PINPAD_PAD_SERVED_LINE_H

#include <stddef.h>

#include <memory>
#include <string>
#include <vector>

#include "wait.h"

namespace pinpad {

class ServedLine {
 public:
  virtual ~ServedLine() = default;

  // Makes or takes the line; false with `error` naming it and why.
  virtual bool open(std::string &error) = 0;
  // What the first line of output names: the device a host opens, or the
  // serial line taken.
  virtual const std::string &device() const = 0;
  // Whether the tool made the device (a link to it may be made); a serial
  // line is the host's own to name.
  virtual bool madeHere() const = 0;
  // What waits until bytes came or the line takes more (kNothing once hung
  // up); a line that signals neither is `polled` (a COM port).
  virtual Waitable waitable() const = 0;
  virtual bool polled() const { return false; }
  WaitItem waitItem(short events) const {
    WaitItem item;
    item.what = waitable();
    item.events = events;
    item.polled = polled();
    return item;
  }
  // Without waiting: the bytes that came, at most `max`; 0 when none are
  // there now; -1 when the line is gone (errno says why; EIO: hung up).
  virtual long readSome(unsigned char *into, size_t max) = 0;
  // Without waiting: the bytes the line took, 0 when it is full; -1 when
  // it is gone (errno says why).
  virtual long writeSome(const unsigned char *bytes, size_t length) = 0;

  // Readable when hosts open or close the device (kNothing where the line
  // cannot tell); then call hostsChanged() or eachHostChange().
  virtual Waitable watchFd() const { return kNothing; }
  // Whether hostsOpen() is known.
  bool seesHosts() const { return watchFd() != kNothing; }
  int hostsOpen() const { return hostsOpen_; }
  // Takes the open and close events; returns how many hosts have it open.
  int hostsChanged() {
    eachHostChange([](bool) {});
    return hostsOpen_;
  }
  // The same, an event at a time, in the order they came: each open (true)
  // or close (false), with hostsOpen() as it is after it.
  template <typename OnEach>
  void eachHostChange(OnEach onEach) {
    for (bool opened : takeEvents()) {
      if (opened) {
        ++hostsOpen_;
      } else if (hostsOpen_ > 0) {
        --hostsOpen_;
      }
      onEach(opened);
    }
  }

  // Drops what was written that no host has read: it was for a host that
  // has gone.
  virtual void discardUnread() = 0;
  // Bytes written that have not left yet (unread by a host, or not yet on
  // the wire).
  virtual int unread() const = 0;
  // Waits (at most 3 s, or until `stop` is ready) until what was sent has
  // left: closing the line would drop it. By default unread() is looked at
  // every 10 ms.
  virtual void waitUntilRead(Waitable stop) const;
  // Lets the line go: on a pseudo-terminal the host's reads see it hang up;
  // a serial line is put back as it was; a connection is ended in order.
  virtual void hangUp() = 0;
  // What open() agreed with the far end, a line each, for a trace (a line
  // on the network); taken once.
  virtual std::vector<std::string> takeNotes() { return {}; }

 protected:
  // The opens (true) and closes (false) since the last call, in order.
  virtual std::vector<bool> takeEvents() { return {}; }

 private:
  int hostsOpen_ = 0;
};

// A pseudo-terminal, made by open() (POSIX).
std::unique_ptr<ServedLine> pseudoTerminal();
// The serial line `device` at `baud` (one of baudOption's speeds).
std::unique_ptr<ServedLine> servedSerialLine(const std::string &device, long baud);
// The line `port` names: a serial line, or on POSIX a line on the network
// (network_line.h: rfc2217:// or tcp://, the tool connecting as a client).
std::unique_ptr<ServedLine> servedLineFor(const std::string &port, long baud);
// False, with a usage message in `why`, when `port` names a line on the
// network that cannot be served: not well formed, --baud with tcp://, or
// any at all on Windows.
bool servedPortUsable(const std::string &port, bool baudGiven, std::string &why);

}  // namespace pinpad

#endif
