// SPDX-License-Identifier: MIT
// The ports as udev knows them (libudev): the tty subsystem, its devices
// that are real serial ports, their stable names, their USB parents and
// what udev's rules set on them. What the system says is kept as safe
// text, cut at kMaxText: a USB adapter's strings are the adapter's.
#include <errno.h>
#include <libudev.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "ports.h"
#include "ports_posix.h"

namespace pinpad {
namespace ports {
namespace {

struct UdevUnref {
  void operator()(udev *u) const { udev_unref(u); }
  void operator()(udev_device *d) const { udev_device_unref(d); }
  void operator()(udev_enumerate *e) const { udev_enumerate_unref(e); }
};
using Udev = std::unique_ptr<udev, UdevUnref>;
using Device = std::unique_ptr<udev_device, UdevUnref>;
using Enumerate = std::unique_ptr<udev_enumerate, UdevUnref>;

std::string attribute(udev_device *d, const char *name) {
  return d == nullptr ? std::string() : safeText(udev_device_get_sysattr_value(d, name));
}

// A USB id as four lower-case hex digits, "" for anything else.
std::string usbId(udev_device *d, const char *name) {
  std::string id = attribute(d, name);
  if (id.size() != 4) return "";
  for (char &c : id) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
  }
  return id;
}

// The UART kinds of the kernel's serial core (its `type` attribute) that a
// technician may meet; others are said by number.
std::string uartKind(const std::string &type) {
  static const char *const names[] = {
      "unknown", "8250",     "16450",  "16550", "16550A", "Cirrus", "16650",    "16650V2",
      "16750",   "Startech", "16C950", "16654", "16850",  "RSA",    "NS16550A", "XScale"};
  char *end = nullptr;
  const long n = std::strtol(type.c_str(), &end, 10);
  if (type.empty() || *end != '\0' || n < 0) return "";
  if (static_cast<size_t>(n) < sizeof names / sizeof names[0]) return names[n];
  return "type " + type;
}

// A port of the serial core with no hardware behind it: serial8250 makes
// its ports whether a UART answers or not, and says `type` 0.
bool noHardware(udev_device *tty) {
  const char *type = udev_device_get_sysattr_value(tty, "type");
  return type != nullptr && strcmp(type, "0") == 0;
}

// A serial port, not a virtual console, ptmx or a tty of no device.
bool isSerialPort(udev_device *tty) {
  return udev_device_get_devnode(tty) != nullptr && udev_device_get_parent(tty) != nullptr &&
         !noHardware(tty);
}

void stableNames(udev_device *tty, Port &port) {
  for (udev_list_entry *e = udev_device_get_devlinks_list_entry(tty);
       e != nullptr && port.stableNames.size() < kMaxNames; e = udev_list_entry_get_next(e)) {
    port.stableNames.push_back(safeText(udev_list_entry_get_name(e)));
  }
  if (!port.stableNames.empty()) return;
  // Where the database gives no list (a testbed's udev), the property that
  // carries the same names.
  const char *links = udev_device_get_property_value(tty, "DEVLINKS");
  if (links == nullptr) return;
  const std::string all = links;
  for (size_t at = 0; at < all.size() && port.stableNames.size() < kMaxNames;) {
    const size_t end = std::min(all.find(' ', at), all.size());
    if (end > at) port.stableNames.push_back(safeText(all.substr(at, end - at).c_str()));
    at = end + 1;
  }
}

// The serial ports of the USB device `usb` and, of them, those of the
// interface `interface`: bounded as a listing is.
void portsUnder(udev_device *usb, udev_device *interface, size_t &ofDevice,
                size_t &ofInterface) {
  ofDevice = ofInterface = 0;
  udev *u = udev_device_get_udev(usb);
  Enumerate e(udev_enumerate_new(u));
  if (!e || udev_enumerate_add_match_parent(e.get(), usb) < 0 ||
      udev_enumerate_add_match_subsystem(e.get(), "tty") < 0 ||
      udev_enumerate_scan_devices(e.get()) < 0) {
    return;
  }
  const char *within = interface == nullptr ? nullptr : udev_device_get_syspath(interface);
  size_t seen = 0;
  for (udev_list_entry *entry = udev_enumerate_get_list_entry(e.get());
       entry != nullptr && ++seen <= 16 * kMostPorts; entry = udev_list_entry_get_next(entry)) {
    Device tty(udev_device_new_from_syspath(u, udev_list_entry_get_name(entry)));
    if (!tty || !isSerialPort(tty.get())) continue;
    ++ofDevice;
    udev_device *its = udev_device_get_parent_with_subsystem_devtype(tty.get(), "usb", "usb_interface");
    const char *path = its == nullptr ? nullptr : udev_device_get_syspath(its);
    if (within != nullptr && path != nullptr && strcmp(within, path) == 0) ++ofInterface;
  }
}

// Two hex digits, lower-case, as udev's usb_id gives ID_USB_INTERFACE_NUM;
// "" for anything else.
std::string interfaceNumberOf(udev_device *interface) {
  std::string number = attribute(interface, "bInterfaceNumber");
  if (number.size() != 2) return "";
  for (char &c : number) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
  }
  return number;
}

// What udev says of the tty device `tty`; access and holders come after.
void fill(udev_device *tty, Port &port) {
  port = Port();
  port.device = safeText(udev_device_get_devnode(tty));
  stableNames(tty, port);
  std::sort(port.stableNames.begin(), port.stableNames.end());
  const char *ignore = udev_device_get_property_value(tty, "ID_MM_DEVICE_IGNORE");
  port.modemManagerIgnores = ignore != nullptr && strcmp(ignore, "1") == 0;

  udev_device *usb = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");
  if (usb != nullptr) {
    port.kind = Kind::Usb;
    port.vid = usbId(usb, "idVendor");
    port.pid = usbId(usb, "idProduct");
    port.maker = attribute(usb, "manufacturer");
    port.product = attribute(usb, "product");
    port.serial = attribute(usb, "serial");
    const char *given = udev_device_get_sysattr_value(usb, "serial");
    port.serialCut = given != nullptr && strlen(given) > kMaxText;
    udev_device *interface =
        udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_interface");
    if (interface != nullptr) port.driver = safeText(udev_device_get_driver(interface));
    // One rule per adapter names all its ports alike: where it has more
    // than one, the rule needs this port's interface too.
    size_t ofDevice = 0, ofInterface = 0;
    portsUnder(usb, interface, ofDevice, ofInterface);
    if (ofDevice > 1) {
      port.severalPorts = true;
      port.interfaceNumber = interfaceNumberOf(interface);
      port.interfaceShared = ofInterface > 1;
    }
    // An FTDI chip's timer is an attribute of its usb-serial device.
    udev_device *serial = udev_device_get_parent_with_subsystem_devtype(tty, "usb-serial", nullptr);
    const std::string latency = attribute(serial, "latency_timer");
    char *end = nullptr;
    const long ms = std::strtol(latency.c_str(), &end, 10);
    if (!latency.empty() && *end == '\0' && ms >= 0 && ms <= 255) {
      port.latencyTimerMs = static_cast<int>(ms);
    }
    return;
  }
  port.kind = Kind::BuiltIn;
  // The UART's own driver (serial8250, pl011, a board's), past the serial
  // core's devices of newer kernels (subsystem serial-base: "port", "ctrl").
  udev_device *parent = udev_device_get_parent(tty);
  for (int up = 0; parent != nullptr && up < 8; ++up, parent = udev_device_get_parent(parent)) {
    const char *subsystem = udev_device_get_subsystem(parent);
    const char *driver = udev_device_get_driver(parent);
    if (driver == nullptr || (subsystem != nullptr && strcmp(subsystem, "serial-base") == 0)) {
      continue;
    }
    port.driver = safeText(driver);
    break;
  }
  port.description = uartKind(attribute(tty, "type"));
}

Status openUdev(Udev &u) {
  u.reset(udev_new());
  if (!u) {
    return Status::failed(std::string("cannot ask udev for the serial ports: ") +
                          strerror(errno != 0 ? errno : ENOMEM));
  }
  return Status();
}

// Every serial port udev knows, without access and holders.
Status udevPorts(udev *u, std::vector<Port> &ports, bool &cut) {
  ports.clear();
  Enumerate e(udev_enumerate_new(u));
  if (!e || udev_enumerate_add_match_subsystem(e.get(), "tty") < 0 ||
      udev_enumerate_scan_devices(e.get()) < 0) {
    return Status::failed(
        "cannot ask udev for the serial ports: its enumeration failed; is "
        "/sys mounted?");
  }
  size_t seen = 0;
  cut = false;
  for (udev_list_entry *entry = udev_enumerate_get_list_entry(e.get()); entry != nullptr;
       entry = udev_list_entry_get_next(entry)) {
    // The tty subsystem counts every virtual console too: bounded well
    // above what a machine has.
    if (++seen > 16 * kMostPorts || ports.size() == kMostPorts) {
      cut = true;
      break;
    }
    Device tty(udev_device_new_from_syspath(u, udev_list_entry_get_name(entry)));
    if (!tty || !isSerialPort(tty.get())) continue;
    ports.emplace_back();
    fill(tty.get(), ports.back());
  }
  // Every Linux has its virtual consoles in the tty subsystem: none at all
  // is a system udev cannot see, not a machine without ports.
  if (seen == 0) {
    return Status::failed(
        "cannot ask udev for the serial ports: it sees no tty device at all; "
        "is /sys mounted?");
  }
  return Status();
}

// Device names in a person's order: ttyS2 before ttyS10.
bool before(const std::string &a, const std::string &b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = a[i] >= '0' && a[i] <= '9', db = b[j] >= '0' && b[j] <= '9';
    if (da && db) {
      size_t ei = i, ej = j;
      while (ei < a.size() && a[ei] >= '0' && a[ei] <= '9') ++ei;
      while (ej < b.size() && b[ej] >= '0' && b[ej] <= '9') ++ej;
      const std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
      const size_t za = na.find_first_not_of('0'), zb = nb.find_first_not_of('0');
      const std::string ta = za == std::string::npos ? "" : na.substr(za);
      const std::string tb = zb == std::string::npos ? "" : nb.substr(zb);
      if (ta.size() != tb.size()) return ta.size() < tb.size();
      if (ta != tb) return ta < tb;
      i = ei;
      j = ej;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j];
    ++i;
    ++j;
  }
  return a.size() - i < b.size() - j || (a.size() - i == b.size() - j && a < b);
}

}  // namespace

Status listPorts(std::vector<Port> &ports, bool *cut) {
  ports.clear();
  Udev u;
  bool left = false;
  Status status = openUdev(u);
  if (status) status = udevPorts(u.get(), ports, left);
  if (cut != nullptr) *cut = left;
  if (!status) return status;
  std::sort(ports.begin(), ports.end(),
            [](const Port &a, const Port &b) { return before(a.device, b.device); });
  accessAndHolders(ports);
  return Status();
}

// The tty device udev knows `device` by: by its number or, for a stable
// name that stat(2) did not follow to udev's device (a testbed's link,
// say), by the port whose names hold it. False when udev knows none.
bool fromUdev(const std::string &device, dev_t number, Port &port) {
  Udev u;
  if (!openUdev(u)) return false;
  Device tty(udev_device_new_from_devnum(u.get(), 'c', number));
  if (tty && isSerialPort(tty.get())) {
    fill(tty.get(), port);
    return true;
  }
  struct stat link;
  std::vector<Port> all;
  bool cut = false;
  if (lstat(device.c_str(), &link) != 0 || !S_ISLNK(link.st_mode) ||
      !udevPorts(u.get(), all, cut)) {
    return false;
  }
  for (Port &candidate : all) {
    const auto &names = candidate.stableNames;
    if (std::find(names.begin(), names.end(), device) == names.end()) continue;
    port = std::move(candidate);
    return true;
  }
  return false;
}

Status describePort(const std::string &device, Port &port) {
  port = Port();
  port.device = safeText(device.c_str());
  dev_t number = 0;
  const Status there = characterDevice(device, number);
  if (!there) return there;
  if (!fromUdev(device, number, port)) describeFromFileSystem(device, number, port);
  accessAndHolders(port);
  return Status();
}

}  // namespace ports
}  // namespace pinpad
