// SPDX-License-Identifier: MIT
// pinpad-tap: between any host and a real pad. It opens the pad's serial
// line, offers the host a pseudo-terminal in its place and forwards every
// byte both ways as it comes (tap.h), tracing what passes with keys masked
// and recording it as a scenario that pinpad-sim --play can play again.
#include <signal.h>

#include <string>

#include "args.h"
#include "baud_option.h"
#include "cli.h"
#include "program.h"
#include "served_line.h"
#include "tap.h"
#include "tls_options.h"
#if defined(_WIN32)
#include "restore_windows.h"
#else
#include "restore_posix.h"
#endif
#include "recorder.h"
#include "spool.h"
#include "trace.h"
#include "trace_time_option.h"

namespace {

using pinpad::Option;
using pinpad::Status;

struct Options {
  std::string port, hostPort, link, record;
  std::string ca, cert, key;           // a TLS line's files
  pinpad::LineName padLine, hostLine;  // what --port and --host-port name
  long baud = 0;  // the table's default when not given
  bool baudGiven = false;
  bool trace = false;
  long traceTime = 0;  // the table's default when not given
  bool traceTimeGiven = false;
  bool noReconnect = false;
};

// What the help says on this platform.
#if defined(_WIN32)
const char *const kPadLine = "COMn", *const kHostLine = "COMn";
const char *const kPadLineHelp = "the pad's COM port, e.g. COM3, taken for exclusive use";
const char *const kHostLineHelp =
    "the host's COM port (wired to the host, or one end of a virtual pair such as com0com's), "
    "taken for exclusive use at the same speed";
const char *const kSynopsis =
    "usage: pinpad-tap --port COMn --host-port COMn [--baud N] [--no-reconnect]\n"
    "                  [--record FILE] [--trace [--trace-time start|delta|wall]]\n"
    "\n"
    "Opens the COM port of a real pad and the COM port the host is wired to, and\n"
    "forwards every byte both ways as it comes.\n"
    "\n";
const char *const kExitStatus =
    "It runs until Ctrl-C or Ctrl-Break ends it, after putting both ports back; the\n"
    "pad's port that goes away is waited for and opened again, unless\n"
    "--no-reconnect.\n"
    "Exit status: 1 when a port or the recording cannot be taken, the host's port\n"
    "failed, or the pad's port failed with --no-reconnect; 2 for a usage error;\n"
    "STATUS_CONTROL_C_EXIT when ended by Ctrl-C.\n";
#else
const char *const kPadLine = "DEVICE", *const kHostLine = "DEVICE2";
const char *const kPadLineHelp =
    "the pad's serial line, e.g. /dev/ttyUSB0, taken for exclusive use, or a device server's: "
    "rfc2217://HOST:PORT or tcp://HOST:PORT, or either inside TLS: rfc2217+tls://HOST:PORT or "
    "tcp+tls://HOST:PORT";
const char *const kHostLineHelp =
    "the host's serial line (wired to the host, or one end of a virtual pair), taken for "
    "exclusive use at the same speed, in place of a pseudo-terminal";
const char *const kSynopsis =
    "usage: pinpad-tap --port DEVICE [--baud N] [--no-reconnect] [--link PATH]\n"
    "                  [--record FILE] [--trace [--trace-time start|delta|wall]]\n"
    "       pinpad-tap --port DEVICE --host-port DEVICE2 [--baud N] [--no-reconnect]\n"
    "                  [--record FILE] [--trace [--trace-time start|delta|wall]]\n"
    "       (either with [--ca FILE] [--cert FILE --key FILE] for a TLS line)\n"
    "\n"
    "Opens the serial line of a real pad and offers a host a pseudo-terminal in its\n"
    "place, whose device (e.g. /dev/pts/7) is the first line of output, or takes the\n"
    "host's own serial line (then named there); every byte is forwarded both ways\n"
    "as it comes, for one host after another.\n"
    "\n";
const char *const kExitStatus =
    "It runs until a signal ends it, after putting the pad's line back and removing\n"
    "the link; the pad's line that goes away is waited for and opened again, the\n"
    "host's side kept, unless --no-reconnect.\n"
    "Exit status: 1 when a line, the link or the recording cannot be made, the\n"
    "host's serial line hung up or failed, or the pad's line did with\n"
    "--no-reconnect; 2 for a usage error; 128+n when ended by signal n.\n";
#endif

const pinpad::OptionTable<Options> &options() {
  static const pinpad::OptionTable<Options> table({
    Option::text("--port", kPadLine, kPadLineHelp).to(&Options::port),
        pinpad::baudOption("its speed").to(&Options::baud).given(&Options::baudGiven),
        Option::text("--host-port", kHostLine, kHostLineHelp).to(&Options::hostPort),
        Option::flag("--no-reconnect",
                     "end (exit status 1) when the pad's line goes away, rather than wait for it "
                     "to come back and open it again")
            .to(&Options::noReconnect),
#if !defined(_WIN32)
        pinpad::caOption().to(&Options::ca), pinpad::certOption().to(&Options::cert),
        pinpad::keyOption().to(&Options::key),
        Option::text("--link", "PATH",
                     "also make PATH a symbolic link to the pseudo-terminal, removed on exit")
            .to(&Options::link),
#endif
        Option::flag("--trace",
                     "what passes, on standard error: the host's commands by name, the pad's "
                     "bursts with keys as *")
            .to(&Options::trace),
        pinpad::traceTimeOption().to(&Options::traceTime).given(&Options::traceTimeGiven),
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
  const Status stamped = pinpad::traceTimeNeedsTrace(o.traceTimeGiven, o.trace);
  if (!stamped) return stamped;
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
  rules.ca = o.ca;
  rules.cert = o.cert;
  rules.key = o.key;
  const Status padNamed = pinpad::parseLine(o.port, rules, o.padLine);
  if (!padNamed) return padNamed;
  rules.noNetwork = "--host-port is a serial line; the network is for the pad's side (--port)";
  rules.ca = rules.cert = rules.key = "";  // the pad's line's
  return pinpad::parseLine(o.hostPort, rules, o.hostLine);
}

// The engine (tap.h) is handed what it needs of the command line.
int run(const Options &o) {
  pinpad::TapSettings settings;
  settings.port = o.port;
  settings.hostPort = o.hostPort;
  settings.padLine = o.padLine;
  settings.hostLine = o.hostLine;
  settings.link = o.link;
  settings.record = o.record;
  settings.trace = o.trace;
  settings.traceTime = pinpad::traceTimeOf(o.traceTime);
  settings.reconnect = !o.noReconnect;
  return pinpad::runTap(settings, cli());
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
