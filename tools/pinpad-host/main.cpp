// pinpad-host: a reference host for the dravoskpin module. It loads the
// module by path, as any host does, wires the module's port operations to a
// serial line (or to a simulated pad on a pseudo-terminal) and runs a whole
// PIN entry or a key-by-key session. The keys typed are never shown.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dravoskpin.h"
#include "key_text.h"
#include "serial_port.h"
#include "simulator.h"
#include "status_line.h"

namespace {

const char kUsage[] =
    "usage: pinpad-host [--plugin PATH] (--port DEVICE [--baud N] | --simulate [--keys TEXT])\n"
    "                   [pin | keys [--open 1|2] [--count N]]\n"
    "\n"
    "  pin            one whole PIN entry (the default); shows how many characters came\n"
    "  keys           a key-by-key session until CR or ETX, N keys or 60 seconds\n"
    "  --plugin PATH  the module to load (default: dravoskpin.so beside this program)\n"
    "  --port DEVICE  the serial line the pad is on, e.g. /dev/ttyUSB0\n"
    "  --baud N       its speed, 1200 to 230400 (default 9600)\n"
    "  --simulate     a simulated pad on a pseudo-terminal\n"
    "  --keys TEXT    the keys it sends, with C escapes: \\r \\n \\b \\xNN;\n"
    "                 without --keys, from the keyboard when that is a terminal\n"
    "  --open 1|2     the open command of a key-by-key session (default 1)\n"
    "  --count N      end a key-by-key session after N keys\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 for an entry, 1 for a time-out or a port that cannot be used,\n"
    "2 for a usage error.\n";

// None of these is negative, which leaves -1 free for parse to mean "carry on".
constexpr int kEntered = 0, kFailed = 1, kUsageError = 2;

// The Given flags tell a typed value from a default, so that "--simulate --baud 9600" is refused
// although 9600 is the default. count needs no flag: parse accepts nothing below 1, so 0 can only
// mean it was not given.
struct Options {
  std::string plugin;
  std::string port;
  long baud = 9600;
  bool baudGiven = false;
  bool simulate = false;
  bool keysGiven = false;
  std::string keys;
  bool keyMode = false;
  int openCommand = 1;
  bool openGiven = false;
  long count = 0;  // 0: no limit
};

// Returns the exit status so that a caller can report and leave in one statement.
int usageError(const std::string &why) {
  std::fprintf(stderr, "pinpad-host: %s\n\n%s", why.c_str(), kUsage);
  return kUsageError;
}

// Accepts decimal text within low to high, both included. errno is cleared first because strtol
// sets it on overflow but does not reset it on success. An unmoved end means no digits, and a
// leftover character refuses "96x". On failure value keeps what it had, so a default survives.
bool parseNumber(const char *text, long low, long high, long &value) {
  char *end = nullptr;
  errno = 0;
  const long parsed = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) {
    return false;
  }
  value = parsed;
  return true;
}

// Returns -1 when the options are good, else the exit status.
int parse(int argc, char **argv, Options &o) {
  bool modeGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Returns at once, so the checks on combinations after the loop do not apply; a bad argument
    // standing earlier on the line is still reported first.
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return kEntered;
    } else if (arg == "--version") {
      std::printf("pinpad-host %s\n", PINPAD_HOST_VERSION);
      return kEntered;
    } else if (arg == "--plugin" || arg == "--port" || arg == "--baud" ||
               arg == "--keys" || arg == "--open" || arg == "--count") {
      if (i + 1 >= argc) return usageError(arg + " needs a value");
      // The next argument is the value whatever it looks like, so key text may begin with a dash.
      const char *v = argv[++i];
      if (arg == "--plugin") {
        o.plugin = v;
      } else if (arg == "--port") {
        o.port = v;
      } else if (arg == "--baud") {
        // Only the form is checked here; main asks speedForBaud whether the number is a speed the
        // line can have.
        if (!parseNumber(v, 1, LONG_MAX, o.baud)) return usageError("--baud takes a number");
        o.baudGiven = true;
      } else if (arg == "--keys") {
        o.keys = v;
        o.keysGiven = true;
      } else if (arg == "--open") {
        long which = 0;
        if (!parseNumber(v, 1, 2, which)) return usageError("--open takes 1 or 2");
        o.openCommand = static_cast<int>(which);
        o.openGiven = true;
      } else {
        if (!parseNumber(v, 1, INT_MAX, o.count)) {
          return usageError("--count takes a number of at least 1");
        }
      }
    } else if (arg == "--simulate") {
      o.simulate = true;
    } else if ((arg == "pin" || arg == "keys") && !modeGiven) {
      o.keyMode = arg == "keys";
      modeGiven = true;
    } else {
      return usageError("unexpected argument '" + arg + "'");
    }
  }
  // True when both or neither are given: with --simulate and a port it compares true with true,
  // with neither false with false. An empty device name counts as no port.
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

// The module built beside this program, or, once installed, the one in the
// plug-in folder of the same prefix.
std::string defaultModule() {
  char path[PATH_MAX];
  // readlink adds no terminator, so the string below is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "dravoskpin.so";
  std::string self(path, static_cast<size_t>(n));
  // Keeps the trailing slash, so "/opt/x/pinpad-host" gives "/opt/x/" and file names can be
  // appended directly.
  const std::string folder = self.substr(0, self.rfind('/') + 1);
  const std::string beside = folder + "dravoskpin.so";
  if (access(beside.c_str(), F_OK) == 0) return beside;
  return folder + PINPAD_HOST_INSTALLED_MODULE;
}

// The host keeps its record for as long as the module is loaded.
Device *gRecord = nullptr;

// Sets gRecord, which both run functions use, so it must succeed before either is called. The
// dlopen handle is not closed anywhere, which keeps the module's code mapped until the program
// exits. A module is accepted only if it exports addDevice, returns a record and reports the type
// "pin".
bool loadModule(const std::string &path, std::string &error) {
  void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    error = "cannot load " + path + ": " + dlerror();
    return false;
  }
  AddDeviceFn addDevice = reinterpret_cast<AddDeviceFn>(dlsym(module, "addDevice"));
  if (addDevice == nullptr) {
    error = path + " has no addDevice";
    return false;
  }
  gRecord = addDevice();
  if (gRecord == nullptr) {
    error = path + " gave no device record";
    return false;
  }
  const char *kind = gRecord->getDeviceType();
  // The null test must come first, since building a std::string from a null pointer is undefined.
  if (kind == nullptr || std::string(kind) != "pin") {
    error = path + " does not drive a PIN pad";
    return false;
  }
  return true;
}

// Uses the errno saved in the port, because the global one may have changed since the open failed.
int cannotOpen(const pinpad::SerialPort &port) {
  std::fprintf(stderr, "pinpad-host: cannot open %s: %s\n", port.device.c_str(),
               strerror(port.openError));
  return kFailed;
}

// The digits stay in the local buffer and only their number is reported. A negative count covers
// both a failed open and an entry that did not complete; port.openError tells the two apart.
int runPinEntry(pinpad::SerialPort &port, pinpad::StatusLine &status) {
  char pin[DRAVOSKPIN_PIN_BUFFER];
  status.startCountdown(DRAVOSKPIN_ENTRY_SECONDS);
  const int32_t count = gRecord->readPin(gRecord, pin);
  status.stopCountdown();
  // Wiped before any branch can return. A plain memset could be optimised away here, as the buffer
  // is not read again.
  explicit_bzero(pin, sizeof pin);
  if (count >= 0) {
    std::printf("PIN entered: %d character%s %s\n", count, count == 1 ? "" : "s",
                std::string(static_cast<size_t>(count), '*').c_str());
    return kEntered;
  }
  if (port.openError != 0) return cannotOpen(port);
  std::fprintf(stderr, "pinpad-host: no PIN within %d seconds%s\n",
               DRAVOSKPIN_ENTRY_SECONDS, port.hungUp ? " (the line hung up)" : "");
  return kFailed;
}

// Opens with the chosen command, polls readKey until a key ends the session, the line hangs up or
// time runs out, then closes. Once the open has worked, every way out of the loop passes through
// closeEntry.
int runKeySession(pinpad::SerialPort &port, const Options &o) {
  const int32_t opened = o.openCommand == 1 ? gRecord->openEntry1(gRecord)
                                            : gRecord->openEntry2(gRecord);
  if (opened < 0) return cannotOpen(port);
  // Counted from after the open, on a clock that changes to the system time do not move. It is
  // tested only between reads, so the last readKey may finish slightly past it.
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::seconds(DRAVOSKPIN_ENTRY_SECONDS);
  long keys = 0;
  bool ended = false;
  while (!ended && !port.hungUp && std::chrono::steady_clock::now() < end) {
    const uint8_t key = gRecord->readKey(gRecord);
    if (key == 0) continue;  // no key within the read time-out
    // The post-increment puts a space before each key but the first, and leaves keys already
    // counting this one for the limit test below.
    std::printf("%s%s", keys++ == 0 ? "" : " ", pinpad::keyName(key).c_str());
    // No newline has been written yet, so a line-buffered terminal would otherwise hold the names
    // back.
    std::fflush(stdout);
    // CR or ETX ends the session and counts as a key itself; with --count 4 the fourth key ends
    // it, whatever it is.
    ended = key == 0x0D || key == 0x03 || (o.count > 0 && keys == o.count);
  }
  gRecord->closeEntry(gRecord);
  if (keys > 0) std::putchar('\n');
  // Tested before the failure message, so a session that got its ending key succeeds even if the
  // line hung up with it.
  if (ended) return kEntered;
  std::fprintf(stderr, "pinpad-host: %s\n",
               port.hungUp ? "the line hung up"
                           : "the key-by-key session timed out");
  return kFailed;
}

}  // namespace

// Settles all option errors first, so that they exit with 2 before a module is loaded or a
// terminal touched. Then it loads the module, prepares the line or the simulated pad, attaches the
// port to the record and runs one exchange.
int main(int argc, char **argv) {
  Options o;
  const int parsed = parse(argc, argv, o);
  if (parsed >= 0) return parsed;

  pinpad::SerialPort port;
  // Also stores the termios speed in the port; a simulated pad keeps the default.
  if (!o.simulate && !pinpad::speedForBaud(o.baud, port.speed)) {
    return usageError("--baud " + std::to_string(o.baud) + " is not a serial speed");
  }
  std::string keys, error;
  const bool keyboard = o.simulate && !o.keysGiven;
  if (o.keysGiven && !pinpad::parseKeyText(o.keys, keys, error)) {
    return usageError("--keys: " + error);
  }
  if (keyboard && !isatty(STDIN_FILENO)) {
    return usageError("--simulate needs --keys when standard input is no terminal");
  }

  if (!loadModule(o.plugin.empty() ? defaultModule() : o.plugin, error)) {
    std::fprintf(stderr, "pinpad-host: %s\n", error.c_str());
    return kFailed;
  }

  // Declared before the simulator, which keeps a pointer to it and uses it from its thread: locals
  // are destroyed in reverse order, so the status line outlives its user.
  pinpad::StatusLine status(!o.keyMode && isatty(STDERR_FILENO));
  pinpad::PadSimulator simulator;
  if (o.simulate) {
    if (!simulator.start(keys, keyboard, &status, error)) {
      std::fprintf(stderr, "pinpad-host: %s\n", error.c_str());
      return kFailed;
    }
    // The pseudo-terminal's name exists only once start has succeeded.
    port.device = simulator.device();
    if (keyboard) {
      std::fprintf(stderr, "Simulated pad: type the %s, then Enter.\n",
                   o.keyMode ? "keys" : "PIN");
    }
  } else {
    port.device = o.port;
  }
  // Both fields must be set before the run functions call into the module. The record borrows
  // port, a local of main, so no module call may use it after main returns.
  gRecord->port = &port;
  gRecord->portOps = &pinpad::kSerialPortOps;

  const int status_code = o.keyMode ? runKeySession(port, o) : runPinEntry(port, status);
  // Joins the pad's thread and puts the keyboard's settings back before the locals go away.
  simulator.stop();
  return status_code;
}
