// SPDX-License-Identifier: MIT
// A served line that comes back: what pinpad-tap serves the pad's line
// through, and pinpad-sim --port its line to the host, so that a USB
// adapter pulled out and put back, or a device server restarted, costs a
// gap and not the tool. Over any served line that cannot tell when hosts
// come and go (served_line.h: a serial line, a COM port, a device server's
// line), made afresh by a factory for each open.
//
// Once the line it holds hangs up or fails, it says so, lets that line go
// and is away: it drops what that line had not sent, takes every write and
// drops it, counted (said at most every kSayEveryMs while away, and when
// it is back), reads nothing, and waits (a WaitItem due when the next try
// is) until a line made anew opens; then it says so, traces what was
// agreed at that open, and serves on it. Nothing written while it was
// away ever reaches the new line.
//
// Only a line that was open comes back: the first open fails as the
// line's own does.
#ifndef PINPAD_PAD_RECONNECTING_LINE_H
#define PINPAD_PAD_RECONNECTING_LINE_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "served_line.h"
#include "status.h"
#include "wait.h"

namespace pinpad {

// How a tool speaks of the line that comes back.
struct Comeback {
  // What the line is to the tool, before its name: "the pad's line".
  std::string what = "the line";
  // Whose bytes a write drops while it is away: "from the host".
  std::string whose;
  // A line on the network is tried with a back-off; a serial line, which
  // costs nothing to try, often.
  bool onNetwork = false;
  // A message for whoever runs the tool (standard error, after its name).
  std::function<void(const std::string &)> say;
};

class ReconnectingLine : public ServedLine {
 public:
  using Make = std::function<std::unique_ptr<ServedLine>()>;
  using Clock = std::function<int64_t()>;

  // A serial line is tried this often: serving goes on well within a
  // second of the device being back.
  static constexpr int kSerialRetryMs = 100;
  // A line on the network first after kNetworkFirstMs, then each time
  // twice as long, up to kNetworkMostMs: a server that is starting again
  // is not flooded with connections. One that goes again within
  // kNetworkMostMs of coming back goes on from the wait it last had.
  static constexpr int kNetworkFirstMs = 500;
  static constexpr int kNetworkMostMs = 4000;
  // While away, what changed (bytes dropped, why it cannot be opened) is
  // said at most this often.
  static constexpr int kSayEveryMs = 5000;

  // Makes its first line with `make`; `clock` is nowMs but in tests.
  ReconnectingLine(Make make, Comeback comeback, Clock clock = nowMs);
  // Where its trace lines go (nothing when not given, or given empty).
  void traceTo(std::function<void(const std::string &)> trace) { trace_ = std::move(trace); }

  bool away() const { return away_; }
  long timesGone() const override { return gone_; }
  long timesBack() const override { return back_; }

  Status open() override { return line_->open(); }
  const std::string &device() const override { return name_; }
  bool madeHere() const override { return false; }
  // Away: nothing to wait on, due when the next try is.
  WaitItem waitItem(short events) const override;
  // Away: tries the line again when it is time, and reads nothing until
  // it is back. Ok either way, but after hangUp().
  Status readSome(unsigned char *into, size_t max, size_t &got) override;
  // Away, or going away on this write: takes all, and drops it.
  Status writeSome(const unsigned char *bytes, size_t length, size_t &taken) override;
  void discardUnread() override;
  int unread() const override;
  void waitUntilRead(Waitable stop) const override;
  // No more tries: the tool is done with the line.
  void hangUp() override;
  std::vector<std::string> takeNotes() override { return line_->takeNotes(); }

 private:
  void goAway(const Status &why);
  void tryAgain(int64_t now);
  void dropped(size_t count);
  void sayStill(int64_t now);
  void say(const std::string &text);
  std::string droppedText() const;

  Make make_;
  Comeback comeback_;
  Clock clock_;
  std::function<void(const std::string &)> trace_;
  std::unique_ptr<ServedLine> line_;
  std::string name_;
  bool away_ = false;
  bool done_ = false;  // hangUp() was called
  long gone_ = 0, back_ = 0;
  int64_t nextTryMs_ = 0;
  int64_t backMs_ = 0;  // when it last came back
  int retryMs_ = 0;
  uint64_t dropped_ = 0, droppedSaid_ = 0;
  std::string why_, whySaid_;  // why it is away, or cannot be opened
  int64_t saidMs_ = 0;
};

// Whether the line `lineName` names can come back at its name: not a
// pseudo-terminal named by its number (/dev/pts/N), which the next
// program that asks for one is given once it is gone; a link to one (as
// socat's link= makes) stays its name.
bool canComeBack(const LineName &lineName);
// The line `lineName` names, served (servedLine()), made again each time
// it comes back.
std::unique_ptr<ReconnectingLine> reconnectingLine(const LineName &lineName, Comeback comeback);
// That line when it can come back and `comeback` is wanted, else the
// served line alone: `comesBack` is the ReconnectingLine, or nullptr.
std::unique_ptr<ServedLine> servedLineOf(const LineName &lineName, bool comeback, Comeback settings,
                                         ReconnectingLine *&comesBack);

}  // namespace pinpad

#endif
