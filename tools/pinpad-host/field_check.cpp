// SPDX-License-Identifier: MIT
// --check: the line opened as an exchange opens it, and what stands in the
// way of one said in the order a technician meets it at a site: the device
// is not there, this user may not open it, another program holds it, the
// line is not at the pad's speed, and what is known to get in a pad's way
// (ports::advise). The findings go to standard output, each a line that
// names the line, with what to do indented below it; standard error
// carries the program's failure line alone, as for every other failure.
// Nothing that came from the line is ever shown: of the bytes that come
// back only their count.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <linux/serial.h>
#endif

#include "cli.h"
#include "clock.h"
#include "field.h"
#include "key_text.h"
#include "line.h"
#include "protocol.h"
#include "wait.h"

namespace pinpad {
namespace host {
namespace field {
namespace {

// A pad at rest answers the close command with nothing: whatever comes
// back within this long is the line's doing, not the pad's.
constexpr int kListenMs = 500;
// The close command is one byte: it has left long before this.
constexpr int kSendMs = 1000;

// What a check found, said as it is found.
class Report {
 public:
  // One thing in the way: `what` on a line of its own, then what to do,
  // a line each, indented.
  void inTheWay(const std::string &what, const std::vector<std::string> &todo = {}) {
    ++count_;
    say(what);
    for (const std::string &line : todo) say("  " + line);
  }
  void say(const std::string &text) const {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
  }
  int count() const { return count_; }

 private:
  int count_ = 0;
};

std::string plural(long n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string joined(const std::vector<std::string> &parts, const char *between) {
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? "" : between) + parts[i];
  return text;
}

// The speeds --baud takes, for a technician to try.
std::string speedsText() {
  std::vector<std::string> speeds;
  for (long speed : kSerialSpeeds) speeds.push_back(std::to_string(speed));
  return joined(speeds, ", ");
}

// A port of --list on one line, for a technician to tell which is the pad's.
std::string portLine(const ports::Port &port) {
  std::vector<std::string> facts;
  switch (port.kind) {
    case ports::Kind::Usb: {
      std::string what = port.maker;
      if (!port.product.empty()) what += (what.empty() ? "" : " ") + port.product;
      if (!what.empty()) facts.push_back(what);
      if (!port.vid.empty()) facts.push_back("USB " + port.vid + ":" + port.pid);
      if (!port.serial.empty()) facts.push_back("serial " + port.serial);
      break;
    }
    case ports::Kind::BuiltIn:
      facts.push_back("a built-in UART");
      break;
    case ports::Kind::PseudoTerminal:
      facts.push_back("a pseudo-terminal");
      break;
    case ports::Kind::Other:
      break;
  }
  if (facts.empty() && !port.description.empty()) facts.push_back(port.description);
  return port.device + (facts.empty() ? "" : " (" + joined(facts, ", ") + ")");
}

// The device is not there: what the machine has instead.
void notThere(const std::string &why, Report &report) {
  std::vector<ports::Port> all;
  if (!ports::listPorts(all)) {
    // A build that cannot list has nothing to offer instead.
    report.inTheWay(why);
    return;
  }
  if (all.empty()) {
    report.inTheWay(why, {"pinpad-host --list sees no serial port at all: is the adapter plugged "
                          "in? (dmesg says what the system made of it when it was)"});
    return;
  }
  std::vector<std::string> todo = {"pinpad-host --list sees these instead:"};
  for (const ports::Port &port : all) todo.push_back("  " + portLine(port));
  report.inTheWay(why, todo);
}

// What ports::advise says of `port` knowing only what `keep` leaves of it:
// the open itself tells whether this user may open the line and whether
// another program holds it, and each is said where the open tells it.
template <typename Keep>
std::vector<std::string> notesOn(const ports::Port &port, const ports::Services &services,
                                 Keep keep) {
  ports::Port known;
  known.device = port.device;
  keep(port, known);
  ports::advise(known, services);
  return known.notes;
}

std::vector<std::string> latencyNotes(const ports::Port &port) {
  return notesOn(port, ports::Services(), [](const ports::Port &from, ports::Port &to) {
    to.latencyTimerMs = from.latencyTimerMs;
  });
}

// The rest: what else is known to get in a pad's way.
std::vector<std::string> otherNotes(const ports::Port &port, const ports::Services &services) {
  return notesOn(port, services, [](const ports::Port &from, ports::Port &to) {
    to = from;
    to.access = ports::Access();
    to.holders.clear();
    to.latencyTimerMs = -1;
    to.notes.clear();
  });
}

void sayNotes(const std::string &device, const std::vector<std::string> &notes, Report &report) {
  for (const std::string &note : notes) report.inTheWay(device + ": " + note);
}

#if !defined(_WIN32)
std::vector<std::string> permissionNotes(const ports::Port &port) {
  return notesOn(port, ports::Services(),
                 [](const ports::Port &from, ports::Port &to) { to.access = from.access; });
}

std::vector<std::string> holderNotes(const ports::Port &port) {
  return notesOn(port, ports::Services(),
                 [](const ports::Port &from, ports::Port &to) { to.holders = from.holders; });
}

// Whether another program keeps the line from this one, as the serial
// line's open is kept from it: by TIOCEXCL or by the advisory lock.
bool heldElsewhere(const std::string &device) {
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == EBUSY;
  const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return locked;
}

// A device that opens and is no terminal (/dev/null, say); false where it
// cannot be told.
bool isNoTerminal(const std::string &device) {
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool no = !isatty(fd);
  close(fd);
  return no;
}

// Why the open failed, in the order a technician can act on it.
void whyNotOpened(const ports::Port &port, const std::string &device, const Status &opened,
                  Report &report) {
  struct stat st;
  if (stat(device.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
      notThere(opened.why(), report);
      return;
    }
  } else if (!S_ISCHR(st.st_mode) ||
             (port.kind == ports::Kind::Other && isNoTerminal(device))) {
    // A folder, a file, a pipe or a device that is no terminal and no port
    // the system knows: not the pad's line, whichever it was meant to be.
    notThere(opened.why(), report);
    return;
  }
  // The line's own words on a refusal advise to join the group even to a
  // user who is in it and has only to log in again: the note knows which.
  if (port.access.known && !port.access.mayOpen) {
    sayNotes(device, permissionNotes(port), report);
    return;
  }
  if (heldElsewhere(device)) {
    if (port.holders.empty()) {
      report.inTheWay(device +
                          ": in use by another program, one this user cannot see (root's, "
                          "say)",
                      {"sudo pinpad-host --list names it."});
    } else {
      sayNotes(device, holderNotes(port), report);
    }
    return;
  }
  if (faccessat(AT_FDCWD, device.c_str(), R_OK | W_OK, AT_EACCESS) != 0 && errno == EACCES) {
    report.inTheWay(opened.why(), {"ls -l " + device +
                                   " says whose it is; ask whoever runs this machine for read "
                                   "and write on it."});
    return;
  }
  report.inTheWay(opened.why(), {"Unplug the adapter and plug it in again; dmesg says what the "
                                 "system made of it."});
}
#endif

// Where the kernel's usb-serial driver shows the latency timer of the
// adapter whose device (its own name, not a stable name's) is `device`.
std::string latencyTimerFile(const std::string &device) {
  return "/sys/bus/usb-serial/devices/" + device.substr(device.rfind('/') + 1) + "/latency_timer";
}

// Framing, parity, overrun and break errors the line's driver counted.
struct LineErrors {
  long framing = 0, parity = 0, overrun = 0, breaks = 0;
};

// False where the driver counts none (a pseudo-terminal, Windows).
bool lineErrors(const Line &line, LineErrors &errors) {
#if defined(__linux__) && defined(TIOCGICOUNT)
  // The serial line is read without waiting: what it waits on is its
  // descriptor.
  struct serial_icounter_struct counts;
  memset(&counts, 0, sizeof counts);
  if (ioctl(line.waitItem(kReadable).what, TIOCGICOUNT, &counts) != 0) return false;
  errors.framing = counts.frame;
  errors.parity = counts.parity;
  errors.overrun = static_cast<long>(counts.overrun) + counts.buf_overrun;
  errors.breaks = counts.brk;
  return true;
#else
  static_cast<void>(line);
  static_cast<void>(errors);
  return false;
#endif
}

// The close command, out on the line: it ends any session and asks for no
// reply.
Status sendClose(Line &line) {
  const unsigned char *command = protocol::kCloseCommand;
  const size_t length = sizeof protocol::kCloseCommand;
  const int64_t giveUp = nowMs() + kSendMs;
  size_t sent = 0;
  while (sent < length) {
    size_t taken = 0;
    const Status written = line.writeSome(command + sent, length - sent, taken);
    if (!written) return written;
    sent += taken;
    if (sent < length) {
      if (nowMs() >= giveUp) {
        return Status::failed("cannot write to " + line.name() + ": it takes no byte");
      }
      const WaitItem item = line.waitItem(kWritable);
      if (item.polled) {
        sleepMs(kPolledMs);
      } else {
        waitFor(item.what, kWritable, 20);
      }
    }
  }
  while (line.unsent() > 0 && nowMs() < giveUp) sleepMs(5);
  return Status();
}

// How many bytes come within kListenMs: counted, never kept.
Status countBack(Line &line, long &count) {
  count = 0;
  unsigned char bytes[256];
  const int64_t until = nowMs() + kListenMs;
  for (int64_t left; (left = until - nowMs()) > 0;) {
    const WaitItem item = line.waitItem(kReadable);
    if (item.polled) {
      sleepMs(kPolledMs);
    } else if (waitFor(item.what, kReadable, static_cast<int>(left)) <= 0) {
      continue;
    }
    size_t got = 0;
    const Status read = line.readSome(bytes, sizeof bytes, got);
    wipeBytes(bytes, got);
    if (!read) return read;
    count += static_cast<long>(got);
  }
  return Status();
}

// After one harmless command: whether the line is at the pad's speed, as
// far as its driver's error counts and the bytes that came back tell.
void checkSpeed(Line &line, const LineName &name, Report &report, std::string &checked) {
  LineErrors before, after;
  const bool counts = !name.onNetwork() && lineErrors(line, before);
  const Status sent = sendClose(line);
  if (!sent) {
    report.inTheWay(sent.why(),
                    {"Nothing leaves on this line: its output was stopped by another program, or "
                     "the adapter hangs (unplug it and plug it in again); on a pseudo-terminal, "
                     "the program at its other end reads nothing."});
    return;
  }
  long back = 0;
  const Status heard = countBack(line, back);
  if (!heard) {
    report.inTheWay(heard.why());
    return;
  }
  const bool counted = counts && lineErrors(line, after);
  std::vector<std::string> wrong;
  if (counted) {
    const struct {
      long count;
      const char *one, *many;
    } kinds[] = {{after.framing - before.framing, "framing error", "framing errors"},
                 {after.parity - before.parity, "parity error", "parity errors"},
                 {after.overrun - before.overrun, "overrun", "overruns"},
                 {after.breaks - before.breaks, "break", "breaks"}};
    for (const auto &kind : kinds) {
      if (kind.count > 0) wrong.push_back(plural(kind.count, kind.one, kind.many));
    }
  }
  if (back > 0) wrong.push_back(plural(back, "byte came back", "bytes came back"));
  // A network line's errors are the server's, and it tells none.
  const std::string uncounted =
      counted || name.onNetwork()
          ? ""
          : " (its driver counts no line errors: only what came back tells)";
  const std::string speed = name.settings.text();
  if (!wrong.empty() && name.kind == LineName::Kind::Tcp) {
    // The speed is the server's, set where the server is set up; and a
    // port that greets (a console, a login) is no pad's line at all.
    report.inTheWay(
        name.name + ": " + joined(wrong, ", ") +
            " to the close command (0x83), where a pad at rest answers nothing: the server's "
            "line is not at the pad's speed, or this port is not the pad's line",
        {"Set the pad's speed in the server's configuration of this port (for ser2net, the "
         "connector's 9600n81), and check that the port is the pad's and not a console or a "
         "login."});
    return;
  }
  if (!wrong.empty()) {
    report.inTheWay(
        name.name + ": not at the pad's speed, it seems: after the close command (0x83) at " +
            speed + ", " + joined(wrong, ", ") + ", where a pad at rest answers nothing" +
            uncounted,
        {"Give the pad's speed with --baud (" + speedsText() +
         "): its settings or its manual say which. If every speed gives the same, look at the "
         "cable and its wiring."});
    return;
  }
  checked =
      (name.kind == LineName::Kind::Tcp ? std::string() : "opened at " + speed + "; ") + "no byte came back to the close command (0x83) within " +
      std::to_string(kListenMs) + " ms" +
      (counted ? " and the line counted no framing, parity, overrun or break error" : uncounted);
}

// The exit status: standard output has said what was found, and standard
// error has the failure line alone.
int finish(const Report &report, const LineName &name, const Cli &cli) {
  const Status written = cli.written();
  if (!written) return cli.end(written);
  if (report.count() == 0) return Cli::kDone;
  return cli.end(Status::failed("--check " + name.name + ": " +
                                plural(report.count(), "thing stands", "things stand") +
                                " in the way of an exchange (said above)"));
}

int checkNetwork(const LineName &name, const Cli &cli) {
  Report report;
  std::unique_ptr<Line> line = makeLine(name);
  std::vector<std::string> notes;
  line->noteTo([&notes](const std::string &note) { notes.push_back(note); });
  if (!line->open(Line::Mode::NonBlocking)) {
    report.inTheWay(line->openStatus().why());
  } else {
    for (const std::string &note : notes) report.say(note);
    // What the server's line sends back tells, as on a serial line,
    // whether a pad at the right speed is at its end.
    std::string checked;
    checkSpeed(*line, name, report, checked);
    line->close();
    if (report.count() == 0) {
      report.say(name.name + ": nothing stands in the way: connected, set up and closed; " +
                 checked +
                 (name.kind == LineName::Kind::Tcp
                      ? " (over tcp:// the speed is the server's own setting, not set here)"
                      : ""));
    }
  }
  return finish(report, name, cli);
}

}  // namespace

int checkCommand(const LineName &name, const Cli &cli) {
  if (name.onNetwork()) return checkNetwork(name, cli);
  Report report;
  const std::string &device = name.name;
  // Looked at before the open: who holds it then is another program.
  ports::Port port;
  const bool described = ports::describePort(device, port).ok();
  std::vector<std::string> checked;
  std::unique_ptr<Line> line = makeLine(name);
  const Status opened = line->open(Line::Mode::NonBlocking);
  if (!opened) {
#if !defined(_WIN32)
    whyNotOpened(port, device, line->openStatus(), report);
#else
    // A COM port that is not there is one the system does not describe.
    if (!described) {
      notThere(line->openStatus().why(), report);
    } else {
      report.inTheWay(line->openStatus().why());
    }
#endif
  } else {
    std::string speed;
    checkSpeed(*line, name, report, speed);
    if (!speed.empty()) checked.push_back(speed);
    line->close();
#if !defined(_WIN32)
    // A pseudo-terminal is held by the program that made it, by nature; a
    // serial line held by another program besides loses to it what the
    // pad sends.
    if (described && port.kind != ports::Kind::PseudoTerminal) {
      if (port.holders.empty()) {
        checked.push_back("no other program has it open");
      } else {
        sayNotes(device, holderNotes(port), report);
      }
    }
#endif
  }
  if (described) {
    const std::vector<std::string> latency = latencyNotes(port);
    for (const std::string &note : latency) {
      report.inTheWay(device + ": " + note, {"pinpad-host --udev-rule " + device +
                                             " prints that rule; until it is in "
                                             "place: echo 1 | sudo tee " +
                                             latencyTimerFile(port.device)});
    }
    const std::vector<std::string> notes = otherNotes(port, ports::servicesNow());
    sayNotes(device, notes, report);
    if (latency.empty() && notes.empty()) {
      checked.push_back("nothing else is known to get in its way");
    }
  }
  if (report.count() == 0) {
    report.say(device + ": nothing stands in the way: " + joined(checked, "; "));
  }
  return finish(report, name, cli);
}

}  // namespace field
}  // namespace host
}  // namespace pinpad
