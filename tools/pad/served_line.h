// SPDX-License-Identifier: MIT
// The line a simulated pad, a player of scenarios or the tap serves a host
// on. One interface, two kinds of line:
//   pty_line.cpp     a pseudo-terminal the tool makes (POSIX); the host
//                    opens its other side, and the tool sees it come and go
//   served_line.cpp  any line of line/ (line.h), read and written without
//                    waiting: a serial line the host is wired to (a
//                    null-modem cable, or one end of a virtual pair), taken
//                    as line/ takes one, exclusive, set as its name says
//                    and put back on every way out; or, on POSIX, a serial
//                    line behind a device server, the tool its client
// A serial line cannot tell when a host opens or closes its end: the pad
// answers what comes, and a reply nobody reads is lost on the line.
#ifndef PINPAD_PAD_SERVED_LINE_H
#define PINPAD_PAD_SERVED_LINE_H

#include <stddef.h>

#include <memory>
#include <string>
#include <vector>

#include "line_name.h"
#include "status.h"
#include "wait.h"

namespace pinpad {

class ServedLine {
 public:
  virtual ~ServedLine() = default;

  // Makes or takes the line; the failure names it and says why.
  virtual Status open() = 0;
  // What the first line of output names: the device a host opens, or the
  // serial line taken.
  virtual const std::string &device() const = 0;
  // Whether the tool made the device (a link to it may be made); a serial
  // line is the host's own to name.
  virtual bool madeHere() const = 0;
  // What waits until bytes came or the line takes more (kNothing once hung
  // up); a line that signals neither is polled (a COM port).
  virtual WaitItem waitItem(short events) const = 0;
  // Without waiting: the bytes that came, at most `max`, into `got` (0
  // when none are there now). HungUp ("the line ... hung up") when the
  // line is gone; Failed ("cannot read ...: why") when it failed.
  virtual Status readSome(unsigned char *into, size_t max, size_t &got) = 0;
  // Without waiting: the bytes the line took, into `taken` (0 when it is
  // full). HungUp, or Failed ("cannot write to ...: why").
  virtual Status writeSome(const unsigned char *bytes, size_t length, size_t &taken) = 0;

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
  // The speed the host set its side of the line to, where the line shows
  // it (a pseudo-terminal's); 0 where it does not.
  virtual long hostSpeed() const { return 0; }
  // What open() agreed with the far end, a line each, for a trace (a line
  // on the network); taken once.
  virtual std::vector<std::string> takeNotes() { return {}; }
  // How often the line went away since open(), and how often it came
  // back (a line that comes back, reconnecting_line.h; 0 for the others):
  // what was under way on it when it went is over.
  virtual long timesGone() const { return 0; }
  virtual long timesBack() const { return 0; }

 protected:
  // The opens (true) and closes (false) since the last call, in order.
  virtual std::vector<bool> takeEvents() { return {}; }

 private:
  int hostsOpen_ = 0;
};

// A pseudo-terminal, made by open() (POSIX).
std::unique_ptr<ServedLine> pseudoTerminal();
// The line `lineName` names, served: a serial line, or on POSIX a line on the
// network (network_line.h, the tool connecting as a client).
std::unique_ptr<ServedLine> servedLine(const LineName &lineName);
// How a served line's name is taken (parseLine): at `baud`, and a line on
// the network refused on Windows.
LineRules servedLineRules(long baud, bool baudGiven);

}  // namespace pinpad

#endif
