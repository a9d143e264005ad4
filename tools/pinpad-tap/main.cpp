// SPDX-License-Identifier: MIT
// pinpad-tap: between any host and a real pad. It opens the pad's serial
// line, offers the host a pseudo-terminal in its place and forwards every
// byte both ways as it comes (tap.h), tracing what passes with keys masked
// and recording it as a scenario that pinpad-sim --play can play again.
#include <signal.h>

#include <string>

#include "args.h"
#include "cli.h"
#include "program.h"
#include "served_line.h"
#include "tap.h"
#if defined(_WIN32)
#include "restore_windows.h"
#else
#include "restore_posix.h"
#endif
#include "network_line.h"

namespace {

using pinpad::Option;

pinpad::Options &options() {
  static pinpad::Options table({
#if defined(_WIN32)
      Option::text("--port", "COMn", "the pad's COM port, e.g. COM3, taken for exclusive use"),
      pinpad::baudOption("its speed"),
      Option::text("--host-port", "COMn",
                   "the host's COM port (wired to the host, or one end of a virtual pair such "
                   "as com0com's), taken for exclusive use at the same speed"),
#else
      Option::text("--port", "DEVICE",
                   "the pad's serial line, e.g. /dev/ttyUSB0, taken for exclusive use, or a "
                   "device server's: rfc2217://HOST:PORT or tcp://HOST:PORT"),
      pinpad::baudOption("its speed"),
      Option::text("--host-port", "DEVICE2",
                   "the host's serial line (wired to the host, or one end of a virtual pair), "
                   "taken for exclusive use at the same speed, in place of a pseudo-terminal"),
      Option::text("--link", "PATH",
                   "also make PATH a symbolic link to the pseudo-terminal, removed on exit"),
#endif
      Option::flag("--trace",
                   "what passes, on standard error: the host's commands by name, the pad's "
                   "bursts with keys as *"),
      Option::text("--record", "FILE",
                   "write what passes as a scenario (pinpad-scenario(5)), keys as placeholders, "
                   "for pinpad-sim to play; an existing FILE is replaced once the line is open"),
  });
  return table;
}

#if defined(_WIN32)
const std::string &usage() {
  static const std::string text =
      "usage: pinpad-tap --port COMn --host-port COMn [--baud N] [--trace]\n"
      "                  [--record FILE]\n"
      "\n"
      "Opens the COM port of a real pad and the COM port the host is wired to, and\n"
      "forwards every byte both ways as it comes.\n"
      "\n" +
      options().help(17) +
      "  --help, --version\n"
      "\n"
      "It runs until Ctrl-C or Ctrl-Break ends it, after putting both ports back.\n"
      "Exit status: 1 when a port or the recording cannot be taken, or a port failed;\n"
      "2 for a usage error; STATUS_CONTROL_C_EXIT when ended by Ctrl-C.\n";
  return text;
}

#else
const std::string &usage() {
  static const std::string text =
      "usage: pinpad-tap --port DEVICE [--baud N] [--link PATH] [--trace] [--record FILE]\n"
      "       pinpad-tap --port DEVICE --host-port DEVICE2 [--baud N] [--trace]\n"
      "                  [--record FILE]\n"
      "\n"
      "Opens the serial line of a real pad and offers a host a pseudo-terminal in its\n"
      "place, whose device (e.g. /dev/pts/7) is the first line of output, or takes the\n"
      "host's own serial line (then named there); every byte is forwarded both ways\n"
      "as it comes, for one host after another.\n"
      "\n" +
      options().help(17) +
      "  --help, --version\n"
      "\n"
      "It runs until a signal ends it, after putting the pad's line back and removing\n"
      "the link. Exit status: 1 when a line, the link or the recording cannot be made,\n"
      "or a line hung up; 2 for a usage error; 128+n when ended by signal n.\n";
  return text;
}
#endif

const pinpad::Cli &cli() {
  static const pinpad::Cli instance("pinpad-tap", usage());
  return instance;
}

struct Options {
  std::string port, hostPort, link, record;
  long baud = 9600;
  bool trace = false;
};

bool parse(int argc, char **argv, Options &o, int &status) {
  const pinpad::Cli &c = cli();
  pinpad::Given given(options());
  if (!options().read(argc, argv, c, given, status)) return false;
  o.port = given.text("--port");
  o.baud = given.number("--baud");
  o.hostPort = given.text("--host-port");
#if defined(_WIN32)
  if (given.text("--host-port").empty()) {
    return status = c.usageError("give --host-port, the COM port the host is wired to"), false;
  }
#else
  o.link = given.text("--link");
#endif
  o.record = given.text("--record");
  o.trace = given.has("--trace");
  if (o.port.empty()) return status = c.usageError("give --port, the pad's serial line"), false;
  if (!o.hostPort.empty() && !o.link.empty()) {
    return status = c.usageError("--link is for the pseudo-terminal: with --host-port the host "
                                 "opens its own line"),
           false;
  }
  if (o.hostPort == o.port) {
    return status = c.usageError("--host-port is the host's line, not the pad's"), false;
  }
  std::string why;
  if (!pinpad::servedPortUsable(o.port, given.has("--baud"), why)) {
    return status = c.usageError(why), false;
  }
  if (pinpad::isNetworkPort(o.hostPort)) {
    return status = c.usageError("--host-port is a serial line; the network is for the pad's "
                                 "side (--port)"),
           false;
  }
  return true;
}

// The engine (tap.h) is handed what it needs of the command line.
int run(const Options &o) {
  pinpad::TapSettings settings;
  settings.port = o.port;
  settings.hostPort = o.hostPort;
  settings.link = o.link;
  settings.record = o.record;
  settings.baud = o.baud;
  settings.trace = o.trace;
  return pinpad::runTap(settings, cli());
}

int tapMain(int argc, char **argv) {
  pinpad::keepKeysOutOfCoreFiles();
  // Every signal that ends a program ends this one, after both lines are
  // put back and the link is removed; the recording is whole up to there.
  pinpad::restore::installHandlers();
  // A reader of the trace or the recording that went away, or a file that
  // may grow no further, is said, not a way to end the tap.
#if !defined(_WIN32)
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
#endif
  Options o;
  int status = pinpad::Cli::kDone;
  if (parse(argc, argv, o, status)) status = run(o);
  pinpad::restore::restoreAll();
  return status;
}

}  // namespace

PINPAD_TOOL_MAIN(tapMain)
