// SPDX-License-Identifier: MIT
// The line a simulated pad (or a tap) offers a host: the master side of a
// pseudo-terminal, whose slave side the host opens as its serial line.
//
// It keeps the slave side open itself, so that the line stays the same
// device with the same settings from one exchange to the next, and a host
// that closes and opens it again finds it as it was. The slave is raw before
// any host opens it, so that no byte is ever cooked or echoed back.
#ifndef PINPAD_PAD_PTY_LINE_H
#define PINPAD_PAD_PTY_LINE_H

#include <string>
#include <vector>

namespace pinpad {

class PtyLine {
 public:
  PtyLine() = default;
  ~PtyLine();
  PtyLine(const PtyLine &) = delete;
  PtyLine &operator=(const PtyLine &) = delete;

  bool open(std::string &error);
  const std::string &device() const { return device_; }
  // Non-blocking; -1 once hung up.
  int master() const { return master_; }
  // Readable when hosts open or close the device (-1 where the system
  // cannot tell); then call hostsChanged().
  int watchFd() const { return watch_; }
  // Takes the open and close events; returns how many hosts have it open.
  int hostsChanged();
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
  int hostsOpen() const { return hostsOpen_; }
  // Whether hostsOpen() is known (the system tells opens and closes).
  bool seesHosts() const { return watch_ >= 0; }
  // Drops what was written that no host has read: it was for a host that
  // has gone.
  void discardUnread();
  // Bytes written that no host has read yet.
  int unread() const;
  // Waits (at most 3 s, or until `stopFd` is readable) until the host has
  // read what was sent: closing the master would drop it unread.
  void waitUntilRead(int stopFd) const;
  // Closes both sides: the host's reads see the line hang up.
  void hangUp();

 private:
  std::vector<bool> takeEvents();

  int master_ = -1, slave_ = -1;
  int watch_ = -1;
  int hostsOpen_ = 0;
  std::string device_;
};

}  // namespace pinpad

#endif
