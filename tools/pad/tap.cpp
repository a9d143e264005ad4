// SPDX-License-Identifier: MIT
#include "tap.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cli.h"
#include "clock.h"
#include "key_text.h"
#include "pad_core.h"
#include "reconnecting_line.h"
#if defined(_WIN32)
#include "restore_windows.h"
#else
#include "link.h"
#include "restore_posix.h"
#endif
#include "recorder.h"
#include "spool.h"
#include "trace.h"

namespace pinpad {
namespace {

// A host side that says nothing of room is tried again this often.
constexpr int kRetryMs = 20;
// Names of a burst shown in one trace line; the rest is counted.
constexpr size_t kTracedBytes = 64;

void sayRecordingFailed(const std::string &why) {
  std::fprintf(stderr, "pinpad-tap: %s; the recording stops here, forwarding goes on\n",
               why.c_str());
  std::fflush(stderr);
}

}  // namespace

void TapQueue::add(const unsigned char *bytes, size_t length) {
  if (head_ > 0) {
    const size_t waiting = size();
    std::memmove(bytes_.data(), bytes_.data() + head_, waiting);
    wipeBytes(bytes_.data() + waiting, head_);
    bytes_.resize(waiting);
    head_ = 0;
  }
  bytes_.insert(bytes_.end(), bytes, bytes + std::min(length, kMost - bytes_.size()));
}

void TapQueue::taken(size_t length) {
  head_ += length;
  if (head_ == bytes_.size()) clear();
}

void TapQueue::clear() {
  wipeBytes(bytes_.data(), bytes_.size());
  bytes_.clear();
  head_ = 0;
}

Status Tap::run(Waitable stop) {
  for (;;) {
    // Neither side waits on the other: each is read while there is room
    // for what it sends, and written while something waits for it.
    WaitItem items[4] = {{host_.watchFd(), kReadable},
                         host_.waitItem(static_cast<short>((toPad_.room() > 0 ? kReadable : 0) |
                                                           (!toHost_.empty() ? kWritable : 0))),
                         pad_.waitItem(static_cast<short>((toHost_.room() > 0 ? kReadable : 0) |
                                                          (!toPad_.empty() ? kWritable : 0))),
                         {stop, kReadable}};
    const int timeout = !toHost_.empty() || !toPad_.empty() ? kRetryMs : -1;
    if (waitAny(items, 4, timeout) < 0) {
      if (errno == EINTR) continue;
      return Status::failed(std::string("cannot wait for the lines: ") + strerror(errno));
    }
    if (items[3].ready != 0) return Status();
    if ((items[0].ready & kReadable) || (items[1].ready & (kReadable | kGone))) {
      const Status forwarded = fromHost();
      if (!forwarded) return forwarded;
    }
    if (!toPad_.empty()) {
      const Status forwarded = toThePad();
      if (!forwarded) return forwarded;
    }
    if (items[2].ready & (kReadable | kGone)) {
      const Status forwarded = fromPad();
      if (!forwarded) return forwarded;
    }
    if (!toHost_.empty()) {
      const Status forwarded = toTheHost();
      if (!forwarded) return forwarded;
    }
  }
}

void Tap::trace(const std::string &text) {
  if (trace_ != nullptr) trace_->line(text);
}

// Opens are traced as they come; closes wait until what was read before
// them is traced, so that a host's last command comes before its close.
void Tap::takeHostEvents() {
  host_.eachHostChange([this](bool opened) {
    if (opened) {
      trace("a host opened the line");
    } else {
      closes_.push_back(host_.hostsOpen());
    }
  });
}

void Tap::sayCloses() {
  for (const int left : closes_) {
    if (left > 0) {
      trace("a host closed the line; " + std::to_string(left) + " still " +
            (left == 1 ? "has" : "have") + " it open");
      continue;
    }
    trace("the host closed the line");
    // What the pad sent that the host did not read is no one's: the next
    // host must not take it for its own reply.
    const size_t dropped = toHost_.size() + static_cast<size_t>(host_.unread());
    host_.discardUnread();
    toHost_.clear();
    if (dropped > 0) {
      trace("no host has the line open: " + std::to_string(dropped) + " bytes dropped");
    }
  }
  closes_.clear();
}

// What hosts sent, with their opens and closes in the order they came.
// Each piece is passed on to the pad before it is recorded and traced:
// neither is a reason for the pad to wait. A failure of either line ends
// the reading; what was read is recorded and traced first.
Status Tap::fromHost() {
  takeHostEvents();
  Status failure;
  while (toPad_.room() > 0 && droppedFromHost_ < TapQueue::kMost && failure) {
    unsigned char bytes[4096];
    const int64_t at = nowMs();
    size_t length = 0;
    failure = readFrom(host_, bytes, std::min(sizeof bytes, toPad_.room()), length);
    if (length == 0) break;
    // A host opens the line before it writes: whoever wrote these has
    // been told of by now, and nobody who opens after they go out is.
    takeHostEvents();
    if (dropping_) {
      droppedFromHost_ += length;
    } else {
      toPad_.add(bytes, length);
      failure = toThePad();
    }
    recorder_.fromHost(at, bytes, length);
    traceHost(bytes, length);
    wipeBytes(bytes, length);
  }
  sayCloses();
  return failure;
}

// Each command by its name; other bytes, which may be keys echoed back by
// a host's line, only counted.
void Tap::traceHost(const unsigned char *bytes, size_t length) {
  size_t stray = 0;
  const auto sayStray = [&] {
    if (stray > 0) {
      trace("host " + std::to_string(stray) + (stray == 1 ? " byte" : " bytes") +
            ", not a command");
    }
    stray = 0;
  };
  hostBytes_.feed(
      bytes, length,
      [&](const protocol::CommandBytes &command) {
        sayStray();
        trace("host " + byteNames(command.bytes, command.length) + "  " + command.name);
      },
      [&](size_t count) { stray += count; });
  sayStray();
}

Status Tap::toThePad() {
  const int64_t now = nowMs();
  size_t took = 0;
  const Status written = writeTo(pad_, toPad_.data(), toPad_.size(), took);
  if (written.isHangUp()) return hungUp(written);
  if (!written) return written;
  if (took > 0) {
    toPad_.taken(took);
    padTookMs_ = now;
    return Status();
  }
  if (padTookMs_ < 0) padTookMs_ = now;
  if (now - padTookMs_ >= kStuckMs) {
    std::fprintf(stderr,
                 "pinpad-tap: %s has taken nothing for %lld s: %zu bytes of the host "
                 "dropped\n",
                 pad_.device().c_str(), static_cast<long long>(kStuckMs / 1000), toPad_.size());
    toPad_.clear();
    padTookMs_ = -1;
  }
  return Status();
}

Status Tap::hungUp(const Status &why) {
  if (hungUp_) return why;  // once, however it was found
  hungUp_ = true;
  recorder_.hungUp(nowMs());
  // What the pad sent before it hung up still reaches the host that
  // reads it.
  const int64_t giveUp = nowMs() + 1000;
  while (!toHost_.empty() && nowMs() < giveUp) {
    (void)toTheHost();  // the pad's hang-up is what is said
    WaitItem room = host_.waitItem(kWritable);
    if (!toHost_.empty()) waitAny(&room, 1, kRetryMs);
  }
  host_.waitUntilRead(kNothing);
  return why;
}

Status Tap::fromPad() {
  const bool hostReads = !host_.seesHosts() || host_.hostsOpen() > 0;
  unsigned char bytes[4096];
  const int64_t at = nowMs();
  size_t length = 0;
  const Status read = readFrom(pad_, bytes, std::min(sizeof bytes, toHost_.room()), length);
  if (read.isHangUp()) return hungUp(read);
  if (read && pad_.timesBack() != padBacks_) {
    const Status dropped = padCameBack();
    if (!dropped) return dropped;
  }
  if (!read || length == 0) return read;
  // Passed on before it is recorded and traced: neither is a reason for
  // the host to wait. The ending signals are held until the loop comes
  // round, so the recording still holds all the host got. A failure of
  // the host's line is said once these are.
  Status forwarded;
  if (hostReads) {
    toHost_.add(bytes, length);
    forwarded = toTheHost();
  }
  recorder_.fromPad(at, bytes, length);
  std::string names = byteNames(bytes, std::min(length, kTracedBytes));
  if (length > kTracedBytes) names += " ... (" + std::to_string(length) + " bytes)";
  trace("pad  " + names);
  // No host has the line open: what the pad sends waits nowhere, as on a
  // line no one has open.
  if (!hostReads) trace("no host has the line open: " + std::to_string(length) + " bytes dropped");
  wipeBytes(bytes, length);
  return forwarded;
}

// What the host sent while the pad's line was being opened again came
// before it was back: read now and dropped, as what came while it was away.
Status Tap::padCameBack() {
  padBacks_ = pad_.timesBack();
  dropping_ = true;
  droppedFromHost_ = 0;
  const Status read = fromHost();
  dropping_ = false;
  if (droppedFromHost_ > 0) {
    const std::string said = std::to_string(droppedFromHost_) +
                             " bytes from the host dropped: they came while " + pad_.device() +
                             " was being opened again";
    std::fprintf(stderr, "pinpad-tap: %s\n", said.c_str());
    std::fflush(stderr);
    trace(said);
  }
  droppedFromHost_ = 0;
  return read;
}

// A failure here is of the host's own line (a serial line).
Status Tap::toTheHost() {
  size_t took = 0;
  const Status written = writeTo(host_, toHost_.data(), toHost_.size(), took);
  if (took > 0) toHost_.taken(took);
  return written;
}

int runTap(const TapSettings &o, const Cli &cli) {
  scenario::Recorder recorder;
  const Status claimed = o.record.empty() ? Status() : recorder.claim(o.record);
  if (!claimed) return cli.end(Status::failed(claimed.why()));

  Comeback comeback;
  comeback.what = "the pad's line";
  comeback.whose = "from the host";
  comeback.say = [](const std::string &text) {
    std::fprintf(stderr, "pinpad-tap: %s\n", text.c_str());
    std::fflush(stderr);
  };
  ReconnectingLine *comesBack = nullptr;
  std::unique_ptr<ServedLine> pad =
      servedLineOf(o.padLine, o.reconnect, std::move(comeback), comesBack);
  const Status padOpen = pad->open();
  if (!padOpen) return cli.end(Status::failed(padOpen.why()));

#if defined(_WIN32)
  std::unique_ptr<ServedLine> host = servedLine(o.hostLine);
#else
  std::unique_ptr<ServedLine> host =
      o.hostPort.empty() ? pseudoTerminal() : servedLine(o.hostLine);
#endif
  const Status hostOpen = host->open();
  if (!hostOpen) return cli.end(Status::failed(hostOpen.why()));
#if !defined(_WIN32)
  if (!o.link.empty()) {
    const Status made = makeLink(o.link, host->device());
    if (!made) return cli.end(Status::failed(made.why()));
  }
#endif
  std::printf("%s\n", host->device().c_str());
  const Status written = cli.written();
  int status = cli.end(written);
  if (written) {
    // Neither the trace nor the recording holds up forwarding: each is
    // written on a thread of its own, and what it cannot keep up with is
    // dropped and said.
    Spool traceSpool(
        [](const std::string &text) {
          if (std::fwrite(text.data(), 1, text.size(), stderr) == text.size() &&
              std::fflush(stderr) == 0) {
            return Status();
          }
          return Status::failed(strerror(errno));
        },
        nullptr, 1 << 20);
    Trace trace(&traceSpool);
    trace.stampWith(o.traceTime);
    Spool recordSpool([&recorder](const std::string &text) { return recorder.writeNow(text); },
                      sayRecordingFailed, 1 << 20);
    recorder.begin("pinpad-tap", &recordSpool, sayRecordingFailed);
    if (o.trace) trace.line("tap on " + host->device() + " for " + o.port);
    for (const std::string &note : pad->takeNotes()) {
      if (o.trace) trace.line(note);
    }
    if (o.trace && comesBack != nullptr) {
      comesBack->traceTo([&trace](const std::string &text) { trace.line(text); });
    }
    Tap tap(*pad, *host, o.trace ? &trace : nullptr, recorder);
    // SIGINT, SIGTERM and SIGHUP end the tap in order, so that the trace and
    // the recording are written out to their last line first; a second one
    // ends it at once.
    restore::holdEndingSignals(true);
    const Status forwarded = tap.run(restore::whenStopped());
    if (comesBack != nullptr) comesBack->traceTo(nullptr);
    if (restore::heldSignal() == 0) status = cli.end(Status::failed(forwarded.why()));
    // A recording that failed while the tap ran was said then, and is said
    // again here: a user who looks only at the end sees it too.
    const Status recorded = recorder.close();
    if (!recorded) {
      cli.end(Status::failed(recorded.why() + "; the recording " + o.record +
                             " ends where that happened"));
    }
    traceSpool.finish(1000);
  }
  host->hangUp();
  pad->hangUp();
#if !defined(_WIN32)
  if (!o.link.empty()) removeLink(o.link, host->device());
#endif
  const Status recorded = recorder.close();
  if (!recorded) cli.end(Status::failed(recorded.why()));
  if (const int signal = restore::heldSignal()) restore::endBySignal(signal);
  return status;
}

}  // namespace pinpad
