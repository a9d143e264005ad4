// SPDX-License-Identifier: MIT
// pinpad-sim: a PIN pad on a pseudo-terminal, for any host, or on a serial
// line a host is wired to. It prints the device of the line on its first
// line of output; a host opens that device (or its own end of the line) as
// it would open the serial line of a real pad.
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <string.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "args.h"
#include "baud_option.h"
#include "cli.h"
#include "key_text.h"
#include "keyboard.h"
#include "options.h"
#include "pad.h"
#include "player.h"
#include "program.h"
#include "reconnecting_line.h"
#if defined(_WIN32)
#include "restore_windows.h"
#else
#include "link.h"
#include "restore_posix.h"
#endif
#include "scenario.h"
#include "status_line.h"
#include "tls_options.h"
#include "trace.h"
#include "trace_time_option.h"
#ifdef PINPAD_SIM_CONTROL
#include "control_secret.h"
#include "control_server.h"
#endif

namespace {

// A reply is a few hundred bytes (STX, up to 256 keys, ETX); a million is
// far beyond any, and a number past it is a mistake, not "never".
constexpr long kMostHangupAfter = 1000000;

using pinpad::Option;
using pinpad::Status;

// Filled by the option table of options(), whose entries point at these members. check() then
// derives speed, line and listening from the text of --speed, --port and --control, so run() may
// read those three only after check() has passed.
struct Options {
  // The text as typed, escapes and all. run() turns it into keys and clears it at once, so that
  // only the parsed form lives on.
  pinpad::SecretText keyText;
  bool keysGiven = false;
  std::string link, port, play, speedText, control, secretFile;
  std::string ca, cert, key;  // a TLS line's files
  // Set by check() when --port is given and otherwise left as constructed; lineOf() therefore
  // looks at port before it reads this.
  pinpad::LineName line;  // what --port names
  // Numbers not given hold the table's default.
  long baud = 0, delay = 0, gap = 0, hangupAfter = -1;
  bool silent = false, once = false, trace = false, noReconnect = false;
  long traceTime = 0;  // the table's default when not given
  bool traceTimeGiven = false;
  // A value alone cannot tell a default from the same number typed: --delay 200 equals the
  // default, yet with --play it must be refused. check() goes by these flags, not by the numbers.
  bool baudGiven = false, delayGiven = false, gapGiven = false, hangupGiven = false;
  // Stays 1 unless --speed is given; 0 plays at once.
  double speed = 1;
#ifdef PINPAD_SIM_CONTROL
  pinpad::control::Listening listening;
#endif
};

// What the help says on this platform.
#if defined(_WIN32)
const char *const kSynopsis =
    "usage: pinpad-sim --port COMn [--baud N] [--no-reconnect] [--keys TEXT]\n"
    "                  [--delay MS] [--gap MS] [--silent] [--hangup-after N] [--once]\n"
    "                  [--trace [--trace-time start|delta|wall]]\n"
    "       pinpad-sim --port COMn [--baud N] [--no-reconnect] --play FILE [--speed F]\n"
    "                  [--keys TEXT] [--trace [--trace-time start|delta|wall]]\n"
    "\n"
    "Plays a PIN pad on the COM port of --port and prints its name as the first\n"
    "line of output. Serves exchanges until Ctrl-C or Ctrl-Break, or plays a\n"
    "scenario file once through.\n"
    "\n";
// Each platform's branch defines the same set of names, so options() and cli() use them without a
// platform test. A text added to one branch and used there needs its twin in the other.
const char *const kExitStatus =
    "A COM port that goes away is waited for and opened again, unless\n"
    "--no-reconnect.\n"
    "Exit status: 0 when stopped by Ctrl-C or Ctrl-Break, after --once, a hang-up\n"
    "or a scenario played through; 1 when the COM port cannot be taken or fails,\n"
    "or goes away with --no-reconnect, or the host did what the scenario does not\n"
    "expect; 2 for a usage error (a scenario with a mistake among them).\n";
const char *const kPadLine = "COMn";
const char *const kPadLineHelp =
    "play the pad on the COM port COMn (a null-modem cable to the host, or one end of a virtual "
    "pair such as com0com's), taken for exclusive use";
const char *const kBaudHelp = "its speed";
const char *const kNoReconnectHelp =
    "end (exit status 1) when the COM port goes away, rather than wait for it to come back and "
    "open it again";
#else
const char *const kSynopsis =
    "usage: pinpad-sim [--keys TEXT]\n"
    "                  [--link PATH | --port DEVICE [--baud N] [--no-reconnect]]\n"
    "                  [--delay MS] [--gap MS] [--silent] [--hangup-after N]\n"
    "                  [--once] [--trace [--trace-time start|delta|wall]]\n"
    "                  [--control [ADDRESS:]PORT [--control-secret-file FILE]]\n"
    "       pinpad-sim --play FILE [--speed F] [--keys TEXT]\n"
    "                  [--link PATH | --port DEVICE [--baud N] [--no-reconnect]]\n"
    "                  [--control [ADDRESS:]PORT [--control-secret-file FILE]]\n"
    "                  [--trace [--trace-time start|delta|wall]]\n"
    "       (either with [--ca FILE] [--cert FILE --key FILE] for a TLS --port)\n"
    "\n"
    "Plays a PIN pad on a pseudo-terminal, or on the serial line of --port, and\n"
    "prints the line's device (e.g. /dev/pts/7) as the first line of output.\n"
    "Serves exchanges until SIGINT or SIGTERM, or plays a scenario file once\n"
    "through.\n"
    "\n";
const char *const kExitStatus =
    "The line of --port that goes away is waited for and opened again, unless\n"
    "--no-reconnect.\n"
    "Exit status: 0 when stopped by SIGINT or SIGTERM, after --once, a hang-up or\n"
    "a scenario played through; 1 when the line, the link or the control port\n"
    "cannot be made, the line of --port goes away with --no-reconnect, or the host\n"
    "did what the scenario does not expect; 2 for a usage error (a scenario with\n"
    "a mistake among them); 128+n when ended by another signal n.\n";
const char *const kPadLine = "DEVICE";
const char *const kPadLineHelp =
    "play the pad on the serial line DEVICE (a null-modem cable to the host, or one end of a "
    "virtual pair), taken for exclusive use, instead of a pseudo-terminal; or on a device "
    "server's line to the host, rfc2217://HOST:PORT or tcp://HOST:PORT, or either inside TLS: "
    "rfc2217+tls://HOST:PORT or tcp+tls://HOST:PORT";
// --baud means two things here. With --port it goes into the line's rules in check(); without it,
// run() hands it to the built-in pad as the speed to expect on the pseudo-terminal.
const char *const kBaudHelp =
    "the speed of --port; without --port, the pad's speed on its pseudo-terminal: while the "
    "host's line is at another, the pad understands nothing and answers noise (by default any "
    "speed will do)";
const char *const kNoReconnectHelp =
    "end (exit status 1) when the line of --port goes away, rather than wait for it to come "
    "back and open it again";
#endif

// Built once, on the first call, and shared by the parser and the help text. An entry left out by
// the platform leaves its member at its initial value: on Windows control, link and secretFile
// stay empty, and the later code that tests them for emptiness needs no branch of its own.
const pinpad::OptionTable<Options> &options() {
  static const pinpad::OptionTable<Options> table({
    Option::keys("--keys", "TEXT",
                 "the keys sent in every exchange, with C escapes: \\r \\n \\b \\t \\e \\0 "
                 "\\\\ \\xNN; other users of the machine can see them (process list, shell "
                 "history), so they are for tests. Without --keys, a person types them when "
                 "standard input is a terminal"
#if !defined(_WIN32)
                 ", or --control types them"
#endif
                 ". A key-by-key session "
                 "ends with CR (Enter) unless the keys end in CR, LF or ETX; a NUL key is left "
                 "out of it: readKey cannot show it")
        .to(&Options::keyText)
        .given(&Options::keysGiven),
        Option::text("--port", kPadLine, kPadLineHelp).to(&Options::port),
        pinpad::baudOption(kBaudHelp).to(&Options::baud).given(&Options::baudGiven),
        Option::flag("--no-reconnect", kNoReconnectHelp).to(&Options::noReconnect),
#if !defined(_WIN32)
        pinpad::caOption().to(&Options::ca), pinpad::certOption().to(&Options::cert),
        pinpad::keyOption().to(&Options::key),
        Option::text("--link", "PATH",
                     "also make PATH a symbolic link to the pseudo-terminal, removed on exit; only "
                     "a stale link to a pseudo-terminal is replaced")
            .to(&Options::link),
#endif
        Option::number("--delay", "MS", "from a command to the first byte of the reply", 0, 600000,
                       200)
            .to(&Options::delay)
            .given(&Options::delayGiven),
        Option::number("--gap", "MS", "between one byte of a reply and the next", 0, 60000, 0)
            .to(&Options::gap)
            .given(&Options::gapGiven),
        Option::flag("--silent", "read the commands and never answer; needs no keys")
            .to(&Options::silent),
        Option::number("--hangup-after", "N", "hang up after N bytes of a reply, then exit", 0,
                       kMostHangupAfter)
            .to(&Options::hangupAfter)
            .given(&Options::hangupGiven),
        Option::flag("--once", "exit after the first exchange").to(&Options::once),
        Option::text("--play", "FILE",
                     "play the scenario in FILE (pinpad-scenario(5)) instead; its key placeholders "
                     "take the keys of --keys in order, from the first again in each entry or "
                     "session")
            .to(&Options::play),
        Option::text("--speed", "F",
                     "play the scenario F times as fast, 0.001 to 1000, or 0 for at once (default "
                     "1)")
            .to(&Options::speedText),
#if !defined(_WIN32)
        Option::text("--control", "[ADDRESS:]PORT",
                     "also serve the pad on HTTP: an API for tests and a keypad page, on 127.0.0.1 "
                     "unless ADDRESS is given; PORT 0 takes a free one, and the URL is the second "
                     "line of output. On an address other than 127.0.0.0/8 or ::1 it is served "
                     "only under a random secret, the URL's first segment "
                     "(http://ADDRESS:PORT/SECRET/); on loopback anyone on this machine may type"
#ifndef PINPAD_SIM_CONTROL
                     " (not in this build: it was built without libmicrohttpd and RapidJSON)"
#endif
                     )
            .to(&Options::control),
        Option::text("--control-secret-file", "FILE",
                     "serve --control under the secret in FILE instead, on loopback too: one line "
                     "of 22 to 128 characters of A-Z a-z 0-9 - _, in a file only its owner may "
                     "read (chmod 600 FILE), not a symbolic link")
            .to(&Options::secretFile),
#endif
        Option::flag("--trace", "what is received and sent, on standard error; keys as *")
            .to(&Options::trace),
        pinpad::traceTimeOption().to(&Options::traceTime).given(&Options::traceTimeGiven),
  });
  return table;
}

// One instance for the whole run: the usage errors, the check of standard output and the exit
// statuses go through it. It calls options() while it is built, so the table is ready before it.
const pinpad::Cli &cli() {
  static const pinpad::Cli instance("pinpad-sim", options().usage(kSynopsis, 21, kExitStatus));
  return instance;
}

// The value of --speed: 0, or a number from 0.001 to 1000 in any ordinary
// form ("2", "0.5", ".5", "1e-3").
Status speedOf(const std::string &text, double &speed) {
  const Status refused = Status::refused("--speed takes a number from 0.001 to 1000, or 0");
  // The character test comes before strtod() because strtod() takes more than the help promises:
  // "0x10" would read as 16 and " 2" as 2. Here the x and the space refuse them, as the letters
  // refuse "inf" and "nan".
  if (text.empty() || text.size() > 24 ||
      text.find_first_not_of("0123456789.eE+-") != std::string::npos) {
    return refused;
  }
  char *end = nullptr;
  // strtod() sets errno on a range error but does not clear it on success, so a value left from an
  // earlier call would refuse a good number.
  errno = 0;
  speed = std::strtod(text.c_str(), &end);
  // The end test refuses text that passed the character test but is no whole number: "1-2" stops
  // at the minus, and "." converts nothing, so end stays at the start. errno refuses "1e999";
  // where the library reports underflow too, it also keeps "1e-999" from passing as 0, which means
  // at once.
  const bool good = errno == 0 && *end == '\0' && (speed == 0 || (speed >= 0.001 && speed <= 1000));
  return good ? Status() : refused;
}

// The options together.
Status check(Options &o) {
  // The checks run in order and the first refusal is the one reported, so with several mistakes
  // the order here decides which message the user sees.
  const Status stamped = pinpad::traceTimeNeedsTrace(o.traceTimeGiven, o.trace);
  if (!stamped) return stamped;
  // The number is parsed before it is known whether --play is there: a malformed --speed without
  // --play is reported as a bad number, and only a good one reaches the refusal further down.
  if (!o.speedText.empty()) {
    const Status speed = speedOf(o.speedText, o.speed);
    if (!speed) return speed;
  }
  // The options that shape the built-in pad's replies and have no meaning for a scenario. Flags
  // stand for themselves; numbers need their given flag. A new option of this kind needs a row
  // here, or --play would ignore it without a word.
  const struct {
    bool given;
    const char *name;
  } builtIn[] = {{o.delayGiven, "--delay"},
                 {o.gapGiven, "--gap"},
                 {o.silent, "--silent"},
                 {o.hangupGiven, "--hangup-after"},
                 {o.once, "--once"}};
  for (const auto &option : builtIn) {
    if (!o.play.empty() && option.given) {
      return Status::refused(std::string(option.name) +
                             " is the built-in pad's: a scenario says it itself");
    }
  }
  if (!o.port.empty() && !o.link.empty()) {
    return Status::refused(
        "--link is for the pseudo-terminal: with --port the host opens its "
        "own end of the line");
  }
#if defined(_WIN32)
  if (o.port.empty()) return Status::refused("give --port, the COM port the host is wired to");
#endif
  // Only the case of --play on a pseudo-terminal is refused. With --port the speed belongs to the
  // line, and without --play it belongs to the built-in pad, so both pass.
  if (o.port.empty() && o.baudGiven && !o.play.empty()) {
    return Status::refused("--baud with --play is the speed of --port: a scenario plays at any "
                           "speed the host sets");
  }
  if (o.port.empty() && o.noReconnect) {
    return Status::refused("--no-reconnect is for --port: the pseudo-terminal never goes away");
  }
  // The certificate files go into the rules even without --port: there is then no line to parse,
  // and the same rules go to noTlsFiles() instead, leaving o.line untouched.
  pinpad::LineRules rules = pinpad::servedLineRules(o.baud, o.baudGiven);
  rules.ca = o.ca;
  rules.cert = o.cert;
  rules.key = o.key;
  const Status named =
      o.port.empty() ? pinpad::noTlsFiles(rules) : pinpad::parseLine(o.port, rules, o.line);
  if (!named) return named;
  if (o.play.empty() && !o.speedText.empty()) return Status::refused("--speed is for --play");
#ifdef PINPAD_SIM_CONTROL
  if (!o.control.empty()) {
    // Only the reason is kept: whatever kind of failure parseListen() reports, a bad --control
    // value ends as a refusal, like the other mistakes on the command line.
    const Status listening = pinpad::control::parseListen(o.control, o.listening);
    if (!listening) return Status::refused(listening.why());
  }
#endif
  if (o.control.empty() && !o.secretFile.empty()) {
    return Status::refused("--control-secret-file is for --control");
  }
  return Status();
}

#if defined(_WIN32)
// With no --link on this platform these do nothing, which lets announce(), play() and run() call
// them without a platform test.
Status makeLink(const Options &, const std::string &) { return Status(); }
void removeLink(const Options &, const std::string &) {}
#else
Status makeLink(const Options &o, const std::string &device) {
  return o.link.empty() ? Status() : pinpad::makeLink(o.link, device);
}
// Every way out after a successful makeLink() has to come through here: announce() does it for its
// own failures, play() and run() once the pad has ended.
void removeLink(const Options &o, const std::string &device) {
  if (!o.link.empty()) pinpad::removeLink(o.link, device);
}
#endif

// Makes the link, prints the device line (first, and at once: a script
// waits for it) and takes the keyboard.
Status announce(const Options &o, pinpad::ServedLine &line, const pinpad::SecretText &url,
                const std::string &where, pinpad::Trace &trace, pinpad::Keyboard *keyboard) {
  const std::string &device = line.device();
  // The link is made before the device line is printed, so a script that has read that line can
  // open the link at once.
  const Status made = makeLink(o, device);
  if (!made) return Status::failed(made.why());
  std::printf("%s\n", device.c_str());
  // The one place the secret is shown: the trace says where() instead.
  if (!url.empty()) std::printf("%s\n", url.view().c_str());
  // Flushed here, so that what written() says of a failure is as it was:
  // the error of this flush is gone by then, and the stream's state tells.
  std::fflush(stdout);
  // If standard output cannot be written, the script waiting for the device would never learn it,
  // so the pad gives up here. The link is removed on the spot, because the callers return straight
  // away when this method fails.
  const Status written = cli().written();
  if (!written) {
    removeLink(o, device);
    return written;
  }
  if (o.trace) trace.line("pad on " + device);
  for (const std::string &note : line.takeNotes()) {
    if (o.trace) trace.line(note);
  }
  if (o.trace && !url.empty()) trace.line("control on " + where);
  // Started last, so the earlier returns cannot leave a started keyboard behind. The pointer is
  // null when nobody types at the terminal: with --keys, with --silent, for a scenario without
  // keys, or when standard input is no terminal.
  if (keyboard != nullptr) {
    const Status started = keyboard->start();
    if (!started) {
      removeLink(o, device);
      return Status::failed(started.why());
    }
    std::fprintf(stderr,
                 "Simulated pad on %s: when the host asks, type the keys (Backspace clears the "
                 "entry), then Enter.\n",
                 device.c_str());
  }
  return Status();
}

// The line the pad is played on: that of --port comes back when it went
// away, said above the status line and in the trace.
std::unique_ptr<pinpad::ServedLine> lineOf(const Options &o, pinpad::Trace &trace,
                                           pinpad::StatusLine &status) {
#if !defined(_WIN32)
  if (o.port.empty()) return pinpad::pseudoTerminal();
#endif
  pinpad::Comeback comeback;
  comeback.whose = "for the host";
  // The callback holds a reference to the status line, and the one below to the trace. Both are
  // locals of run() made before the line, so they outlive it; keep that order when moving
  // declarations.
  comeback.say = [&status](const std::string &text) {
    status.printAbove("pinpad-sim: " + text + "\n");
  };
  // Set by servedLineOf() when the line is one that reconnects. Null afterwards means there is
  // nothing to attach the trace to, as is to be expected with --no-reconnect.
  pinpad::ReconnectingLine *comesBack = nullptr;
  std::unique_ptr<pinpad::ServedLine> line =
      pinpad::servedLineOf(o.line, !o.noReconnect, std::move(comeback), comesBack);
  if (o.trace && comesBack != nullptr) {
    comesBack->traceTo([&trace](const std::string &text) { trace.line(text); });
  }
  return line;
}

// Where keys come from besides --keys, and where the pad is shown.
struct Front {
  // Null unless keys are typed at the terminal. It and panel can both be set: with --control on a
  // terminal, keys may come from either.
  pinpad::Keyboard *keyboard = nullptr;
  pinpad::Panel *panel = nullptr;
  bool typedOnPanel = false;
  // Empty without --control; announce() then prints the device line alone.
  pinpad::SecretText url;  // printed
  std::string where;       // traced
};

// Plays the scenario once through in the order run() uses for the built-in pad: fill the settings,
// open the line, announce it, play, then undo. run() has already loaded the scenario and matched
// it against the keys, so a refusal for a mistake in it comes before any line exists.
int play(Options &o, pinpad::scenario::Scenario scenario, pinpad::SecretText keys,
         const Front &front, pinpad::Trace &trace, pinpad::StatusLine &status) {
  pinpad::Keyboard *keyboard = front.keyboard;
  pinpad::PlaySettings settings;
  settings.scenario = std::move(scenario);
  settings.file = o.play;
  settings.keys = std::move(keys);
  settings.keyboard = keyboard;
  settings.status = &status;
  settings.speed = o.speed;
  // The trace object exists whether or not --trace was given; a null pointer is what keeps the
  // player quiet.
  settings.trace = o.trace ? &trace : nullptr;
  settings.panel = front.panel;
  settings.typedOnPanel = front.typedOnPanel;
  std::unique_ptr<pinpad::ServedLine> served = lineOf(o, trace, status);
  // Taken before the move below, which leaves served null. The line itself stays where it is, now
  // owned by the player, so the reference holds for as long as the player does.
  pinpad::ServedLine &line = *served;
  pinpad::Player player(std::move(settings), std::move(served));
  const Status opened = player.open();
  // Nothing to undo yet: the link and the keyboard come only with announce().
  if (!opened) return cli().end(Status::failed(opened.why()));
  const Status announced = announce(o, line, front.url, front.where, trace, keyboard);
  if (!announced) return cli().end(announced);
  pinpad::Player::End end;
  const Status played = player.play(pinpad::restore::whenStopped(), end);
  // Undone in the reverse order of announce(), and before the result is looked at, so that a
  // failed play leaves no link or running keyboard behind either.
  if (keyboard != nullptr) keyboard->stop();
  removeLink(o, player.device());
  if (!played) return cli().end(Status::failed(played.why()));
  return pinpad::Cli::kDone;
}

// Settles whatever can be refused first: the keys, the scenario, the place keys come from and the
// control server. Only then is the line opened, so a mistake in the command costs the host
// nothing. With --play the last part is left to play().
int run(Options &o) {
#ifndef PINPAD_SIM_CONTROL
  // Said alone, without the synopsis: the command line is right, the
  // build is not.
  if (!o.control.empty()) {
    return cli().end(Status::refused(
        "--control: this pinpad-sim was built without its control server, as libmicrohttpd or "
        "RapidJSON was not found; install them (Debian: apt install libmicrohttpd-dev "
        "rapidjson-dev pkg-config) and build again"));
  }
#endif
  pinpad::SecretText keys;
  // Goes by the flag rather than by empty text, so --keys with an empty value still counts as
  // given. Without --keys the key list stays empty and the status is a success.
  const pinpad::Status keysRead =
      o.keysGiven ? pinpad::parseKeyText(o.keyText, keys) : pinpad::Status();
  if (!keysRead) return cli().usageError("--keys: " + keysRead.why());
  o.keyText.clear();
  pinpad::scenario::Scenario scenario;
  if (!o.play.empty()) {
    // Refused before the line is made: a scenario with a mistake plays
    // nothing.
    bool stopped = false;
    const pinpad::Status loaded =
        pinpad::scenario::load(o.play, scenario, pinpad::restore::whenStopped(), &stopped);
    // A load cut short by a stop request is no mistake in the scenario: it ends as done, with
    // status 0, where a real mistake is refused.
    if (!loaded) return stopped ? pinpad::Cli::kDone : cli().end(Status::refused(loaded.why()));
    const uint64_t wanted = scenario.keysPerSession;
    // Too few keys would run out in the middle of an entry, so it is refused here. For a scenario
    // that wants 6 and --keys 1234, the message says it takes 6 and --keys gives 4. Surplus keys
    // pass.
    if (o.keysGiven && keys.size() < wanted) {
      // From kKeysCounted up, the number is given as a lower bound, "more than N", not as an exact
      // count.
      const std::string count = wanted >= pinpad::scenario::kKeysCounted
                                    ? "more than " + std::to_string(wanted)
                                    : std::to_string(wanted);
      return cli().end(Status::refused(o.play + ": an entry or session of it takes " + count +
                                       " keys, --keys gives " + std::to_string(keys.size())));
    }
  }
  // A silent pad types nothing: it needs neither keys nor a keyboard, and
  // neither does a scenario without keys.
  // With --control the keys may come from the control server alone.
  const bool typed = !o.keysGiven && !o.silent && (o.play.empty() || scenario.keysPerSession > 0);
  // Matters only when keys are to be typed. A script with --keys, with --silent, or with a
  // scenario without keys runs without a terminal, and with --control the keys can be posted
  // instead.
  const bool terminal = pinpad::inputIsTerminal();
  if (typed && !terminal && o.control.empty()) {
    return cli().usageError(o.play.empty()
                                ? "give --keys (or --silent, or --control) when standard input "
                                  "is no terminal to type on"
                                : "give --keys (or --control) when standard input is no "
                                  "terminal to type on");
  }
  pinpad::Keyboard keyboard;
  Front front;
  if (typed && terminal) front.keyboard = &keyboard;
#ifdef PINPAD_SIM_CONTROL
  // Declared before the pad, which holds a pointer to it as its panel, and so destroyed after it.
  // Its destructor calls stop(), so the early returns below close the port as well.
  pinpad::control::Server server;
  if (!o.control.empty()) {
    pinpad::control::Server::Settings control;
    control.listening = o.listening;
    if (!typed) {
      // Reached only when nobody types, which has exactly these three causes. They are tested in
      // this order, so with both --keys and --silent the refusal names --keys.
      control.noTyping = o.keysGiven ? "the pad sends the keys of --keys"
                         : o.silent  ? "the pad is --silent: it answers nothing"
                                     : "the scenario has no keys to type";
    }
    control.playing = !o.play.empty();
    // Away from loopback, whoever reaches the address could type: only
    // those given the URL may. A file's secret is taken on loopback too,
    // where it keeps out the machine's other users.
    pinpad::SecretText secret;
    if (!o.secretFile.empty()) {
      const pinpad::Status fromFile = pinpad::control::readSecretFile(o.secretFile, secret);
      if (!fromFile) return cli().end(fromFile);
    } else if (!pinpad::control::isLoopback(o.listening)) {
      const pinpad::Status drawn = pinpad::control::drawSecret(secret);
      if (!drawn) return cli().end(drawn);
    }
    // Must come before url() and where(): with port 0 the system picks the number only when the
    // server starts to listen. The server also starts before the pad's line is open, so a request
    // can arrive before the pad has shown any state.
    const pinpad::Status started = server.start(control, std::move(secret));
    if (!started) return cli().end(Status::failed(started.why()));
    front.panel = &server;
    front.typedOnPanel = typed;
    front.url = server.url();
    front.where = server.where();
  }
#endif

  pinpad::Trace trace(stderr);
  trace.stampWith(pinpad::traceTimeOf(o.traceTime));
  // The status line is on only when someone types at the terminal and standard error can take it;
  // otherwise the object is there but stays off.
  pinpad::StatusLine status(front.keyboard != nullptr && pinpad::errorTakesStatusLine());
  // Trace and status line share standard error; this lets the trace put its lines above the status
  // line rather than through it.
  trace.above(&status);
  if (!o.play.empty()) {
    return play(o, std::move(scenario), std::move(keys), front, trace, status);
  }
  pinpad::PadSettings settings;
  settings.keys = std::move(keys);
  settings.keyboard = front.keyboard;
  settings.panel = front.panel;
  settings.typedOnPanel = front.typedOnPanel;
  settings.status = &status;
  settings.ownsCountdown = true;
  // The casts lose nothing: the table limits --delay to 600000 and --gap to 60000, both well
  // within an int.
  settings.delayMs = static_cast<int>(o.delay);
  settings.gapMs = static_cast<int>(o.gap);
  settings.silent = o.silent;
  // The member starts at -1, below the option's least value of 0, so a hang-up that was not asked
  // for differs from one before the first byte of a reply.
  settings.hangupAfter = o.hangupAfter;
  settings.once = o.once;
  // On a line of its own the speed is the line's setting already.
  if (o.port.empty() && o.baudGiven) settings.baud = o.baud;
  settings.trace = o.trace ? &trace : nullptr;
  std::unique_ptr<pinpad::ServedLine> served = lineOf(o, trace, status);
  pinpad::ServedLine &line = *served;
  // Declared after the keyboard, server, trace and status line its settings point at, so it is
  // destroyed before them.
  pinpad::Pad pad(std::move(settings), std::move(served));

  const Status opened = pad.open();
  if (!opened) return cli().end(Status::failed(opened.why()));
  const Status announced = announce(o, line, front.url, front.where, trace, front.keyboard);
  if (!announced) return cli().end(announced);

  pinpad::Pad::End end;
  // Returns on a stop request, after --once, after a hang-up or on a failure; only a failure gives
  // an exit status other than 0.
  const pinpad::Status serving = pad.serve(pinpad::restore::whenStopped(), end);
  // The countdown and the keyboard are ended before a failure is reported below, so the message
  // does not mix with a status line still being redrawn. Unlike play(), this stops the keyboard
  // even when it was never started, so its stop() has to allow that.
  status.stopCountdown();
  keyboard.stop();
  removeLink(o, pad.device());
  if (!serving) return cli().end(Status::failed(serving.why()));
  return pinpad::Cli::kDone;
}

// Interrupt handling is set up before the options are parsed, so it is in place by the time run()
// loads a scenario or serves. check() and run() are handed over as functions, and run()'s result
// is the tool's exit status.
int simMain(int argc, char **argv) {
  // Ctrl-C and Ctrl-Break stop the pad as SIGINT does on POSIX.
  pinpad::startTool(pinpad::Interrupt::Stops);
  return pinpad::runTool(argc, argv, cli(), options(), check, run);
}

}  // namespace

PINPAD_TOOL_MAIN(simMain)
