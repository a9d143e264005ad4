// SPDX-License-Identifier: MIT
// pinpad-tap: between any host and a real pad. It opens the pad's serial
// line, offers the host a pseudo-terminal in its place and forwards every
// byte both ways as it comes, tracing what passes with keys masked and
// recording it as a scenario that pinpad-sim --play can play again.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "args.h"
#include "cli.h"
#include "clock.h"
#include "key_text.h"
#include "link.h"
#include "protocol.h"
#include "pty_line.h"
#include "restore_posix.h"
#include "scenario.h"
#include "serial_line.h"
#include "trace.h"

namespace {

const char kUsage[] =
    "usage: pinpad-tap --port DEVICE [--baud N] [--link PATH] [--trace] [--record FILE]\n"
    "\n"
    "Opens the serial line of a real pad and offers a host a pseudo-terminal in its\n"
    "place, whose device (e.g. /dev/pts/7) is the first line of output; every byte\n"
    "is forwarded both ways as it comes, for one host after another.\n"
    "\n"
    "  --port DEVICE  the pad's serial line, e.g. /dev/ttyUSB0, taken for exclusive use\n"
    "  --baud N       its speed: 1200, 2400, 4800, 9600 (the default), 19200, 38400,\n"
    "                 57600, 115200 or 230400\n"
    "  --link PATH    also make PATH a symbolic link to the device, removed on exit\n"
    "  --trace        what passes, a line per burst each way, on standard error;\n"
    "                 keys as *\n"
    "  --record FILE  write what passes as a scenario (pinpad-scenario(5)), keys as\n"
    "                 placeholders, for pinpad-sim to play\n"
    "  --help, --version\n"
    "\n"
    "It runs until a signal ends it, after putting both lines back and removing the\n"
    "link. Exit status: 1 when a line, the link or the recording cannot be made, or\n"
    "the pad's line hung up; 2 for a usage error; 128+n when ended by signal n.\n";

const pinpad::Cli &cli() {
  static const pinpad::Cli instance("pinpad-tap", kUsage);
  return instance;
}

struct Options {
  std::string port, link, record;
  long baud = 9600;
  bool trace = false;
};

bool parse(int argc, char **argv, Options &o, int &status) {
  const pinpad::Cli &c = cli();
  pinpad::Args args(argc, argv);
  while (args.next()) {
    const std::string a = args.arg();
    if (c.answered(a, status)) return false;
    bool good = true;
    if (a == "--port") {
      good = args.value(o.port);
    } else if (a == "--baud") {
      std::string why;
      if (!pinpad::baudValue(args, o.baud, why)) return status = c.usageError(why), false;
    } else if (a == "--link") {
      good = args.value(o.link);
    } else if (a == "--record") {
      good = args.value(o.record);
    } else if (a == "--trace") {
      good = o.trace = args.flag();
    } else {
      return status = c.usageError(args.unknown()), false;
    }
    if (!good) return status = c.usageError(args.error()), false;
  }
  if (o.port.empty()) return status = c.usageError("give --port, the pad's serial line"), false;
  return true;
}

class Tap {
 public:
  Tap(const Options &o, pinpad::Line &line, pinpad::PtyLine &pty, pinpad::Trace *trace,
      pinpad::scenario::Recorder &recorder)
      : o_(o), line_(line), pty_(pty), trace_(trace), recorder_(recorder) {}

  // Forwards until the pad's line fails; returns the message.
  std::string run() {
    for (;;) {
      struct pollfd fds[3] = {
          {line_.waitFd(), POLLIN, 0}, {pty_.master(), POLLIN, 0}, {pty_.watchFd(), POLLIN, 0}};
      if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return std::string("cannot wait for the lines: ") + strerror(errno);
      }
      // What a host wrote before it closed the line comes first.
      if (fds[1].revents & POLLIN) {
        const std::string failed = fromHost();
        if (!failed.empty()) return failed;
      }
      if (fds[2].revents & POLLIN) hostsChanged();
      if (fds[0].revents != 0) {
        const std::string failed = fromPad();
        if (!failed.empty()) return failed;
      }
    }
  }

 private:
  void trace(const std::string &text) {
    if (trace_ != nullptr) trace_->line(text);
  }

  void hostsChanged() {
    const int before = pty_.hostsOpen();
    const int now = pty_.hostsChanged();
    if (now > before) trace("a host opened the line");
    if (now < before) trace("the host closed the line");
  }

  std::string fromHost() {
    unsigned char bytes[256];
    const ssize_t n = read(pty_.master(), bytes, sizeof bytes);
    if (n <= 0) return "";
    recorder_.fromHost(pinpad::nowMs(), bytes, static_cast<size_t>(n));
    const PortOps &ops = line_.ops();
    if (ops.write(line_.port(), bytes, static_cast<int32_t>(n)) != n) {
      return "cannot write to " + o_.port + (line_.hungUp() ? ": the line hung up" : "");
    }
    const char *name = pinpad::commandName(bytes, static_cast<size_t>(n));
    trace("host " + pinpad::byteNames(bytes, static_cast<size_t>(n)) +
          (name != nullptr ? std::string("  ") + name : ""));
    return "";
  }

  std::string fromPad() {
    const PortOps &ops = line_.ops();
    pinpad::SecretText burst;
    const int64_t at = pinpad::nowMs();
    unsigned char byte = 0;
    while (ops.read(line_.port(), &byte, 1, 0) == 1) burst.append(static_cast<char>(byte));
    if (line_.hungUp()) {
      recorder_.hungUp(at);
      return "the line " + o_.port + " hung up";
    }
    if (burst.empty()) return "";
    const auto *bytes = reinterpret_cast<const unsigned char *>(burst.view().data());
    // Recorded before the host gets it: a recording holds all the host saw,
    // however soon after it the tap is ended.
    recorder_.fromPad(at, bytes, burst.size());
    for (size_t sent = 0; sent < burst.size();) {
      const ssize_t n = write(pty_.master(), bytes + sent, burst.size() - sent);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        // No host reads: what the pad sent waits nowhere, as on a line no
        // one has open.
        trace("no host reads: " + std::to_string(burst.size() - sent) + " bytes dropped");
        break;
      }
    }
    trace("pad  " + pinpad::byteNames(bytes, burst.size()));
    pinpad::wipeBytes(&byte, sizeof byte);
    return "";
  }

  const Options &o_;
  pinpad::Line &line_;
  pinpad::PtyLine &pty_;
  pinpad::Trace *trace_;
  pinpad::scenario::Recorder &recorder_;
};

int run(const Options &o) {
  std::string error;
  pinpad::scenario::Recorder recorder;
  if (!o.record.empty() && !recorder.open(o.record, "pinpad-tap", error))
    return cli().failed(error);

  std::unique_ptr<pinpad::Line> line = pinpad::serialLine(o.port, o.baud);
  if (line->ops().open(line->port(), 0) < 0) return cli().failed(line->openFailure());

  pinpad::PtyLine pty;
  if (!pty.open(error)) return cli().failed(error);
  if (!o.link.empty() && !pinpad::makeLink(o.link, pty.device(), error)) return cli().failed(error);
  std::printf("%s\n", pty.device().c_str());
  int status = cli().written();
  if (status == pinpad::Cli::kDone) {
    pinpad::Trace trace(stderr);
    if (o.trace) trace.line("tap on " + pty.device() + " for " + o.port);
    Tap tap(o, *line, pty, o.trace ? &trace : nullptr, recorder);
    status = cli().failed(tap.run());
  }
  line->ops().close(line->port());
  if (!o.link.empty()) pinpad::removeLink(o.link, pty.device());
  if (!recorder.close(error)) cli().failed(error);
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  // Every signal that ends a program ends this one, after both lines are
  // put back and the link is removed; the recording is whole up to there.
  pinpad::restore::installHandlers();
  Options o;
  int status = pinpad::Cli::kDone;
  if (parse(argc, argv, o, status)) status = run(o);
  pinpad::restore::restoreAll();
  return status;
}
