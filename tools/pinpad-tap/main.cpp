// SPDX-License-Identifier: MIT
// pinpad-tap: between any host and a real pad. It opens the pad's serial
// line, offers the host a pseudo-terminal in its place and forwards every
// byte both ways as it comes, tracing what passes with keys masked and
// recording it as a scenario that pinpad-sim --play can play again.
#include <errno.h>
#include <signal.h>
#include <string.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "args.h"
#include "baud_option.h"
#include "cli.h"
#include "clock.h"
#include "key_text.h"
#include "program.h"
#include "protocol.h"
#include "served_line.h"
#if defined(_WIN32)
#include "restore_windows.h"
#else
#include "link.h"
#include "restore_posix.h"
#endif
#include "recorder.h"
#include "spool.h"
#include "trace.h"

namespace {

using pinpad::Option;
using pinpad::Status;

struct Options {
  std::string port, hostPort, link, record;
  pinpad::LineSpec padLine, hostLine;  // what --port and --host-port name
  long baud = 0;  // the table's default when not given
  bool baudGiven = false;
  bool trace = false;
};

// What the help says on this platform.
#if defined(_WIN32)
const char *const kPadLine = "COMn", *const kHostLine = "COMn";
const char *const kPadLineHelp = "the pad's COM port, e.g. COM3, taken for exclusive use";
const char *const kHostLineHelp =
    "the host's COM port (wired to the host, or one end of a virtual pair such as com0com's), "
    "taken for exclusive use at the same speed";
const char *const kSynopsis =
    "usage: pinpad-tap --port COMn --host-port COMn [--baud N] [--trace]\n"
    "                  [--record FILE]\n"
    "\n"
    "Opens the COM port of a real pad and the COM port the host is wired to, and\n"
    "forwards every byte both ways as it comes.\n"
    "\n";
const char *const kExitStatus =
    "It runs until Ctrl-C or Ctrl-Break ends it, after putting both ports back.\n"
    "Exit status: 1 when a port or the recording cannot be taken, or a port failed;\n"
    "2 for a usage error; STATUS_CONTROL_C_EXIT when ended by Ctrl-C.\n";
#else
const char *const kPadLine = "DEVICE", *const kHostLine = "DEVICE2";
const char *const kPadLineHelp =
    "the pad's serial line, e.g. /dev/ttyUSB0, taken for exclusive use, or a device server's: "
    "rfc2217://HOST:PORT or tcp://HOST:PORT";
const char *const kHostLineHelp =
    "the host's serial line (wired to the host, or one end of a virtual pair), taken for "
    "exclusive use at the same speed, in place of a pseudo-terminal";
const char *const kSynopsis =
    "usage: pinpad-tap --port DEVICE [--baud N] [--link PATH] [--trace] [--record FILE]\n"
    "       pinpad-tap --port DEVICE --host-port DEVICE2 [--baud N] [--trace]\n"
    "                  [--record FILE]\n"
    "\n"
    "Opens the serial line of a real pad and offers a host a pseudo-terminal in its\n"
    "place, whose device (e.g. /dev/pts/7) is the first line of output, or takes the\n"
    "host's own serial line (then named there); every byte is forwarded both ways\n"
    "as it comes, for one host after another.\n"
    "\n";
const char *const kExitStatus =
    "It runs until a signal ends it, after putting the pad's line back and removing\n"
    "the link. Exit status: 1 when a line, the link or the recording cannot be made,\n"
    "or a line hung up; 2 for a usage error; 128+n when ended by signal n.\n";
#endif

const pinpad::OptionTable<Options> &options() {
  static const pinpad::OptionTable<Options> table({
    Option::text("--port", kPadLine, kPadLineHelp).to(&Options::port),
        pinpad::baudOption("its speed").to(&Options::baud).given(&Options::baudGiven),
        Option::text("--host-port", kHostLine, kHostLineHelp).to(&Options::hostPort),
#if !defined(_WIN32)
        Option::text("--link", "PATH",
                     "also make PATH a symbolic link to the pseudo-terminal, removed on exit")
            .to(&Options::link),
#endif
        Option::flag("--trace",
                     "what passes, on standard error: the host's commands by name, the pad's "
                     "bursts with keys as *")
            .to(&Options::trace),
        Option::text("--record", "FILE",
                     "write what passes as a scenario (pinpad-scenario(5)), "
                     "keys as placeholders, for pinpad-sim to play; "
                     "an existing FILE is replaced once the line is open")
            .to(&Options::record),
  });
  return table;
}

const pinpad::Cli &cli() {
  static const pinpad::Cli instance("pinpad-tap", options().usage(kSynopsis, 17, kExitStatus));
  return instance;
}

// The options together.
Status check(Options &o) {
#if defined(_WIN32)
  if (o.hostPort.empty()) {
    return Status::refused("give --host-port, the COM port the host is wired to");
  }
#endif
  if (o.port.empty()) return Status::refused("give --port, the pad's serial line");
  if (!o.hostPort.empty() && !o.link.empty()) {
    return Status::refused(
        "--link is for the pseudo-terminal: with --host-port the host opens "
        "its own line");
  }
  if (o.hostPort == o.port) {
    return Status::refused("--host-port is the host's line, not the pad's");
  }
  pinpad::LineRules rules = pinpad::servedLineRules(o.baud, o.baudGiven);
  const Status padNamed = pinpad::parseLine(o.port, rules, o.padLine);
  if (!padNamed) return padNamed;
  rules.noNetwork = "--host-port is a serial line; the network is for the pad's side (--port)";
  return pinpad::parseLine(o.hostPort, rules, o.hostLine);
}

// Bytes on their way to one side, in the order they came; bounded, so that
// a side that does not read holds back the other, as a wire does. Its one
// buffer is never let go of while it may hold keys, and is wiped as it
// empties.
class Queue {
 public:
  static constexpr size_t kMost = 64 * 1024;
  Queue() { bytes_.reserve(kMost); }
  ~Queue() { clear(); }
  size_t room() const { return kMost - size(); }
  size_t size() const { return bytes_.size() - head_; }
  bool empty() const { return size() == 0; }
  const unsigned char *data() const { return bytes_.data() + head_; }
  // At most room() bytes.
  void add(const unsigned char *bytes, size_t length) {
    if (head_ > 0) {
      const size_t waiting = size();
      std::memmove(bytes_.data(), bytes_.data() + head_, waiting);
      pinpad::wipeBytes(bytes_.data() + waiting, head_);
      bytes_.resize(waiting);
      head_ = 0;
    }
    bytes_.insert(bytes_.end(), bytes, bytes + std::min(length, kMost - bytes_.size()));
  }
  void taken(size_t length) {
    head_ += length;
    if (head_ == bytes_.size()) clear();
  }
  void clear() {
    pinpad::wipeBytes(bytes_.data(), bytes_.size());
    bytes_.clear();
    head_ = 0;
  }

 private:
  std::vector<unsigned char> bytes_;
  size_t head_ = 0;
};

// How long the pad's line may take nothing before what waits for it is
// given up, and said.
constexpr int64_t kStuckMs = 5000;
// A host side that says nothing of room is tried again this often.
constexpr int kRetryMs = 20;
// Names of a burst shown in one trace line; the rest is counted.
constexpr size_t kTracedBytes = 64;

class Tap {
 public:
  Tap(const Options &o, pinpad::ServedLine &pad, pinpad::ServedLine &host, pinpad::Trace *trace,
      pinpad::scenario::Recorder &recorder)
      : o_(o), pad_(pad), host_(host), trace_(trace), recorder_(recorder) {}

  // Forwards until the pad's line hangs up or fails (returns the message),
  // or `stop` is ready (returns "").
  std::string run(pinpad::Waitable stop) {
    using pinpad::kReadable;
    using pinpad::kWritable;
    for (;;) {
      // Neither side waits on the other: each is read while there is room
      // for what it sends, and written while something waits for it.
      pinpad::WaitItem items[4] = {
          {host_.watchFd(), kReadable},
          host_.waitItem(static_cast<short>((toPad_.room() > 0 ? kReadable : 0) |
                                            (!toHost_.empty() ? kWritable : 0))),
          pad_.waitItem(static_cast<short>((toHost_.room() > 0 ? kReadable : 0) |
                                           (!toPad_.empty() ? kWritable : 0))),
          {stop, kReadable}};
      const int timeout = !toHost_.empty() || !toPad_.empty() ? kRetryMs : -1;
      if (pinpad::waitAny(items, 4, timeout) < 0) {
        if (errno == EINTR) continue;
        return std::string("cannot wait for the lines: ") + strerror(errno);
      }
      if (items[3].ready != 0) return "";
      if ((items[0].ready & kReadable) || (items[1].ready & (kReadable | pinpad::kGone))) {
        fromHost();
      }
      if (!failure_.empty()) return failure_;
      if (!toPad_.empty()) {
        const std::string failed = toThePad();
        if (!failed.empty()) return failed;
      }
      if (items[2].ready & (kReadable | pinpad::kGone)) {
        const std::string failed = fromPad();
        if (!failed.empty()) return failed;
      }
      if (!toHost_.empty()) toTheHost();
    }
  }

 private:
  void trace(const std::string &text) {
    if (trace_ != nullptr) trace_->line(text);
  }

  // Opens are traced as they come; closes wait until what was read before
  // them is traced, so that a host's last command comes before its close.
  void takeHostEvents() {
    host_.eachHostChange([this](bool opened) {
      if (opened) {
        trace("a host opened the line");
      } else {
        closes_.push_back(host_.hostsOpen());
      }
    });
  }

  void sayCloses() {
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
  // neither is a reason for the pad to wait. A failure of the pad's line is
  // kept for run().
  void fromHost() {
    takeHostEvents();
    while (toPad_.room() > 0 && failure_.empty()) {
      unsigned char bytes[4096];
      const int64_t at = pinpad::nowMs();
      size_t length = 0;
      const pinpad::Status read =
          host_.readSome(bytes, std::min(sizeof bytes, toPad_.room()), length);
      if (!read) failure_ = read.why();
      if (length == 0) break;
      // A host opens the line before it writes: whoever wrote these has
      // been told of by now, and nobody who opens after they go out is.
      takeHostEvents();
      toPad_.add(bytes, length);
      failure_ = toThePad();
      recorder_.fromHost(at, bytes, length);
      traceHost(bytes, length);
      pinpad::wipeBytes(bytes, length);
    }
    sayCloses();
  }

  // Each command by its name; other bytes, which may be keys echoed back by
  // a host's line, only counted.
  void traceHost(const unsigned char *bytes, size_t length) {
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
        [&](const pinpad::protocol::CommandBytes &command) {
          sayStray();
          trace("host " + pinpad::byteNames(command.bytes, command.length) + "  " + command.name);
        },
        [&](size_t count) { stray += count; });
    sayStray();
  }

  std::string toThePad() {
    const int64_t now = pinpad::nowMs();
    size_t n = 0;
    const pinpad::Status wrote = pad_.writeSome(toPad_.data(), toPad_.size(), n);
    if (!wrote) return wrote.isHangUp() ? hungUp() : wrote.why();
    if (n > 0) {
      toPad_.taken(n);
      padTookMs_ = now;
      return "";
    }
    if (padTookMs_ < 0) padTookMs_ = now;
    if (now - padTookMs_ >= kStuckMs) {
      std::fprintf(stderr, "pinpad-tap: %s has taken nothing for %lld s: %zu bytes of the host "
                   "dropped\n", o_.port.c_str(), static_cast<long long>(kStuckMs / 1000),
                   toPad_.size());
      toPad_.clear();
      padTookMs_ = -1;
    }
    return "";
  }

  std::string hungUp() {
    const std::string why = "the line " + o_.port + " hung up";
    if (hungUp_) return why;  // once, however it was found
    hungUp_ = true;
    recorder_.hungUp(pinpad::nowMs());
    // What the pad sent before it hung up still reaches the host that
    // reads it.
    const int64_t giveUp = pinpad::nowMs() + 1000;
    while (!toHost_.empty() && pinpad::nowMs() < giveUp) {
      toTheHost();
      pinpad::WaitItem room = host_.waitItem(pinpad::kWritable);
      if (!toHost_.empty()) pinpad::waitAny(&room, 1, kRetryMs);
    }
    host_.waitUntilRead(pinpad::kNothing);
    return why;
  }

  std::string fromPad() {
    const bool hostReads = !host_.seesHosts() || host_.hostsOpen() > 0;
    unsigned char bytes[4096];
    const int64_t at = pinpad::nowMs();
    size_t length = 0;
    const pinpad::Status read =
        pad_.readSome(bytes, std::min(sizeof bytes, toHost_.room()), length);
    if (!read) return read.isHangUp() ? hungUp() : read.why();
    if (length == 0) return "";
    // Passed on before it is recorded and traced: neither is a reason for
    // the host to wait. The ending signals are held until the loop comes
    // round, so the recording still holds all the host got.
    if (hostReads) {
      toHost_.add(bytes, length);
      toTheHost();
    }
    recorder_.fromPad(at, bytes, length);
    std::string names = pinpad::byteNames(bytes, std::min(length, kTracedBytes));
    if (length > kTracedBytes) names += " ... (" + std::to_string(length) + " bytes)";
    trace("pad  " + names);
    // No host has the line open: what the pad sends waits nowhere, as on a
    // line no one has open.
    if (!hostReads) trace("no host has the line open: " + std::to_string(length) + " bytes dropped");
    pinpad::wipeBytes(bytes, length);
    return "";
  }

  void toTheHost() {
    size_t n = 0;
    const pinpad::Status wrote = host_.writeSome(toHost_.data(), toHost_.size(), n);
    if (n > 0) toHost_.taken(n);
    if (!wrote && failure_.empty()) failure_ = wrote.why();
  }

  const Options &o_;
  pinpad::ServedLine &pad_;
  pinpad::ServedLine &host_;
  pinpad::Trace *trace_;
  pinpad::scenario::Recorder &recorder_;
  Queue toHost_, toPad_;
  pinpad::protocol::CommandSplitter hostBytes_;
  std::string failure_;               // of a line, met where it cannot be returned
  std::vector<int> closes_;           // hosts left open after each close, not yet said
  bool hungUp_ = false;
  int64_t padTookMs_ = -1;
};

void sayRecordingFailed(const std::string &why) {
  std::fprintf(stderr, "pinpad-tap: %s; the recording stops here, forwarding goes on\n",
               why.c_str());
  std::fflush(stderr);
}

int run(const Options &o) {
  std::string error;
  pinpad::scenario::Recorder recorder;
  const Status claimed = o.record.empty() ? Status() : recorder.claim(o.record);
  if (!claimed) return cli().end(Status::failed(claimed.why()));

  std::unique_ptr<pinpad::ServedLine> pad = pinpad::servedLine(o.padLine);
  const Status padOpen = pad->open();
  if (!padOpen) return cli().end(Status::failed(padOpen.why()));

#if defined(_WIN32)
  std::unique_ptr<pinpad::ServedLine> host = pinpad::servedLine(o.hostLine);
#else
  std::unique_ptr<pinpad::ServedLine> host =
      o.hostPort.empty() ? pinpad::pseudoTerminal() : pinpad::servedLine(o.hostLine);
#endif
  const Status hostOpen = host->open();
  if (!hostOpen) return cli().end(Status::failed(hostOpen.why()));
#if !defined(_WIN32)
  if (!o.link.empty()) {
    const Status made = pinpad::makeLink(o.link, host->device());
    if (!made) return cli().end(Status::failed(made.why()));
  }
#endif
  std::printf("%s\n", host->device().c_str());
  const Status written = cli().written();
  int status = cli().end(written);
  if (written) {
    // Neither the trace nor the recording holds up forwarding: each is
    // written on a thread of its own, and what it cannot keep up with is
    // dropped and said.
    pinpad::Spool traceSpool(
        [](const std::string &text) {
          if (std::fwrite(text.data(), 1, text.size(), stderr) == text.size() &&
              std::fflush(stderr) == 0) {
            return pinpad::Status();
          }
          return pinpad::Status::failed(strerror(errno));
        },
        nullptr, 1 << 20);
    pinpad::Trace trace(&traceSpool);
    pinpad::Spool recordSpool(
        [&recorder](const std::string &text) { return recorder.writeNow(text); },
        sayRecordingFailed, 1 << 20);
    recorder.begin("pinpad-tap", &recordSpool, sayRecordingFailed);
    if (o.trace) trace.line("tap on " + host->device() + " for " + o.port);
    for (const std::string &note : pad->takeNotes()) {
      if (o.trace) trace.line(note);
    }
    Tap tap(o, *pad, *host, o.trace ? &trace : nullptr, recorder);
    // SIGINT, SIGTERM and SIGHUP end the tap in order, so that the trace and
    // the recording are written out to their last line first; a second one
    // ends it at once.
    pinpad::restore::holdEndingSignals(true);
    const std::string why = tap.run(pinpad::restore::whenStopped());
    if (pinpad::restore::heldSignal() == 0) status = cli().end(Status::failed(why));
    // A recording that failed while the tap ran was said then, and is said
    // again here: a user who looks only at the end sees it too.
    const Status recorded = recorder.close();
    if (!recorded) {
      cli().end(Status::failed(recorded.why() + "; the recording " + o.record +
                               " ends where that happened"));
    }
    traceSpool.finish(1000);
  }
  host->hangUp();
  pad->hangUp();
#if !defined(_WIN32)
  if (!o.link.empty()) pinpad::removeLink(o.link, host->device());
#endif
  const Status recorded = recorder.close();
  if (!recorded) cli().end(Status::failed(recorded.why()));
  if (const int signal = pinpad::restore::heldSignal()) pinpad::restore::endBySignal(signal);
  return status;
}

int tapMain(int argc, char **argv) {
  // Every signal that ends a program ends this one, after both lines are
  // put back and the link is removed; the recording is whole up to there.
  pinpad::startTool(pinpad::Interrupt::Ends);
  // A reader of the trace or the recording that went away, or a file that
  // may grow no further, is said, not a way to end the tap.
#if !defined(_WIN32)
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
#endif
  return pinpad::runTool(argc, argv, cli(), options(), check, run);
}

}  // namespace

PINPAD_TOOL_MAIN(tapMain)
