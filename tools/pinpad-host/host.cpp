// SPDX-License-Identifier: MIT
// pinpad-host: a reference host for the dravoskpin module. It loads the
// module by path, as any host does, wires the module's port operations to a
// serial line (or to a simulated pad) and runs a whole PIN entry or a
// key-by-key session. The keys typed are never shown. What differs between
// platforms is behind platform.h.
#include <errno.h>
#include <limits.h>
#include <string.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "args.h"
#include "baud_option.h"
#include "cli.h"
#include "dravoskpin.h"
#include "field.h"
#include "key_text.h"
#include "line.h"
#include "platform.h"
#include "program.h"
#include "protocol.h"
#include "recorded_port.h"
#include "restore.h"
#include "status_line.h"
#include "tls_options.h"
#include "trace.h"
#include "trace_time_option.h"

namespace pinpad {
namespace host {
namespace {

// The option table fills this, check() tests the combinations, and run() acts on it. The Given
// flags exist because a number holds its default when the option was not typed, so the value alone
// cannot tell a typed default from none. The line is no option of its own: parseLine sets it for
// --port and --check, and run() sets it for a simulated pad.
struct Options {
  std::string plugin;
  std::string port;
  std::string ca, cert, key;  // a TLS line's files
  LineName line;  // what --port names
  long baud = 0;  // the table's default when not given
  bool baudGiven = false;
  bool simulate = false;
  bool keysGiven = false;
  SecretText keys;
  bool trace = false;
  long traceTime = 0;  // the table's default when not given
  bool traceTimeGiven = false;
  std::string record;  // a scenario file to write the exchange to
  bool keyMode = false;
  bool modeGiven = false;
  long openCommand = 0;  // the table's default when not given
  bool openGiven = false;
  long count = 0;  // 0: no limit
  // The field kit (field.h): each instead of an exchange.
  bool list = false;
  std::string udevRule, ruleName, checkPort;
};

// The options, as this platform's build has them.
const OptionTable<Options> &options() {
  // Built on the first call and kept for the whole run, so the reference handed out stays valid
  // and parsing and the help text share one table.
  static const OptionTable<Options> table([] {
    std::vector<BoundOption<Options>> t = {
        Option::text("--plugin", "PATH",
                     std::string("the module to load (default: ") + kDefaultModuleText +
                         "); a name without a folder is taken in the current folder")
            .to(&Options::plugin),
        Option::text("--port", "DEVICE",
                     std::string("the serial line the pad is on, e.g. ") + kPortExample +
                         ", or a device server's: rfc2217://HOST:PORT or tcp://HOST:PORT, or "
                         "either inside TLS: rfc2217+tls://HOST:PORT or tcp+tls://HOST:PORT")
            .to(&Options::port),
        baudOption("its speed").to(&Options::baud).given(&Options::baudGiven),
        caOption().to(&Options::ca),
        certOption().to(&Options::cert),
        keyOption().to(&Options::key)};
    // Where kSimulation is false these two are not in the table, so o.simulate and o.keysGiven
    // stay false and the later tests need no platform case. The word --simulate then reaches
    // mode(), which says why it is refused.
    if (kSimulation) {
      t.push_back(Option::flag("--simulate", "a simulated pad on a pseudo-terminal")
                      .to(&Options::simulate));
      t.push_back(
          Option::keys(
              "--keys", "TEXT",
              "the keys it sends, with C escapes: \\r \\n \\b \\t \\e \\0 \\\\ \\xNN; other "
              "users of the machine can see them (process list, shell history), so they "
              "are for tests. Without --keys, from the keyboard when that is a terminal")
              .to(&Options::keys)
              .given(&Options::keysGiven));
    }
    t.push_back(Option::flag("--trace", "every port call on standard error; keys shown as *")
                    .to(&Options::trace));
    t.push_back(traceTimeOption().to(&Options::traceTime).given(&Options::traceTimeGiven));
    t.push_back(Option::text("--record", "FILE",
                             "write the exchange as a scenario (pinpad-scenario(5)), keys as "
                             "placeholders, for pinpad-sim to play")
                    .to(&Options::record));
    t.push_back(Option::number("--open", "1|2", "the open command of a key-by-key session", 1, 2, 1)
                    .to(&Options::openCommand)
                    .given(&Options::openGiven));
    // The smallest N is 1, which leaves 0 free to mean no limit and lets count > 0 stand for "was
    // given".
    t.push_back(Option::count("--count", "N", "end a key-by-key session after N keys", 1, INT_MAX)
                    .to(&Options::count));
    t.push_back(Option::flag("--list",
                             "every serial port of the machine: its stable names, what it is, "
                             "who may open it, who holds it and what to know about it")
                    .to(&Options::list));
    t.push_back(Option::text("--check", "PORT",
                             "open the line PORT names (as --port does) as an exchange would, "
                             "say what stands in the way, and exit 0 when nothing does")
                    .to(&Options::checkPort));
    t.push_back(Option::text("--udev-rule", "PORT",
                             "print a udev rule that gives the USB adapter PORT a stable name, "
                             "the dialout group, and keeps ModemManager away from it")
                    .to(&Options::udevRule));
    t.push_back(Option::text("--name", "NAME", "the rule's stable name, /dev/NAME (default: pinpad)")
                    .to(&Options::ruleName));
    return t;
  }());
  return table;
}

// The help, as this platform's build has it.
std::string usageText() {
  // With simulation the first line reads (--port DEVICE [--baud N] | --simulate [--keys TEXT]);
  // without it the brackets go too, as there is no choice left to group.
  const std::string simulate = kSimulation ? " | --simulate [--keys TEXT]" : "";
  return options().usage(
      std::string("usage: pinpad-host [--plugin PATH] ") + (kSimulation ? "(" : "") +
          "--port DEVICE [--baud N]" + simulate + (kSimulation ? ")" : "") +
          "\n"
          "                   [--ca FILE] [--cert FILE --key FILE] [--record FILE]\n"
          "                   [--trace [--trace-time start|delta|wall]]\n"
          "                   [pin | keys [--open 1|2] [--count N]]\n"
          "       pinpad-host --list\n"
          "       pinpad-host --check PORT [--baud N] [--ca FILE] [--cert FILE --key FILE]\n"
          "       pinpad-host --udev-rule PORT [--name NAME]\n"
          "\n"
          "  pin            one whole PIN entry (the default); shows how many characters came\n"
          "  keys           a key-by-key session until CR, LF or ETX, N keys or 60 seconds\n",
      17,
      "A key-by-key session ended by a signal (Ctrl-C) closes the pad first; a whole\n"
      "PIN entry cannot be stopped inside the module and ends at once.\n"
      "\n"
      "Exit status: 0 for an entry, 1 for a time-out, a line that cannot be used, a\n"
      "module that cannot be loaded or a result that cannot be written, 2 for a\n"
      "usage error, 128+n when ended by signal n. --check: 0 when nothing stands in\n"
      "the way, 1 when something does.\n");
}

const Cli &cli() {
  static const Cli instance("pinpad-host", usageText(), complain);
  return instance;
}

// The words pin and keys, once.
Status mode(Args &args, Options &o) {
  // Takes the arguments the table does not. The --simulate test must come before the general one,
  // or a build without simulation would call it merely unknown. A second word is refused even when
  // it repeats the first: "pin pin" fails as "pin keys" does.
  const std::string &a = args.arg();
  if (a == "--simulate" && !kSimulation) return Status::refused(kNoSimulation);
  if (a != "pin" && a != "keys") return Status::refused(args.unknown());
  if (o.modeGiven) return Status::refused("give one of pin and keys, once");
  o.keyMode = a == "keys";
  o.modeGiven = true;
  return Status();
}

// How the line's name is taken: at --baud, with a TLS line's files.
LineRules lineRules(const Options &o) {
  // Used for both --port and --check, so a checked line is named under the same rules as the line
  // of an exchange.
  LineRules rules;
  rules.baud = o.baud;
  rules.baudGiven = o.baudGiven;
  rules.ca = o.ca;
  rules.cert = o.cert;
  rules.key = o.key;
  return rules;
}

// The options together.
Status checkField(Options &o) {
  // Anything here that belongs to an exchange rules out the field kit. --baud and the TLS files
  // are not counted, because --check takes them as well. --trace-time needs no test of its own:
  // check() has already refused it without --trace, and --trace is counted.
  const bool exchange = !o.port.empty() || o.simulate || o.keysGiven || o.modeGiven || o.trace ||
                        !o.record.empty() || o.openGiven || o.count > 0 || !o.plugin.empty();
  // The sum can be 0 here, when --name alone led to this function; the --name test below then
  // refuses it.
  const int kits = (o.list ? 1 : 0) + (o.udevRule.empty() ? 0 : 1) + (o.checkPort.empty() ? 0 : 1);
  if (kits > 1) return Status::refused("give one of --list, --check and --udev-rule");
  if (exchange) {
    return Status::refused("--list, --check and --udev-rule run instead of an exchange");
  }
  if (!o.ruleName.empty() && o.udevRule.empty()) {
    return Status::refused("--name goes with --udev-rule");
  }
  // An empty name passes both tests and becomes "pinpad" in run().
  if (!o.ruleName.empty() && !ports::validRuleName(o.ruleName)) {
    return Status::refused(
        "--name takes letters, digits, '.', '_' and '-', at most 64, not "
        "beginning with '.' or '-'");
  }
  const LineRules rules = lineRules(o);
  // --list and --udev-rule open no line, so a speed typed for them is refused here, not silently
  // ignored.
  if (o.checkPort.empty()) {
    if (o.baudGiven) return Status::refused("--baud goes with --port or --check");
    return noTlsFiles(rules);
  }
  return parseLine(o.checkPort, rules, o.line);
}

// Runs before run(), which relies on it: it leaves o.line set for --port and --check, and lets no
// mixed set of options through. The --trace-time rule comes first because it holds for the field
// kit and an exchange alike.
Status check(Options &o) {
  const Status stamped = traceTimeNeedsTrace(o.traceTimeGiven, o.trace);
  if (!stamped) return stamped;
  if (o.list || !o.udevRule.empty() || !o.checkPort.empty() || !o.ruleName.empty()) {
    return checkField(o);
  }
  // Equal means both or neither. With --simulate and --port both sides are true; with neither both
  // are false; each case is refused. Exactly one given makes the sides differ.
  if (o.simulate == !o.port.empty()) {
    return Status::refused("give either --port DEVICE or --simulate");
  }
  // Tests the flag and not o.baud, which holds the default speed here and is still used to name
  // the simulated pad's line.
  if (o.baudGiven && o.simulate) return Status::refused("--baud goes with --port");
  if (o.keysGiven && !o.simulate) return Status::refused("--keys goes with --simulate");
  if ((o.openGiven || o.count > 0) && !o.keyMode) {
    return Status::refused("--open and --count go with keys");
  }
  const LineRules rules = lineRules(o);
  if (o.simulate) return noTlsFiles(rules);
  const Status named = parseLine(o.port, rules, o.line);
  if (!named) return named;
  return Status();
}

// The first slot this run calls that the record leaves null.
const char *missingSlot(const Device &d, const Options &o) {
  // Returns the slot's name for the error message, or null when this run has what it calls. A
  // module without readPin can therefore still serve a key-by-key session, and one without
  // openEntry2 can serve --open 1.
  if (d.getDeviceType == nullptr) return "getDeviceType";
  if (!o.keyMode) return d.readPin == nullptr ? "readPin" : nullptr;
  if (o.openCommand == 1 && d.openEntry1 == nullptr) return "openEntry1";
  if (o.openCommand == 2 && d.openEntry2 == nullptr) return "openEntry2";
  if (d.readKey == nullptr) return "readKey";
  if (d.closeEntry == nullptr) return "closeEntry";
  return nullptr;
}

// The record stays the host's for as long as the module is loaded: to the
// end of the program. The module never frees one, so it is held here, where
// a leak checker sees that it is still in use.
Status loadRecord(const std::string &path, const Options &o, Device *&record) {
  static Device *held = nullptr;
  AddDeviceFn addDevice = nullptr;
  const Status loaded = loadModule(path, addDevice);
  if (!loaded) return loaded;
  // Held before the tests below, so a record that is then refused also stays reachable.
  Device *made = held = addDevice();
  if (made == nullptr) return Status::failed("cannot use " + path + ": it gave no device record");
  // Must come before the call to getDeviceType, since that slot is one of those that may be null.
  if (const char *slot = missingSlot(*made, o)) {
    return Status::failed("cannot use " + path + ": its device record has no " + slot +
                          " operation");
  }
  const char *kind = made->getDeviceType();
  if (kind == nullptr || std::string(kind) != "pin") {
    return Status::failed("cannot use " + path + ": it does not drive a PIN pad");
  }
  // Set on success only; after a failure the caller's pointer is still null.
  record = made;
  return Status();
}

// The record's port must be wired before this is called. A count of 0 or more is an entry, a
// negative one a failure whose cause is then asked of the line.
int runPinEntry(Device *record, const Line &line, StatusLine &status) {
  char pin[DRAVOSKPIN_PIN_BUFFER];
  status.startCountdown(DRAVOSKPIN_ENTRY_SECONDS);
  const int32_t count = record->readPin(record, pin);
  status.stopCountdown();
  // Wiped before the result is looked at, so success and failure both pass through it, and over
  // the whole buffer, not just count bytes. Only the count is needed from here on.
  wipeBytes(pin, sizeof pin);
  if (count >= 0) {
    // A count of 4 prints "PIN entered: 4 characters ****", and a count of 1 drops the plural s.
    std::printf("PIN entered: %d character%s %s\n", count, count == 1 ? "" : "s",
                std::string(static_cast<size_t>(count), '*').c_str());
    return cli().end(cli().written());
  }
  // readPin's negative result does not tell a line that never opened from a time-out. The open
  // status is asked first, or a bad device name would be reported as no PIN within the time.
  if (!line.openStatus()) return cli().end(Status::failed(line.openStatus().why()));
  return cli().end(Status::failed("no PIN within " + std::to_string(DRAVOSKPIN_ENTRY_SECONDS) +
                                  " seconds" + (line.hungUp() ? " (the line hung up)" : "")));
}

int runKeySession(Device *record, const Line &line, const Options &o) {
  // Held before the open, not after it: a signal arriving between the two would otherwise end the
  // program with the pad left open.
  restore::holdEndingSignals(true);
  const int32_t opened =
      o.openCommand == 1 ? record->openEntry1(record) : record->openEntry2(record);
  // Nothing was opened, so there is no close command to send. A signal that came meanwhile takes
  // precedence over the error message.
  if (opened < 0) {
    restore::holdEndingSignals(false);
    if (const int signal = restore::heldSignal()) restore::endBySignal(signal);
    return cli().end(Status::failed(line.openStatus().why()));
  }
  // A steady clock, so setting the machine's time neither shortens nor stretches the session. The
  // deadline is tested between reads, so the last readKey may run past it.
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::seconds(DRAVOSKPIN_ENTRY_SECONDS);
  long keys = 0;
  bool ended = false;
  // The pad is open: a signal to end (Ctrl-C, a closed output pipe) ends the
  // session with the close command first, within one readKey.
  while (!ended && !line.hungUp() && restore::heldSignal() == 0 &&
         std::chrono::steady_clock::now() < end) {
    const uint8_t key = record->readKey(record);
    if (key == 0) continue;  // no key within the read time-out
    // The old value of keys picks the separator: none before the first key, a space before each
    // later one. The flush shows a key as it comes, and lineOpen notes that standard output now
    // stands in the middle of a line.
    std::printf("%s%s", keys++ == 0 ? "" : " ", byteName(key));
    std::fflush(stdout);
    restore::lineOpen(1, true);
    // With --count 3 the third key makes keys 3 and ends the session; a key that ends an entry
    // does so sooner.
    ended = protocol::endsEntry(key) || (o.count > 0 && keys == o.count);
  }
  // The order matters: close the pad, then stop holding signals, then end by the one that was
  // held. Released earlier, a signal could end the program before the close command went out.
  record->closeEntry(record);
  restore::holdEndingSignals(false);
  if (const int signal = restore::heldSignal()) restore::endBySignal(signal);
  if (keys > 0) std::putchar('\n');
  restore::lineOpen(1, false);
  const Status written = cli().written();
  // A failed write is reported whatever ended the loop. With the output written, only a session
  // ended by a key or by the count is a success; the rest is a hang-up or a time-out, as a held
  // signal has already been dealt with.
  if (!written || ended) return cli().end(written);
  // A network line whose server ended the connection before the first
  // reply: the open failed after all.
  if (!line.openStatus()) return cli().end(Status::failed(line.openStatus().why()));
  return cli().end(
      Status::failed(line.hungUp() ? "the line hung up" : "the key-by-key session timed out"));
}

// The field kit returns before any keys are parsed or the module is loaded, so it works without a
// module.
int run(Options &o) {
  if (o.list) return field::listCommand(cli());
  if (!o.udevRule.empty()) {
    return field::udevRuleCommand(o.udevRule, o.ruleName.empty() ? "pinpad" : o.ruleName, cli());
  }
  if (!o.checkPort.empty()) return field::checkCommand(o.line, cli());
  SecretText keys;
  const bool typed = o.simulate && !o.keysGiven;
  const Status keysRead = o.keysGiven ? parseKeyText(o.keys, keys) : Status();
  // A malformed --keys text first shows here, after check(), but it is still a usage error and
  // ends as one.
  if (!keysRead) return cli().usageError("--keys: " + keysRead.why());
  o.keys.clear();
  if (o.keyMode && keys.view().find('\0') != std::string::npos) {
    return cli().usageError(
        "--keys: a NUL key cannot be seen in a key-by-key session "
        "(readKey's 0 means no key)");
  }
  if (typed && !standardInputIsTerminal()) {
    return cli().usageError("--simulate needs --keys when standard input is no terminal");
  }

  Device *record = nullptr;
  // Loaded before the line or the simulated pad is made, so an unusable module is reported without
  // touching either.
  const Status loaded = loadRecord(o.plugin.empty() ? defaultModule() : o.plugin, o, record);
  if (!loaded) return cli().end(loaded);

  // Made before the simulation and the trace, which both refer to it, and so destroyed after them.
  StatusLine status(!o.keyMode && standardErrorIsTerminal());
  std::unique_ptr<Simulation> simulation;
  if (o.simulate) {
    const Status simulated = simulate(std::move(keys), typed, o.keyMode, status, simulation);
    if (!simulated) return cli().end(Status::failed(simulated.why()));
    // From here a simulated pad is a serial line like any other, and the rest of the run needs no
    // second path.
    o.line = serialLineName(simulation->device(), o.baud);
  }
  std::unique_ptr<Line> line = makeLine(o.line);

  // The module's port: the line, recorded, traced, as asked.
  scenario::Recorder recorder;
  // Claimed before the exchange, so a file that cannot be written is reported before anyone types
  // a PIN.
  const Status claimed = o.record.empty() ? Status() : recorder.claim(o.record);
  if (!claimed) return cli().end(Status::failed(claimed.why()));
  RecordedPort recorded(recorder, "pinpad-host", line->ops(), line->port());
  // The layers are chosen from the line outwards. With --record and --trace the module calls
  // TracedPort, which calls RecordedPort, which calls the line; without either option the module
  // calls the line directly. ops and port are a pair and must change together, since each set of
  // operations expects its own port.
  const PortOps *ops = &line->ops();
  void *port = line->port();
  if (recorder.isOpen()) {
    ops = &RecordedPort::kOps;
    port = recorded.port();
  }
  Trace trace(stderr);
  trace.stampWith(traceTimeOf(o.traceTime));
  trace.above(&status);
  if (o.trace) line->noteTo([&trace](const std::string &note) { trace.line(note); });
  TracedPort traced(trace, *ops, port);
  // The module reaches the line through these two fields, so both are set before the first open or
  // read.
  record->port = o.trace ? traced.port() : port;
  record->portOps = o.trace ? &TracedPort::kOps : ops;

  int result = o.keyMode ? runKeySession(record, *line, o) : runPinEntry(record, *line, status);
  traced.endRun();
  // Told to the recording before it is closed, so that it can still take in the hang-up.
  if (recorder.isOpen() && line->hungUp()) recorded.hungUp();
  const Status closed = recorder.close();
  // A recording that fails to close turns a success into a failure, but an exchange that already
  // failed keeps its own result and message.
  if (!closed && result == Cli::kDone) result = cli().end(Status::failed(closed.why()));
  // Ended here by hand: left to the end of the scope, it would outlive the line, the recorder and
  // the trace, which are declared after it.
  simulation.reset();
  return result;
}

}  // namespace

// The table, check, run and mode all work on the same Options, which is how what check() stores in
// o.line reaches run().
int hostMain(int argc, char **argv) {
  startTool(Interrupt::Ends);
  return runTool(argc, argv, cli(), options(), check, run, mode);
}

}  // namespace host
}  // namespace pinpad
