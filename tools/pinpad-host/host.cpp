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
#include "dravoskpin.h"
#include "key_text.h"
#include "platform.h"
#include "restore.h"
#include "status_line.h"
#include "trace.h"

namespace pinpad {
namespace host {
namespace {

// The help, as this platform's build has it.
std::string usageText() {
  const std::string simulate = kSimulation ? " | --simulate [--keys TEXT]" : "";
  std::string text =
      std::string("usage: pinpad-host [--plugin PATH] ") + (kSimulation ? "(" : "") +
      "--port DEVICE [--baud N]" + simulate + (kSimulation ? ")" : "") +
      "\n"
      "                   [--trace] [pin | keys [--open 1|2] [--count N]]\n"
      "\n"
      "  pin            one whole PIN entry (the default); shows how many characters came\n"
      "  keys           a key-by-key session until CR, LF or ETX, N keys or 60 seconds\n"
      "  --plugin PATH  the module to load (default: " +
      kDefaultModuleText +
      ");\n"
      "                 a name without a folder is taken in the current folder\n"
      "  --port DEVICE  the serial line the pad is on, e.g. " +
      kPortExample +
      "\n"
      "  --baud N       its speed: 1200, 2400, 4800, 9600 (the default), 19200, 38400,\n"
      "                 57600, 115200 or 230400\n";
  if (kSimulation) {
    text +=
        "  --simulate     a simulated pad on a pseudo-terminal\n"
        "  --keys TEXT    the keys it sends, with C escapes: \\r \\n \\b \\t \\e \\0 \\\\ \\xNN;\n"
        "                 other users of the machine can see them (process list, shell\n"
        "                 history), so they are for tests. Without --keys, from the\n"
        "                 keyboard when that is a terminal\n";
  }
  text +=
      "  --trace        every port call on standard error; keys shown as *\n"
      "  --open 1|2     the open command of a key-by-key session (default 1)\n"
      "  --count N      end a key-by-key session after N keys\n"
      "  --help, --version\n"
      "\n"
      "A key-by-key session ended by a signal (Ctrl-C) closes the pad first; a whole\n"
      "PIN entry cannot be stopped inside the module and ends at once.\n"
      "\n"
      "Exit status: 0 for an entry, 1 for a time-out, a line that cannot be used, a\n"
      "module that cannot be loaded or a result that cannot be written, 2 for a\n"
      "usage error, 128+n when ended by signal n.\n";
  return text;
}

constexpr int kEntered = 0, kFailed = 1, kUsageError = 2;

struct Options {
  std::string plugin;
  std::string port;
  long baud = 9600;
  bool baudGiven = false;
  bool simulate = false;
  bool keysGiven = false;
  SecretText keys;
  bool trace = false;
  bool keyMode = false;
  long openCommand = 1;
  bool openGiven = false;
  long count = 0;  // 0: no limit
};

int usageError(const std::string &why) {
  complain("pinpad-host: " + why + "\n" + usageReminder("pinpad-host", usageText().c_str()));
  return kUsageError;
}

int failed(const std::string &why) {
  std::fflush(stdout);  // what came before, on its own line before this
  complain("pinpad-host: " + why + "\n");
  return kFailed;
}

bool outputWritten() {
  errno = 0;
  return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

int cannotWrite() {
  const int why = errno;
  complain(std::string("pinpad-host: cannot write the result to standard output: ") +
           strerror(why != 0 ? why : EIO) + "\n");
  return kFailed;
}

// Returns -1 when the options are good, else the exit status.
int parse(int argc, char **argv, Options &o) {
  Args args(argc, argv);
  bool modeGiven = false;
  while (args.next()) {
    const std::string a = args.arg();
    bool good = true;
    if (a == "--help" || a == "-h") {
      std::fputs(usageText().c_str(), stdout);
      return outputWritten() ? kEntered : cannotWrite();
    } else if (a == "--version") {
      std::printf("pinpad-host %s\n", PINPAD_TOOLS_VERSION);
      return outputWritten() ? kEntered : cannotWrite();
    } else if (a == "--plugin") {
      good = args.value(o.plugin);
    } else if (a == "--port") {
      good = args.value(o.port);
    } else if (a == "--baud") {
      std::string text;
      if (!args.value(text)) return usageError(args.error());
      char *end = nullptr;
      errno = 0;
      o.baud = std::strtol(text.c_str(), &end, 10);
      if (errno != 0 || end == text.c_str() || *end != '\0' || !isSerialSpeed(o.baud)) {
        return usageError("--baud takes a serial speed: 1200, 2400, 4800, 9600, 19200, "
                          "38400, 57600, 115200 or 230400");
      }
      o.baudGiven = true;
    } else if (a == "--keys") {
      good = o.keysGiven = args.value(o.keys);
    } else if (a == "--open") {
      good = o.openGiven = args.number(1, 2, o.openCommand);
    } else if (a == "--count") {
      good = args.number(1, INT_MAX, o.count);
    } else if (a == "--simulate") {
      if (!kSimulation) return usageError(kNoSimulation);
      good = o.simulate = args.flag();
    } else if (a == "--trace") {
      good = o.trace = args.flag();
    } else if (a == "pin" || a == "keys") {
      if (modeGiven) return usageError("give one of pin and keys, once");
      o.keyMode = a == "keys";
      modeGiven = true;
    } else {
      return usageError(args.unknown());
    }
    if (!good) return usageError(args.error());
  }
  if (o.simulate == !o.port.empty()) {
    return usageError("give either --port DEVICE or --simulate");
  }
  if (o.baudGiven && o.simulate) return usageError("--baud goes with --port");
  if (o.keysGiven && !o.simulate) return usageError("--keys goes with --simulate");
  if ((o.openGiven || o.count > 0) && !o.keyMode) {
    return usageError("--open and --count go with keys");
  }
  return -1;
}

// The host keeps its record for as long as the module is loaded.
Device *gRecord = nullptr;

// The first slot this run calls that the record leaves null.
const char *missingSlot(const Device &d, const Options &o) {
  if (d.getDeviceType == nullptr) return "getDeviceType";
  if (!o.keyMode) return d.readPin == nullptr ? "readPin" : nullptr;
  if (o.openCommand == 1 && d.openEntry1 == nullptr) return "openEntry1";
  if (o.openCommand == 2 && d.openEntry2 == nullptr) return "openEntry2";
  if (d.readKey == nullptr) return "readKey";
  if (d.closeEntry == nullptr) return "closeEntry";
  return nullptr;
}

bool loadRecord(const std::string &path, const Options &o, std::string &error) {
  AddDeviceFn addDevice = loadModule(path, error);
  if (addDevice == nullptr) return false;
  gRecord = addDevice();
  if (gRecord == nullptr) {
    error = "cannot use " + path + ": it gave no device record";
    return false;
  }
  if (const char *slot = missingSlot(*gRecord, o)) {
    error = "cannot use " + path + ": its device record has no " + slot + " operation";
    return false;
  }
  const char *kind = gRecord->getDeviceType();
  if (kind == nullptr || std::string(kind) != "pin") {
    error = "cannot use " + path + ": it does not drive a PIN pad";
    return false;
  }
  return true;
}

int cannotOpen(const Line &line) { return failed(line.openFailure()); }

int runPinEntry(const Line &line, StatusLine &status) {
  char pin[DRAVOSKPIN_PIN_BUFFER];
  status.startCountdown(DRAVOSKPIN_ENTRY_SECONDS);
  const int32_t count = gRecord->readPin(gRecord, pin);
  status.stopCountdown();
  wipeBytes(pin, sizeof pin);
  if (count >= 0) {
    std::printf("PIN entered: %d character%s %s\n", count, count == 1 ? "" : "s",
                std::string(static_cast<size_t>(count), '*').c_str());
    return outputWritten() ? kEntered : cannotWrite();
  }
  if (!line.openFailure().empty()) return cannotOpen(line);
  return failed("no PIN within " + std::to_string(DRAVOSKPIN_ENTRY_SECONDS) + " seconds" +
                (line.hungUp() ? " (the line hung up)" : ""));
}

int runKeySession(const Line &line, const Options &o) {
  restore::holdEndingSignals(true);
  const int32_t opened = o.openCommand == 1 ? gRecord->openEntry1(gRecord)
                                            : gRecord->openEntry2(gRecord);
  if (opened < 0) {
    restore::holdEndingSignals(false);
    if (const int signal = restore::heldSignal()) restore::endBySignal(signal);
    return cannotOpen(line);
  }
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::seconds(DRAVOSKPIN_ENTRY_SECONDS);
  long keys = 0;
  bool ended = false;
  // The pad is open: a signal to end (Ctrl-C, a closed output pipe) ends the
  // session with the close command first, within one readKey.
  while (!ended && !line.hungUp() && restore::heldSignal() == 0 &&
         std::chrono::steady_clock::now() < end) {
    const uint8_t key = gRecord->readKey(gRecord);
    if (key == 0) continue;  // no key within the read time-out
    std::printf("%s%s", keys++ == 0 ? "" : " ", byteName(key));
    std::fflush(stdout);
    restore::lineOpen(1, true);
    ended = key == 0x0D || key == 0x0A || key == 0x03 || (o.count > 0 && keys == o.count);
  }
  gRecord->closeEntry(gRecord);
  restore::holdEndingSignals(false);
  if (const int signal = restore::heldSignal()) restore::endBySignal(signal);
  if (keys > 0) std::putchar('\n');
  restore::lineOpen(1, false);
  if (!outputWritten()) return cannotWrite();
  if (ended) return kEntered;
  return failed(line.hungUp() ? "the line hung up" : "the key-by-key session timed out");
}

int run(Options &o) {
  SecretText keys;
  std::string error;
  const bool typed = o.simulate && !o.keysGiven;
  if (o.keysGiven && !parseKeyText(o.keys, keys, error)) {
    return usageError("--keys: " + error);
  }
  o.keys.clear();
  if (o.keyMode && keys.view().find('\0') != std::string::npos) {
    return usageError("--keys: a NUL key cannot be seen in a key-by-key session "
                      "(readKey's 0 means no key)");
  }
  if (typed && !standardInputIsTerminal()) {
    return usageError("--simulate needs --keys when standard input is no terminal");
  }

  if (!loadRecord(o.plugin.empty() ? defaultModule() : o.plugin, o, error)) {
    return failed(error);
  }

  StatusLine status(!o.keyMode && standardErrorIsTerminal());
  std::unique_ptr<Simulation> simulation;
  std::string device = o.port;
  if (o.simulate) {
    simulation = simulate(std::move(keys), typed, o.keyMode, status, error);
    if (simulation == nullptr) return failed(error);
    device = simulation->device();
  }
  std::unique_ptr<Line> line = serialLine(device, o.baud);

  Trace trace(stderr);
  trace.above(&status);
  TracedPort traced(trace, line->ops(), line->port());
  gRecord->port = o.trace ? traced.port() : line->port();
  gRecord->portOps = o.trace ? &TracedPort::kOps : &line->ops();

  const int result = o.keyMode ? runKeySession(*line, o) : runPinEntry(*line, status);
  traced.endRun();
  simulation.reset();
  return result;
}

}  // namespace

int hostMain(int argc, char **argv) {
  startUp();
  Options o;
  int status = parse(argc, argv, o);
  if (status < 0) status = run(o);
  restore::restoreAll();
  return status;
}

}  // namespace host
}  // namespace pinpad
