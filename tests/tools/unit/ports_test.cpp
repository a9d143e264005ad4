// SPDX-License-Identifier: MIT
// What is said of a port (tools/ports/ports.cpp): the notes of advise, the
// --list block of describe, the rule of udevRule and the names a rule may
// give, from ports made here.
#include "ports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using pinpad::ports::Holder;
using pinpad::ports::Kind;
using pinpad::ports::Port;
using pinpad::ports::Services;

// The base of the fixtures: `usb` and `severalPorts` copy this whole port, and `builtIn` and
// `pseudoTerminal` take its access. The expected texts below spell these values out, so changing
// one here breaks cases far from this function.
Port ftdi() {
  Port p;
  p.device = "/dev/ttyUSB0";
  p.stableNames = {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A12345-if00-port0",
                   "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"};
  p.kind = Kind::Usb;
  p.vid = "0403";
  p.pid = "6001";
  p.maker = "FTDI";
  p.product = "FT232R USB UART";
  p.serial = "A12345";
  p.driver = "ftdi_sio";
  // At 16 ms `advise` has something to say, at 1 ms it has not. A case that wants no note about
  // the timer has to change this value first.
  p.latencyTimerMs = 16;
  // `known` goes with `mayOpen`: with `known` false, `advise` writes no note about access even
  // where `mayOpen` is false, as the "access unknown" case shows.
  p.access.known = true;
  p.access.mayOpen = true;
  p.access.group = "dialout";
  p.access.inGroup = true;
  p.access.user = "alice";
  return p;
}

// Another adapter, with the FTDI one's serial number unless given one
// ("": none).
Port usb(const char *vid, const char *pid, const char *driver, const char *serial = "A12345") {
  // Stable names, maker, product and access stay those of the FTDI adapter, so a case built on
  // this port should look only at the fields replaced here.
  Port p = ftdi();
  p.device = "/dev/ttyUSB1";
  p.serial = serial;
  p.vid = vid;
  p.pid = pid;
  p.driver = driver;
  // -1 stands for no timer read, as opposed to 0, which `describe` prints as "0 ms". `udevRule`
  // can still set the timer for such a port: with driver ftdi_sio it writes the assignment and
  // leaves out the "(from ...)" part.
  p.latencyTimerMs = -1;
  return p;
}

Port builtIn() {
  Port p;
  p.device = "/dev/ttyS0";
  p.kind = Kind::BuiltIn;
  // `describe` puts this in brackets after the kind, "a built-in UART (16550A)". With no vendor or
  // product id set, the block has no USB id line.
  p.description = "16550A";
  p.driver = "serial8250";
  p.access = ftdi().access;
  return p;
}

// No driver, ids or timer are set, so a block made from this port holds just the device, its kind
// and the access line.
Port pseudoTerminal() {
  Port p;
  p.device = "/dev/pts/7";
  p.kind = Kind::PseudoTerminal;
  p.access = ftdi().access;
  return p;
}

// A pseudo-terminal this user may not open, of group tty, which this user
// is in or not.
Port refusedPseudoTerminal(bool inGroup) {
  // Access stays `known` from the copied port, so the refusal counts. `describe` names group tty
  // as the one that may only when `inGroup` is false; a member who is refused is shut out by the
  // mode, and naming the group would not help.
  Port p = pseudoTerminal();
  p.access.mayOpen = false;
  p.access.group = "tty";
  p.access.inGroup = inGroup;
  return p;
}

// The FTDI adapter as one of its USB device's several serial ports, with
// the interface number udev gives ("": none), on an interface of its own or
// one it shares with another port.
Port severalPorts(const std::string &interfaceNumber, bool interfaceShared = false) {
  // Ids and serial number stay valid, so when `udevRule` refuses such a port the interface is the
  // cause: a number that is empty or malformed, or an interface shared with another port.
  Port p = ftdi();
  p.severalPorts = true;
  p.interfaceNumber = interfaceNumber;
  p.interfaceShared = interfaceShared;
  return p;
}

// The notes that hold `needle`.
int notesWith(const Port &p, const std::string &needle) {
  int n = 0;
  // Adds 1 for each note that holds the text, however often it occurs in that note. An empty
  // needle would match every note, which is why the cases that expect none check for an empty list
  // instead.
  for (const std::string &note : p.notes) n += note.find(needle) != std::string::npos;
  return n;
}

// Each note stands for one thing known of the port or the machine: it is
// there exactly when that thing is, and says what to do.
TEST(PortsAdvise, EachNoteComesWithWhatItIsAbout) {
  // Left at its defaults, this is a machine where neither service runs. The other two each set one
  // process number, so a note can be traced to one service.
  const Services none;
  Services mm;
  mm.modemManagerPid = 812;
  Services brl;
  brl.brlttyPid = 640;
  Port ignored = ftdi();
  ignored.modemManagerIgnores = true;
  // With the timer at 1 ms the latency note is gone. The access cases start from this port because
  // the loop below counts all the notes, and a second one would fail them.
  Port fast = ftdi();
  fast.latencyTimerMs = 1;
  Port held = pseudoTerminal();
  held.holders = {Holder{4242, "minicom"}, Holder{4243, "screen"}};
  // The next three ports each change one field of this one: a membership that counts after a
  // login, a member the mode refuses, and an access that could not be read. A different result is
  // therefore down to that field alone.
  Port noGroup = fast;
  noGroup.access.mayOpen = false;
  noGroup.access.inGroup = false;
  Port afterLogin = noGroup;
  afterLogin.access.memberAfterLogin = true;
  Port modeless = noGroup;
  modeless.access.inGroup = true;
  Port unknown = noGroup;
  unknown.access.known = false;
  // `count` is both the number of notes in all and the number that hold `needle`, so an unexpected
  // extra note fails a case as surely as a missing one.
  const struct {
    const char *what;
    Port port;
    Services services;
    const char *needle;  // what a note says, "" for no note at all
    int count;
  } cases[] = {
      {"FTDI at 16 ms", ftdi(), none,
       "latency timer is 16 ms: each key can wait that long; "
       "the rule of --udev-rule sets it to 1",
       1},
      {"FTDI at 1 ms", fast, none, "", 0},
      {"no timer", usb("1a86", "7523", "ch341"), none, "", 0},
      {"ModemManager, port not ignored", usb("2341", "0043", "cdc_acm"), mm,
       "ModemManager (process 812) runs and is not told to leave this port alone: it sends AT "
       "commands",
       1},
      {"ModemManager, an adapter told by the rule", usb("2341", "0043", "cdc_acm"), mm,
       "garbage to a pad; the rule of --udev-rule sets ID_MM_DEVICE_IGNORE", 1},
      {"ModemManager on a built-in UART, which --udev-rule makes no rule for", builtIn(), mm,
       "ModemManager (process 812) runs and is not told to leave this port alone: it sends AT "
       "commands to new serial ports, garbage to a pad; a line KERNEL==\"ttyS0\", "
       "ENV{ID_MM_DEVICE_IGNORE}=\"1\" in /etc/udev/rules.d/99-pinpad.rules tells it",
       1},
      {"ModemManager on a built-in UART of a name no rule carries",
       [] {
         Port p = builtIn();
         // The asterisk is a pattern character in a udev match, so a KERNEL== line with this name
         // would match other ports too. The note then falls back to general words instead of a
         // line to copy.
         p.device = "/dev/ttyS*";
         return p;
       }(),
       mm, "garbage to a pad; a udev rule that sets ID_MM_DEVICE_IGNORE on it tells it", 1},
      {"ModemManager, port ignored",
       [] {
         Port p = usb("2341", "0043", "cdc_acm");
         // The same adapter as in the cases above that expect a note, with only this flag changed:
         // a port already ignored gets no note although ModemManager runs.
         p.modemManagerIgnores = true;
         return p;
       }(),
       mm, "", 0},
      {"ModemManager, pseudo-terminal", pseudoTerminal(), mm, "", 0},
      {"brltty and a CH340", usb("1a86", "7523", "ch341"), brl,
       "brltty (process 640) runs and is known to take 1a86:7523 adapters", 1},
      {"brltty and a CP210x", usb("10c4", "ea60", "cp210x"), brl, "known to take 10c4:ea60", 1},
      {"brltty and another CH34x", usb("1a86", "55d4", "ch341"), brl, "", 0},
      {"brltty not running, a CH340", usb("1a86", "7523", "ch341"), none, "", 0},
      {"two holders", held, none, "): an exchange cannot open it until that process lets it go", 2},
      {"not in the group", noGroup, none,
       "this user may not open /dev/ttyUSB0: it belongs to group dialout; sudo adduser alice "
       "dialout, then log in again",
       1},
      {"in the group after a login", afterLogin, none,
       "this user is in group dialout but this session is not yet: log in again", 1},
      {"in the group, a mode that shuts it out", modeless, none, "ls -l /dev/ttyUSB0", 1},
      {"access unknown", unknown, none, "", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Port p = c.port;
    // Planted to show that `advise` replaces the list and does not append to it, so it can be
    // called again on the same port.
    p.notes = {"a stale note"};
    pinpad::ports::advise(p, c.services);
    EXPECT_EQ(0, notesWith(p, "stale"));
    if (c.count == 0) {
      // The streamed text is evaluated only when the check fails, so `front()` is not reached on
      // an empty list.
      EXPECT_TRUE(p.notes.empty()) << p.notes.front();
    } else {
      EXPECT_EQ(static_cast<size_t>(c.count), p.notes.size());
      EXPECT_EQ(c.count, notesWith(p, c.needle)) << (p.notes.empty() ? "" : p.notes.front());
    }
  }
  // The table looked only for the ending both notes share. This checks that each holder gets a
  // note with its own process number and name.
  Port p = held;
  pinpad::ports::advise(p, none);
  EXPECT_EQ(1, notesWith(p, "held by process 4242 (minicom)"));
  EXPECT_EQ(1, notesWith(p, "held by process 4243 (screen)"));
}

// The block: the device alone on its first line, each fact indented on a
// line of its own, and nothing of what is not known.
TEST(PortsDescribe, TheBlockShowsWhatIsKnownAndOnlyThat) {
  Port p = ftdi();
  p.holders = {Holder{99, "minicom"}};
  // `describe` prints the notes it is given and works out none itself: the timer is at 16 ms here,
  // yet no latency note shows in the block. A caller that wants advice runs `advise` first.
  p.notes = {"first note", "second note"};
  EXPECT_EQ(
      "/dev/ttyUSB0\n"
      "  stable name: /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A12345-if00-port0\n"
      "  stable name: /dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0\n"
      "  kind: a USB serial adapter\n"
      "  USB id: 0403:6001\n"
      "  maker: FTDI\n"
      "  product: FT232R USB UART\n"
      "  serial: A12345\n"
      "  driver: ftdi_sio\n"
      "  latency timer: 16 ms\n"
      "  access: this user may open it\n"
      "  held by: 99 minicom\n"
      "  note: first note\n"
      "  note: second note\n",
      pinpad::ports::describe(p));

  // Whole blocks are compared, so a line for a fact that is not known fails the case just as a
  // missing line does.
  const struct {
    const char *what;
    Port port;
    std::string block;
  } cases[] = {
      {"a built-in UART", builtIn(),
       "/dev/ttyS0\n  kind: a built-in UART (16550A)\n  driver: serial8250\n"
       "  access: this user may open it\n"},
      {"a pseudo-terminal of a group this user is not in", refusedPseudoTerminal(false),
       "/dev/pts/7\n  kind: a pseudo-terminal: a virtual line (a simulator's, a tap's, socat's), "
       "no hardware\n  access: this user may not open it; group tty may\n"},
      {"a pseudo-terminal its group's member may not open: the mode refuses the group too",
       refusedPseudoTerminal(true),
       "/dev/pts/7\n  kind: a pseudo-terminal: a virtual line (a simulator's, a tap's, socat's), "
       "no hardware\n  access: this user may not open it\n"},
      {"a device the system does not describe, unseen",
       [] {
         Port q;
         // Only the device is set, so the default kind gives the "does not describe" text, and
         // there is no access line because the access is not known.
         q.device = "/dev/ttyX";
         return q;
       }(),
       "/dev/ttyX\n  kind: a serial port the system does not describe\n"},
      {"ModemManager told off, no timer at 0",
       [] {
         Port q = ftdi();
         q.stableNames.clear();
         // An empty text means not known and its line is left out, while a timer of 0 is a value
         // and keeps its line.
         q.maker = q.product = q.serial = "";
         q.latencyTimerMs = 0;
         q.modemManagerIgnores = true;
         return q;
       }(),
       "/dev/ttyUSB0\n  kind: a USB serial adapter\n  USB id: 0403:6001\n  driver: ftdi_sio\n"
       "  latency timer: 0 ms\n  ModemManager: told to leave it alone\n"
       "  access: this user may open it\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.block, pinpad::ports::describe(c.port));
  }
}

// What an adapter says of itself cannot break the listing: a control byte,
// a line's end or a byte past ASCII shows as '?', and a long text is cut.
TEST(PortsDescribe, TextsFromTheDeviceStayOnTheirLine) {
  Port p = ftdi();
  // The newline would otherwise start a forged "kind:" line, and the escape byte would reach the
  // terminal as a clear-screen sequence. Each becomes a single '?', giving "Evil?kind: fake?[2J".
  p.maker = "Evil\nkind: fake\x1b[2J";
  // The accented letter is two bytes in UTF-8 and the replacement goes byte by byte, so it shows
  // as two question marks.
  p.product = std::string("caf\xc3\xa9");
  p.serial = std::string(5000, 'S');
  p.holders = {Holder{1, "a\rb"}};
  // An id that is not four hex digits is not cleaned up like the other texts: the whole USB id
  // line is dropped.
  p.vid = "04\n3";
  const std::string block = pinpad::ports::describe(p);
  EXPECT_NE(std::string::npos, block.find("  maker: Evil?kind: fake?[2J\n"));
  EXPECT_NE(std::string::npos, block.find("  product: caf??\n"));
  EXPECT_NE(std::string::npos, block.find("  held by: 1 a?b\n"));
  EXPECT_EQ(std::string::npos, block.find("USB id"));
  // The serial alone is 5000 characters, so a block under 2000 shows that it was cut.
  EXPECT_LT(block.size(), 2000u);
  size_t lines = 0;
  // Walks the block line by line. Each line has to end in a newline, and each but the first, which
  // is the device, has to be indented.
  for (size_t at = 0; at < block.size();) {
    const size_t end = block.find('\n', at);
    ASSERT_NE(std::string::npos, end);
    const std::string line = block.substr(at, end - at);
    if (lines++ > 0) EXPECT_EQ(0u, line.find("  ")) << line;
    // `unsigned char` matters here: where plain char is signed, a byte past 0x7f would turn
    // negative and be reported as a control byte.
    for (unsigned char c : line) EXPECT_TRUE(c >= 0x20 && c <= 0x7e) << line;
    at = end + 1;
  }
}

// The rule's own line, apart from its comments.
std::string ruleLine(const std::string &rule) {
  std::string found;
  for (size_t at = 0; at < rule.size();) {
    const size_t end = rule.find('\n', at);
    // On a last line without a newline `end` is npos; the length is then huge and `substr` stops
    // at the end of the text. The step below moves `at` to the end, which finishes the loop.
    const std::string line = rule.substr(at, end - at);
    if (!line.empty() && line[0] != '#') {
      // A second line that is no comment fails the calling test. This also catches a `udevRule`
      // that appends to its output, since the cases below reuse one string.
      EXPECT_TRUE(found.empty()) << "a second rule line: " << line;
      found = line;
    }
    at = end == std::string::npos ? rule.size() : end + 1;
  }
  return found;
}

TEST(PortsUdevRule, AnAdapterIsNamedByItsIdsAndSerial) {
  std::string rule;
  ASSERT_TRUE(pinpad::ports::udevRule(ftdi(), "pinpad", rule));
  EXPECT_EQ(
      "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\", "
      "ATTRS{serial}==\"A12345\", SYMLINK+=\"pinpad\", GROUP=\"dialout\", MODE=\"0660\", "
      "ENV{ID_MM_DEVICE_IGNORE}=\"1\", ATTR{device/latency_timer}=\"1\"",
      ruleLine(rule));
  EXPECT_NE(std::string::npos, rule.find("# Put this line in /etc/udev/rules.d/99-pinpad.rules"));
  EXPECT_NE(std::string::npos, rule.find("sudo udevadm control --reload"));
  EXPECT_NE(std::string::npos, rule.find("sudo udevadm trigger"));
  EXPECT_NE(std::string::npos, rule.find("unplug the adapter and plug it in again"));
  EXPECT_NE(std::string::npos, rule.find("FTDI FT232R USB UART (0403:6001), serial A12345"));
  EXPECT_EQ(std::string::npos, rule.find("no serial number"));
  EXPECT_EQ('\n', rule.back());

  // A null `line` means the case checks only that the timer assignment is there, and leaves the
  // exact text to `comment`.
  const struct {
    const char *what;
    Port port;
    const char *name;
    const char *line;
    const char *comment;  // "" for none to look for
  } cases[] = {
      {"a CH340 without a serial, named", usb("1a86", "7523", "ch341", ""), "pad-2",
       "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"1a86\", ATTRS{idProduct}==\"7523\", "
       "SYMLINK+=\"pad-2\", GROUP=\"dialout\", MODE=\"0660\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"",
       "# This adapter has no serial number: the rule matches every adapter 1a86:7523"},
      {"a CDC-ACM pad with a serial that has spaces", usb("2341", "0043", "cdc_acm", "85 73-A"),
       "pinpad",
       "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"2341\", ATTRS{idProduct}==\"0043\", "
       "ATTRS{serial}==\"85 73-A\", SYMLINK+=\"pinpad\", GROUP=\"dialout\", MODE=\"0660\", "
       "ENV{ID_MM_DEVICE_IGNORE}=\"1\"",
       ""},
      {"an FTDI chip's driver under another vendor's id", usb("1234", "abcd", "ftdi_sio"), "pinpad",
       nullptr, "latency timer to 1 ms: keys"},
      {"a port of a two-port adapter",
       [] {
         Port p = usb("10c4", "ea70", "cp210x");
         p.severalPorts = true;
         // Both ports of the adapter share the ids and the serial number, so only the interface
         // number tells them apart; without it the rule would give both the same symlink.
         p.interfaceNumber = "01";
         return p;
       }(),
       "pinpad",
       "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"10c4\", ATTRS{idProduct}==\"ea70\", "
       "ATTRS{serial}==\"A12345\", ENV{ID_USB_INTERFACE_NUM}==\"01\", SYMLINK+=\"pinpad\", "
       "GROUP=\"dialout\", MODE=\"0660\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"",
       "# The adapter has more than one serial port: the rule names the one of USB interface 01"},
      {"an FTDI chip whose timer is 16 ms", ftdi(), "pinpad", nullptr,
       "latency timer to 1 ms (from 16): keys"},
      {"an FTDI chip whose timer is 2 ms",
       [] {
         Port p = ftdi();
         p.latencyTimerMs = 2;
         return p;
       }(),
       "pinpad", nullptr, "latency timer to 1 ms (from 2): keys"},
      {"an FTDI chip whose timer is 1 ms already",
       [] {
         Port p = ftdi();
         // The timer is already as wanted, so the comment has no "(from ...)", but the rule still
         // carries the assignment.
         p.latencyTimerMs = 1;
         return p;
       }(),
       "pinpad", nullptr, "latency timer to 1 ms: keys"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(pinpad::ports::udevRule(c.port, c.name, rule));
    if (c.line != nullptr) EXPECT_EQ(c.line, ruleLine(rule));
    if (c.line == nullptr) {
      EXPECT_NE(std::string::npos, ruleLine(rule).find(", ATTR{device/latency_timer}=\"1\""));
    }
    if (*c.comment != '\0') EXPECT_NE(std::string::npos, rule.find(c.comment)) << rule;
  }
}

// A port that is no USB adapter, ids that are none, a serial number a
// rule cannot carry, a name no rule may give: refused, and nothing made.
TEST(PortsUdevRule, WhatARuleCannotCarryIsRefused) {
  // Both helpers spoil one thing in an adapter that `udevRule` otherwise accepts, so the refusal
  // can only come from that value.
  auto serial = [](const std::string &s) {
    Port p = ftdi();
    p.serial = s;
    return p;
  };
  auto ids = [](const char *vid, const char *pid) {
    Port p = ftdi();
    p.vid = vid;
    p.pid = pid;
    return p;
  };
  // `why` is a part of the reason, not all of it. In the control byte case the literal is split
  // after \x01, because a hex escape takes every hex digit that follows and would swallow the 23.
  const struct {
    const char *what;
    Port port;
    const char *name;
    const char *why;
  } cases[] = {
      {"a built-in UART", builtIn(), "pinpad", "/dev/ttyS0 is no USB adapter"},
      {"a pseudo-terminal", pseudoTerminal(), "pinpad",
       "/dev/pts/7 is no USB adapter: a pseudo-terminal is a virtual line"},
      {"a device the system does not describe",
       [] {
         Port p = ftdi();
         // Ids, serial and driver stay valid, so the kind alone causes the refusal, and
         // `description` is carried into the reason.
         p.kind = Kind::Other;
         p.description = "this build cannot tell what it is";
         return p;
       }(),
       "pinpad",
       "/dev/ttyUSB0 is not known to be a USB adapter: this build cannot tell what it is"},
      {"no ids", ids("", ""), "pinpad", "no USB vendor and product ids"},
      {"upper-case ids", ids("0403", "600F"), "pinpad", "no USB vendor and product ids"},
      {"a short id", ids("403", "6001"), "pinpad", "no USB vendor and product ids"},
      {"a quote", serial("A1\"23"), "pinpad", "cannot carry"},
      {"a backslash", serial("A1\\23"), "pinpad", "cannot carry"},
      {"a newline", serial("A1\nRUN+=\"/bin/sh\""), "pinpad", "cannot carry"},
      {"a control byte",
       serial(std::string("A1\x01"
                          "23")),
       "pinpad", "cannot carry"},
      {"DEL", serial(std::string("A1\x7f")), "pinpad", "cannot carry"},
      {"a glob", serial("A1*"), "pinpad", "cannot carry"},
      {"a glob's class", serial("A[1]"), "pinpad", "cannot carry"},
      {"a glob's alternative", serial("A1|B2"), "pinpad", "cannot carry"},
      {"a substitution", serial("A$kernel"), "pinpad", "cannot carry"},
      {"past ASCII", serial("A\xc3\xa9"), "pinpad", "cannot carry"},
      {"a serial number cut",
       [] {
         Port p = ftdi();
         p.serial = std::string(256, 'X');
         // The characters are all ones a rule can carry; this flag is what refuses it.
         // ATTRS{serial} is compared with the adapter's full serial number, so a rule made from a
         // cut one would not match.
         p.serialCut = true;
         return p;
       }(),
       "pinpad", "is longer than the tools keep"},
      {"two ports on one interface", severalPorts("00", true), "pinpad",
       "more than one serial port"},
      {"several ports and no interface number", severalPorts(""), "pinpad",
       "more than one serial port"},
      {"several ports and an interface number that is none", severalPorts("0\""), "pinpad",
       "more than one serial port"},
      {"a name with a quote", ftdi(), "pin\"pad", "not a name"},
      {"an empty name", ftdi(), "", "not a name"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Filled beforehand to show that a refusal empties the output, so a caller cannot take an old
    // rule for a new one.
    std::string rule = "left over";
    const pinpad::Status s = pinpad::ports::udevRule(c.port, c.name, rule);
    EXPECT_FALSE(s);
    EXPECT_NE(std::string::npos, s.why().find(c.why)) << s.why();
    EXPECT_TRUE(rule.empty());
    // Some reasons concern serial numbers or names with quotes, newlines or control bytes, and the
    // reason has to stay printable ASCII on one line even then.
    for (unsigned char ch : s.why()) EXPECT_TRUE(ch >= 0x20 && ch <= 0x7e) << s.why();
  }
}

// The table fixes the limits: 64 characters pass and 65 do not, and a dot or dash is accepted
// inside a name but not at its start. A slash is refused as well, as the name becomes a symlink
// under /dev.
TEST(PortsUdevRule, ANameIsLettersDigitsAndSomePunctuation) {
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"pinpad", true},
      {"PinPad_2.usb-a", true},
      {"9", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {".pinpad", false},
      {"-pinpad", false},
      {"pin/pad", false},
      {"pin pad", false},
      {"pin\"pad", false},
      {"pin\npad", false},
      {"p\xc3\xa9", false},
      {"pin*", false},
      {"..", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.valid, pinpad::ports::validRuleName(c.name)) << c.name;
  }
}

}  // namespace
