// SPDX-License-Identifier: MIT
#include "pad_core.h"

#include <errno.h>
#include <string.h>

#include <utility>

#include "clock.h"
#include "keyboard.h"
#include "scenario.h"
#include "trace.h"

namespace pinpad {
// Carries bytes between a served line and its caller, and keeps the state of the session that a
// panel is shown. A caller waits first and passes what woke it to fromHost, which reads only if
// the line was among it; toHost needs no wait and may take fewer bytes than offered. Both copy the
// bytes that really passed to the panel. The session fields change only through begin, end and
// setStars, and reach the panel when report is next called.
Status readFrom(ServedLine &line, unsigned char *into, size_t max, size_t &got) {
  got = 0;
  return line.readSome(into, max, got);
}

Status writeTo(ServedLine &line, const unsigned char *bytes, size_t length, size_t &took) {
  took = 0;
  return line.writeSome(bytes, length, took);
}

Status keyTyped(Keyboard &keyboard, int &key) {
  key = keyboard.readKey();
  // Only -2 becomes a failure. Other negative values reach the caller in `key`, so callers test
  // for key >= 0 before using it.
  if (key == -2) return Status::failed("the keyboard is gone");
  return Status();
}

Status PadCore::open() {
  const Status opened = line_->open();
  // Whatever kind of failure the line gave, such as HungUp, leaves here as Failed with the same
  // reason.
  return opened ? opened : Status::failed(opened.why());
}

void PadCore::trace(const std::string &text) {
  if (trace_ != nullptr) trace_->line(text);
}

Status PadCore::wait(const Wanted &wanted, int timeoutMs, const char *what, Woken &woken) {
  woken = Woken();
  // The order matters: the results below are read back by index. A source that is not wanted keeps
  // its place as kNothing.
  WaitItem items[5] = {
      line_->waitItem(wanted.lineEvents),
      {wanted.stop, kReadable},
      {wanted.keyboard, kReadable},
      {wanted.hosts ? line_->watchFd() : kNothing, kReadable},
      {wanted.panel && panel_ != nullptr ? panel_->keysFd() : kNothing, kReadable}};
  woken.ready = waitAny(items, 5, timeoutMs);
  if (woken.ready < 0) {
    if (errno != EINTR) {
      return Status::failed(std::string("cannot wait for ") + what + ": " + strerror(errno));
    }
    // A signal is no failure. `ready` is 0 as after a timeout, so `interrupted` is what tells the
    // two apart.
    woken.ready = 0;
    woken.interrupted = true;
    return Status();
  }
  woken.line = items[0].ready;
  woken.stopped = items[1].ready != 0;
  // A keyboard that is gone counts as ready too, so that the caller's next read finds it out.
  woken.keyboard = (items[2].ready & (kReadable | kGone)) != 0;
  woken.hosts = (items[3].ready & kReadable) != 0;
  woken.panel = (items[4].ready & kReadable) != 0;
  return Status();
}

Status PadCore::fromHost(const Woken &woken, unsigned char *into, size_t max, size_t &got,
                         bool &idle) {
  got = 0;
  idle = false;
  if (!(woken.line & (kReadable | kGone))) return Status();
  const Status read = readFrom(*line_, into, max, got);
  if (!read) return read;
  if (got > 0 && panel_ != nullptr) panel_->passed(true, into, got);
  idle = got == 0 && !(woken.line & kReadable);
  return Status();
}

Status PadCore::toHost(const unsigned char *bytes, size_t length, size_t &took) {
  const Status written = writeTo(*line_, bytes, length, took);
  // The panel gets the `took` bytes, not `length`: the rest will be offered again and would be
  // shown twice.
  if (written && took > 0 && panel_ != nullptr) panel_->passed(false, bytes, took);
  return written;
}

void PadCore::begin(PadSession session, protocol::Command command) {
  session_ = session;
  sessionCommand_ = scenario::commandWord(command);
  entryEndsAtMs_ = session == PadSession::Entry ? nowMs() + protocol::kEntrySeconds * 1000 : 0;
  stars_ = 0;
}

bool PadCore::end() {
  const bool open = session_ != PadSession::None;
  // Ending twice counts one exchange, since the second call finds no session open.
  if (open) ++exchanges_;
  session_ = PadSession::None;
  sessionCommand_ = nullptr;
  entryEndsAtMs_ = 0;
  stars_ = 0;
  return open;
}

void PadCore::report(long step, long line) {
  if (panel_ == nullptr) return;
  PadStatus now;
  now.session = session_;
  now.command = sessionCommand_;
  now.stars = stars_;  // 0 once a session ends
  now.entryEndsAtMs = entryEndsAtMs_;
  now.hosts = line_->seesHosts() ? line_->hostsOpen() : -1;
  now.exchanges = exchanges_;
  now.step = step;
  now.line = line;
  shown_.show(panel_, now);
}

}  // namespace pinpad
