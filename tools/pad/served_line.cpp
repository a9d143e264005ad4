// SPDX-License-Identifier: MIT
// Any line of line/ served to a host: taken as the line takes itself
// (exclusive, set as its name says, put back by its close and on every
// way out), read and written a burst at a time without waiting; what
// differs between a serial line, a COM port and a device server's line is
// the line's own.
#include "served_line.h"

#include "clock.h"
#include "line.h"

namespace pinpad {

void ServedLine::waitUntilRead(Waitable stop) const {
  const int64_t giveUp = nowMs() + 3000;
  while (unread() > 0 && nowMs() < giveUp) {
    WaitItem item{stop, kReadable};
    if (waitAny(&item, 1, 10) > 0) return;
  }
}

namespace {

class Served : public ServedLine {
 public:
  explicit Served(const LineName &lineName) : line_(makeLine(lineName)) {
    line_->noteTo([this](const std::string &note) { notes_.push_back(note); });
  }
  ~Served() override { hangUp(); }

  Status open() override { return line_->open(Line::Mode::NonBlocking); }
  const std::string &device() const override { return line_->name(); }
  bool madeHere() const override { return false; }
  WaitItem waitItem(short events) const override { return line_->waitItem(events); }
  // Before the open and after hangUp() the line says it hung up.
  Status readSome(unsigned char *into, size_t max, size_t &got) override {
    return line_->readSome(into, max, got);
  }
  Status writeSome(const unsigned char *bytes, size_t length, size_t &taken) override {
    return line_->writeSome(bytes, length, taken);
  }
  void discardUnread() override { line_->discardUnsent(); }
  int unread() const override { return line_->unsent(); }
  void hangUp() override { line_->close(); }
  std::vector<std::string> takeNotes() override { return std::move(notes_); }

 private:
  std::unique_ptr<Line> line_;
  std::vector<std::string> notes_;
};

}  // namespace

std::unique_ptr<ServedLine> servedLine(const LineName &lineName) {
  return std::unique_ptr<ServedLine>(new Served(lineName));
}

LineRules servedLineRules(long baud, bool baudGiven) {
  LineRules rules;
  rules.baud = baud;
  rules.baudGiven = baudGiven;
#if defined(_WIN32)
  rules.noNetwork =
      "on Windows a network line is pinpad-host.exe's; the pad and the tap take COM ports";
#endif
  return rules;
}

}  // namespace pinpad
