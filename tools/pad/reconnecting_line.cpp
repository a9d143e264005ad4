// SPDX-License-Identifier: MIT
#include "reconnecting_line.h"

#include <algorithm>
#include <utility>

namespace pinpad {

// Wraps a line made by a factory and hides its failures from the caller until hangUp(). A failed
// read or write leads to goAway(), which lets the line go and sets the time of the next try. Only
// readSome() makes that try, so the caller has to keep reading when waitItem() falls due; writes
// in between are counted and dropped. `make_` has to be initialised before `line_`, and `line_`
// before `name_`, which keeps the first line's name for all messages.
ReconnectingLine::ReconnectingLine(Make make, Comeback comeback, Clock clock)
    : make_(std::move(make)),
      comeback_(std::move(comeback)),
      clock_(std::move(clock)),
      line_(make_()),
      name_(line_->device()) {}

WaitItem ReconnectingLine::waitItem(short events) const {
  if (!away_ || done_) return line_->waitItem(events);
  WaitItem item;
  item.events = events;
  const int64_t left = nextTryMs_ - clock_();
  // Kept within 0 to 4000 ms: a try due at 10500 gives 120 when the clock says 10380, and 0 once
  // it is past.
  item.dueMs = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left, kNetworkMostMs)));
  return item;
}

Status ReconnectingLine::readSome(unsigned char *into, size_t max, size_t &got) {
  got = 0;
  if (away_ && !done_) {
    const int64_t now = clock_();
    if (now < nextTryMs_) return Status();
    tryAgain(now);
    if (away_) return Status();
  }
  const Status read = line_->readSome(into, max, got);
  if (read.ok() || done_) return read;
  goAway(read);
  return Status();
}

Status ReconnectingLine::writeSome(const unsigned char *bytes, size_t length, size_t &taken) {
  taken = 0;
  if (!away_ || done_) {
    const Status written = line_->writeSome(bytes, length, taken);
    if (written.ok() || done_) return written;
    goAway(written);
  }
  // Written into the gap: never kept for the line that comes back.
  taken = length;
  dropped(length);
  sayStill(clock_());
  return Status();
}

void ReconnectingLine::discardUnread() {
  if (!away_) line_->discardUnread();
}

int ReconnectingLine::unread() const { return away_ ? 0 : line_->unread(); }

void ReconnectingLine::waitUntilRead(Waitable stop) const {
  if (!away_) line_->waitUntilRead(stop);
}

void ReconnectingLine::hangUp() {
  done_ = true;
  line_->hangUp();
}

void ReconnectingLine::goAway(const Status &why) {
  ++gone_;
  // Has to be counted before the discard and the hang-up below empty the line. It is assigned, not
  // added, so each absence has its own count.
  away_ = true;
  // What it had not sent yet was for a far end that is gone.
  dropped_ = static_cast<uint64_t>(std::max(0, line_->unread()));
  droppedSaid_ = 0;
  line_->discardUnread();
  line_->hangUp();
  const int64_t now = clock_();
  // A line on the network that goes again soon after it came back (a
  // server that takes the connection and ends it) is not tried again at
  // once: its back-off goes on from where it was.
  const bool soonAgain = comeback_.onNetwork && back_ > 0 && now - backMs_ < kNetworkMostMs;
  // For a network line last tried after 1000 ms that came back at 20000: gone again at 21500 it
  // waits 2000 ms, but gone at 25000 it starts over at 500.
  retryMs_ = !comeback_.onNetwork ? kSerialRetryMs
             : soonAgain          ? std::min(2 * retryMs_, kNetworkMostMs)
                                  : kNetworkFirstMs;
  nextTryMs_ = now + retryMs_;
  why_ = whySaid_ = why.why();
  saidMs_ = now;
  // "the line D hung up" names the line the message names already.
  const std::string named = "the line " + name_ + " ";
  std::string said = why_;
  if (said.compare(0, named.size(), named) == 0) said = "it " + said.substr(named.size());
  say(comeback_.what + " " + name_ + " went away (" + said + "); waiting for it to come back");
}

void ReconnectingLine::tryAgain(int64_t now) {
  std::unique_ptr<ServedLine> fresh = make_();
  const Status opened = fresh->open();
  if (!opened) {
    why_ = opened.why();
    if (comeback_.onNetwork) retryMs_ = std::min(2 * retryMs_, kNetworkMostMs);
    // Counted from before the open, so a slow failed open uses up part of the wait.
    nextTryMs_ = now + retryMs_;
    sayStill(now);
    return;
  }
  // Replaced only once the new line is open; until then `line_` is the old, hung-up one, so the
  // methods that pass calls on still have an object to call.
  line_ = std::move(fresh);
  away_ = false;
  ++back_;
  backMs_ = now;
  say(comeback_.what + " " + name_ + " is back" +
      (dropped_ > 0 ? "; " + droppedText() + " while it was away" : ""));
  for (const std::string &note : line_->takeNotes()) {
    if (trace_) trace_(note);
  }
}

void ReconnectingLine::dropped(size_t count) { dropped_ += count; }

std::string ReconnectingLine::droppedText() const {
  return std::to_string(dropped_) + (dropped_ == 1 ? " byte " : " bytes ") + comeback_.whose +
         " dropped";
}

void ReconnectingLine::sayStill(int64_t now) {
  // Silent unless 5 s have passed and the count or the reason changed. goAway() sets `saidMs_`, so
  // the write that found the line gone adds no second message.
  if (now - saidMs_ < kSayEveryMs || (dropped_ == droppedSaid_ && why_ == whySaid_)) return;
  saidMs_ = now;
  droppedSaid_ = dropped_;
  whySaid_ = why_;
  say(comeback_.what + " " + name_ + " is still away (" + why_ + ")" +
      (dropped_ > 0 ? "; " + droppedText() + " so far" : ""));
}

void ReconnectingLine::say(const std::string &text) {
  if (comeback_.say) comeback_.say(text);
  if (trace_) trace_(text);
}

bool canComeBack(const LineName &lineName) {
#if defined(_WIN32)
  (void)lineName;
  return true;
#else
  return lineName.onNetwork() || lineName.name.compare(0, 9, "/dev/pts/") != 0;
#endif
}

std::unique_ptr<ReconnectingLine> reconnectingLine(const LineName &lineName, Comeback comeback) {
  comeback.onNetwork = lineName.onNetwork();
  // The name is captured by copy because the factory runs again at later tries, when the caller's
  // reference may be gone.
  return std::unique_ptr<ReconnectingLine>(
      new ReconnectingLine([lineName] { return servedLine(lineName); }, std::move(comeback)));
}

}  // namespace pinpad

namespace pinpad {

std::unique_ptr<ServedLine> servedLineOf(const LineName &lineName, bool comeback, Comeback settings,
                                         ReconnectingLine *&comesBack) {
  comesBack = nullptr;
  if (!comeback || !canComeBack(lineName)) return servedLine(lineName);
  std::unique_ptr<ReconnectingLine> line = reconnectingLine(lineName, std::move(settings));
  // Not owned by the caller: it points into the returned line and is valid only as long as that
  // lives.
  comesBack = line.get();
  return line;
}

}  // namespace pinpad
