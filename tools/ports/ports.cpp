// SPDX-License-Identifier: MIT
// What is said of a port whatever the platform: the notes, the --list
// block and the udev rule. Every text here may have come from a device
// (a USB adapter names its own maker, product and serial number): it is
// shown only as safe text, and what a rule cannot carry is refused there.
#include "ports.h"

#include <cstddef>

namespace pinpad {
namespace ports {
namespace {

// A CH340 and a CP210x: brltty's udev rules claim these ids for braille
// displays that use the same chips.
bool brlttyTakes(const Port &port) {
  return (port.vid == "1a86" && port.pid == "7523") || (port.vid == "10c4" && port.pid == "ea60");
}

bool isFtdi(const Port &port) { return port.vid == "0403" || port.driver == "ftdi_sio"; }

bool hexId(const std::string &id) {
  if (id.size() != 4) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A rule's value is a glob between double quotes, with no escapes that
// every udev takes alike: a serial number with a quote, a backslash, a
// glob's or a substitution's character, a control byte or anything but
// ASCII would match another adapter, or end the rule early.
bool ruleCarries(const std::string &text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
    switch (c) {
      case '"':
      case '\\':
      case '*':
      case '?':
      case '[':
      case ']':
      case '|':
      case '$':
      case '%':
        return false;
      default:
        break;
    }
  }
  return true;
}

// A name, a product, a path from the system on one line of the listing:
// printable ASCII only, each other byte a '?', at most `max` of them.
std::string line(const std::string &text, size_t max = 200) {
  std::string shown;
  for (unsigned char c : text) {
    if (shown.size() == max) {
      shown += "...";
      break;
    }
    shown += (c >= 0x20 && c <= 0x7e) ? static_cast<char>(c) : '?';
  }
  return shown;
}

std::string kindText(const Port &port) {
  switch (port.kind) {
    case Kind::Usb:
      return "a USB serial adapter";
    case Kind::BuiltIn:
      return port.description.empty() ? "a built-in UART"
                                      : "a built-in UART (" + line(port.description) + ")";
    case Kind::PseudoTerminal:
      return "a pseudo-terminal: a virtual line (a simulator's, a tap's, socat's), no hardware";
    case Kind::Other:
      break;
  }
  return port.description.empty() ? "a serial port the system does not describe"
                                  : line(port.description);
}

std::string accessText(const Access &access) {
  if (access.mayOpen) return "this user may open it";
  // A member refused is refused by the mode: the group may not either.
  if (access.group.empty() || access.inGroup) return "this user may not open it";
  return "this user may not open it; group " + line(access.group) + " may";
}

std::string permissionNote(const Port &port) {
  const Access &a = port.access;
  const std::string device = line(port.device);
  if (a.group.empty()) {
    return "this user may not open " + device +
           ": ask whoever runs this machine for read and "
           "write on it";
  }
  const std::string group = line(a.group);
  if (a.memberAfterLogin) {
    return "this user is in group " + group +
           " but this session is not yet: log in again "
           "(or start a new login shell) and " +
           device + " opens";
  }
  if (a.inGroup) {
    return "this user is in group " + group +
           ", and still the device's mode lets no one of it "
           "read and write: see ls -l " +
           device + "; the rule of --udev-rule sets MODE 0660";
  }
  const std::string user = a.user.empty() ? std::string("USER") : line(a.user);
  return "this user may not open " + device + ": it belongs to group " + group + "; sudo adduser " +
         user + " " + group + ", then log in again";
}

}  // namespace

void advise(Port &port, const Services &services) {
  port.notes.clear();
  if (port.access.known && !port.access.mayOpen) port.notes.push_back(permissionNote(port));
  for (const Holder &h : port.holders) {
    port.notes.push_back("held by process " + std::to_string(h.pid) + " (" + line(h.name, 64) +
                         "): an exchange cannot open it until that process lets it go");
  }
  if (port.latencyTimerMs > 1) {
    port.notes.push_back("its latency timer is " + std::to_string(port.latencyTimerMs) +
                         " ms: each key can wait that long; the rule of --udev-rule sets it to 1");
  }
  // Only ports udev knows are probed: a pseudo-terminal is none of
  // ModemManager's business.
  const bool udevPort = port.kind == Kind::Usb || port.kind == Kind::BuiltIn;
  if (udevPort && services.modemManagerPid > 0 && !port.modemManagerIgnores) {
    // --udev-rule makes rules for USB adapters alone: a built-in UART is
    // told by a rule on its kernel name.
    const size_t slash = port.device.rfind('/');
    const std::string kernel =
        slash == std::string::npos ? port.device : port.device.substr(slash + 1);
    const std::string told =
        port.kind == Kind::Usb ? std::string("the rule of --udev-rule sets ID_MM_DEVICE_IGNORE")
        : !kernel.empty() && ruleCarries(kernel)
            ? "a line KERNEL==\"" + kernel +
                  "\", ENV{ID_MM_DEVICE_IGNORE}=\"1\" in /etc/udev/rules.d/99-pinpad.rules "
                  "tells it"
            : std::string("a udev rule that sets ID_MM_DEVICE_IGNORE on it tells it");
    port.notes.push_back("ModemManager (process " + std::to_string(services.modemManagerPid) +
                         ") runs and is not told to leave this port alone: it sends AT commands "
                         "to new serial ports, garbage to a pad; " +
                         told);
  }
  if (services.brlttyPid > 0 && brlttyTakes(port)) {
    port.notes.push_back("brltty (process " + std::to_string(services.brlttyPid) +
                         ") runs and is known to take " + port.vid + ":" + port.pid +
                         " adapters for braille displays: where no braille display is used, "
                         "sudo apt remove brltty, then plug the adapter in again");
  }
}

std::string describe(const Port &port) {
  std::string text = line(port.device) + "\n";
  auto fact = [&text](const char *name, const std::string &value) {
    if (!value.empty()) text += std::string("  ") + name + ": " + line(value) + "\n";
  };
  for (const std::string &name : port.stableNames) fact("stable name", name);
  text += "  kind: " + kindText(port) + "\n";
  if (hexId(port.vid) && hexId(port.pid)) fact("USB id", port.vid + ":" + port.pid);
  fact("maker", port.maker);
  fact("product", port.product);
  fact("serial", port.serial);
  fact("driver", port.driver);
  if (port.kind == Kind::Usb) fact("description", port.description);
  if (port.latencyTimerMs >= 0) fact("latency timer", std::to_string(port.latencyTimerMs) + " ms");
  if (port.modemManagerIgnores) fact("ModemManager", "told to leave it alone");
  // Windows tells a program neither who may open a port nor who holds it.
  if (port.access.known) text += "  access: " + accessText(port.access) + "\n";
  for (const Holder &h : port.holders) {
    fact("held by", std::to_string(h.pid) + " " + line(h.name, 64));
  }
  for (const std::string &note : port.notes) fact("note", note);
  return text;
}

Status udevRule(const Port &port, const std::string &name, std::string &rule) {
  rule.clear();
  const std::string device = line(port.device);
  if (port.kind == Kind::Other) {
    return Status::refused(
        device + " is not known to be a USB adapter" +
        (port.description.empty() ? std::string() : ": " + line(port.description)));
  }
  if (port.kind == Kind::PseudoTerminal) {
    return Status::refused(device +
                           " is no USB adapter: a pseudo-terminal is a virtual line with no "
                           "hardware, and the program that made it gives its name");
  }
  if (port.kind != Kind::Usb) {
    return Status::refused(device +
                           " is no USB adapter: a udev rule names a port by its USB "
                           "ids; a built-in UART keeps its name (" +
                           device + ")");
  }
  if (!hexId(port.vid) || !hexId(port.pid)) {
    return Status::refused(device +
                           ": the system gives no USB vendor and product ids for it, "
                           "which a rule needs");
  }
  if (port.serialCut) {
    return Status::refused(device + ": its serial number (" + line(port.serial) +
                           ") is longer than the tools keep, and a rule by a part of it would "
                           "match no adapter: write the rule by hand, by the adapter's USB path "
                           "(udevadm info " +
                           device + ")");
  }
  if (!ruleCarries(port.serial)) {
    return Status::refused(device + ": its serial number (" + line(port.serial) +
                           ") holds characters a udev rule cannot carry: write the rule by hand, "
                           "by the adapter's USB path (udevadm info " +
                           device + ")");
  }
  const bool severalPorts = port.severalPorts;
  if (severalPorts && (port.interfaceShared || !hexId("00" + port.interfaceNumber))) {
    return Status::refused(device +
                           ": its adapter has more than one serial port, and a rule by its ids "
                           "and interface would name another of them too: write the rule by "
                           "hand, by the port's USB path (udevadm info " +
                           device + ")");
  }
  if (!validRuleName(name)) return Status::refused("not a name a rule may give: " + line(name));
  const std::string ids = port.vid + ":" + port.pid;
  std::string what =
      line(port.maker + (port.maker.empty() || port.product.empty() ? "" : " ") + port.product);
  rule = "# The pad's adapter, " + (what.empty() ? std::string() : what + " ") + "(" + ids + ")";
  rule += port.serial.empty() ? ", as /dev/" + name + ".\n"
                              : ", serial " + port.serial + ", as /dev/" + name + ".\n";
  rule +=
      "# Put this line in /etc/udev/rules.d/99-pinpad.rules, then run\n"
      "#   sudo udevadm control --reload\n"
      "#   sudo udevadm trigger\n"
      "# or unplug the adapter and plug it in again.\n";
  if (port.serial.empty()) {
    rule += "# This adapter has no serial number: the rule matches every adapter " + ids +
            " plugged in, and the last one plugged in gets the name.\n";
  }
  if (severalPorts) {
    rule += "# The adapter has more than one serial port: the rule names the one of USB "
            "interface " +
            port.interfaceNumber + " alone.\n";
  }
  if (isFtdi(port)) {
    // What the timer is now, where it is known and is not already 1 ms.
    const std::string from = port.latencyTimerMs >= 0 && port.latencyTimerMs != 1
                                 ? " (from " + std::to_string(port.latencyTimerMs) + ")"
                                 : std::string();
    rule += "# It sets the FTDI chip's latency timer to 1 ms" + from + ": keys come at once.\n";
  }
  rule += "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"" + port.vid + "\", ATTRS{idProduct}==\"" +
          port.pid + "\"";
  if (!port.serial.empty()) rule += ", ATTRS{serial}==\"" + port.serial + "\"";
  // udev's usb_id (60-serial.rules) sets it on every USB serial port.
  if (severalPorts) rule += ", ENV{ID_USB_INTERFACE_NUM}==\"" + port.interfaceNumber + "\"";
  rule += ", SYMLINK+=\"" + name +
          "\", GROUP=\"dialout\", MODE=\"0660\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"";
  // The latency timer is the usb-serial device's, the tty's parent.
  if (isFtdi(port)) rule += ", ATTR{device/latency_timer}=\"1\"";
  rule += "\n";
  return Status();
}

bool validRuleName(const std::string &name) {
  if (name.empty() || name.size() > 64 || name[0] == '.' || name[0] == '-') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace ports
}  // namespace pinpad
