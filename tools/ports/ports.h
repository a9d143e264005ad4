// SPDX-License-Identifier: MIT
// The machine's serial ports as a technician needs to see them at a site:
// which device the pad's adapter became and its stable names, what it is,
// whether this user may open it, who holds it, and what is known to get in
// a pad's way (an FTDI adapter's latency timer, ModemManager probing new
// ports, brltty taking USB serial adapters). What the system knows of a
// port comes from udev on Linux (ports_udev.cpp, libudev) and from SetupAPI
// on Windows (ports_windows.cpp); a build without libudev lists nothing and
// says why (ports_none.cpp). Who may open a port and who holds it are read
// from the file system and /proc (ports_access_posix.cpp).
#ifndef PINPAD_PORTS_PORTS_H
#define PINPAD_PORTS_PORTS_H

#include <stddef.h>

#include <string>
#include <vector>

#include "status.h"

namespace pinpad {
namespace ports {

enum class Kind {
  Usb,             // a USB serial adapter (or a pad that is one)
  BuiltIn,         // a UART of the machine's own (8250, a board's serial)
  PseudoTerminal,  // /dev/pts/N: a virtual line, a simulator's or a tap's
  Other            // anything else the system calls a serial port
};

// A process that has the port open.
struct Holder {
  long pid = 0;
  std::string name;  // its command name (/proc/PID/comm)
};

// Whether this user may open the port, and if not, who may.
struct Access {
  bool known = false;    // false: the device could not be looked at
  bool mayOpen = false;  // read and write, as an exchange opens it
  // The device's group, e.g. "dialout"; empty when its mode bits do not
  // let it read and write and this user is not in it.
  std::string group;
  bool inGroup = false;  // this process has that group now
  // The user is a member in the group database but this session does not
  // have it yet: logging in again gives it.
  bool memberAfterLogin = false;
  std::string user;  // this user's name, as `adduser` takes it
};

struct Port {
  std::string device;                   // "/dev/ttyUSB0", "COM3"
  std::vector<std::string> stableNames; // /dev/serial/by-id/..., by-path/...
  Kind kind = Kind::Other;
  // What it is; empty where the system does not say. USB ids are four
  // lower-case hex digits.
  std::string vid, pid, maker, product, serial, driver;
  // The serial number the system gave was longer than what is kept: the
  // one kept is not the adapter's, and no rule may match by it.
  bool serialCut = false;
  // An adapter with more than one serial port (an FT2232, a CP2105), and
  // the USB interface of this one, two hex digits as udev's
  // ID_USB_INTERFACE_NUM says it ("" where the system does not say).
  bool severalPorts = false;
  std::string interfaceNumber;
  // More than one of the adapter's ports is on this port's interface: a
  // rule cannot tell them apart by ids and interface.
  bool interfaceShared = false;
  std::string description;  // Windows' friendly name; a built-in UART's kind
  int latencyTimerMs = -1;  // an FTDI adapter's; -1 where it has none
  bool modemManagerIgnores = false;  // udev's ID_MM_DEVICE_IGNORE=1 is set
  Access access;
  std::vector<Holder> holders;
  // What to know about it, a sentence each, in words a technician can act
  // on (advise()).
  std::vector<std::string> notes;
};

// What runs on the machine that may take or disturb a port.
struct Services {
  long modemManagerPid = 0;  // 0: not running
  long brlttyPid = 0;
};

// Every serial port of the machine, in the order of their device names,
// at most kMostPorts of them: `cut` (when given) says whether there were
// more, left out. Failed (exit 1) when the system cannot be asked: no udev
// in this build, or udev not reachable, saying so.
constexpr size_t kMostPorts = 1024;
Status listPorts(std::vector<Port> &ports, bool *cut = nullptr);
// The one port `device` names (a stable name is followed to its device).
// Failed "… is not there" when no such device exists.
Status describePort(const std::string &device, Port &port);

// POSIX: who may open `device` and who holds it open (every process this
// user may look at).
Access accessOf(const std::string &device);
std::vector<Holder> holdersOf(const std::string &device);
Services servicesNow();

// Fills port.notes from what is known of it and of the machine.
void advise(Port &port, const Services &services);

// The --list block of one port: the device on its own line, then its
// facts and notes indented, in words, never a key or a byte of the line.
std::string describe(const Port &port);

// A udev rule that gives the USB adapter `port` the stable name /dev/NAME
// (by its VID, PID and serial number), the dialout group and
// ID_MM_DEVICE_IGNORE, with a comment on where it goes. Refused when the
// port is not a USB adapter, or its ids hold characters a rule cannot
// carry; `name` is checked by the caller (validRuleName).
Status udevRule(const Port &port, const std::string &name, std::string &rule);
// A name under /dev a rule may give: letters, digits, '.', '_', '-', at
// most 64, not beginning with '.' or '-'.
bool validRuleName(const std::string &name);

}  // namespace ports
}  // namespace pinpad

#endif
