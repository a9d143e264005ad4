// SPDX-License-Identifier: MIT
// The pseudo-terminal a simulated pad (or the tap) offers a host: the
// master side, whose slave side the host opens as its serial line.
//
// It keeps the slave side open itself, so that the line stays the same
// device with the same settings from one exchange to the next, and a host
// that closes and opens it again finds it as it was. The slave is raw before
// any host opens it, so that no byte is ever cooked or echoed back.
#ifndef PINPAD_PAD_PTY_LINE_H
#define PINPAD_PAD_PTY_LINE_H

#include <string>
#include <vector>

#include "served_line.h"

namespace pinpad {

class PtyLine : public ServedLine {
 public:
  PtyLine() = default;
  ~PtyLine() override;
  PtyLine(const PtyLine &) = delete;
  PtyLine &operator=(const PtyLine &) = delete;

  Status open() override;
  const std::string &device() const override { return device_; }
  bool madeHere() const override { return true; }
  WaitItem waitItem(short events) const override;
  // No host having the slave open is no failure: nothing came.
  Status readSome(unsigned char *into, size_t max, size_t &got) override;
  Status writeSome(const unsigned char *bytes, size_t length, size_t &taken) override;
  Waitable watchFd() const override { return watch_; }
  void discardUnread() override;
  int unread() const override;
  void waitUntilRead(Waitable stop) const override;
  void hangUp() override;
  // On Linux the master's settings are those the host set on the slave.
  long hostSpeed() const override;

 protected:
  std::vector<bool> takeEvents() override;

 private:
  int master_ = -1, slave_ = -1;
  int watch_ = -1;
  std::string device_;
};

}  // namespace pinpad

#endif
