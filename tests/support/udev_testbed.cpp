// SPDX-License-Identifier: MIT
#include "support/udev_testbed.h"

#include <cstdio>

namespace tests::testbed {

namespace {

// What a tty device's record ends with, from its name on.
std::string tty(const std::string &name, int major, int minor,
                const std::vector<std::string> &links, const std::string &modemManagerIgnore,
                const std::string &between) {
  std::string out = "N: " + name + "\n";
  std::string devlinks;
  // Each link goes into the record twice: as its own S line without /dev/, and in DEVLINKS with
  // it. Links "serial/by-id/x" and "pinpad" give two S lines and "DEVLINKS=/dev/serial/by-id/x
  // /dev/pinpad"; with no links the property is left out.
  for (const std::string &link : links) {
    out += "S: " + link + "\n";
    devlinks += (devlinks.empty() ? "/dev/" : " /dev/") + link;
  }
  if (!devlinks.empty()) out += "E: DEVLINKS=" + devlinks + "\n";
  // `between` goes in as it stands, so it must be empty or whole lines that each end in a newline.
  out += "E: DEVNAME=/dev/" + name + "\nE: SUBSYSTEM=tty\n" + between;
  if (!modemManagerIgnore.empty()) out += "E: ID_MM_DEVICE_IGNORE=" + modemManagerIgnore + "\n";
  const std::string number = std::to_string(major) + ":" + std::to_string(minor);
  return out + "E: MAJOR=" + std::to_string(major) + "\nE: MINOR=" + std::to_string(minor) +
         "\nA: dev=" + number + "\n";
}

}  // namespace

UsbPort &UsbPort::latencyTimer(const std::string &ms) {
  latencyTimer_ = ms;
  return *this;
}

UsbPort &UsbPort::driverLink() {
  driverLink_ = true;
  return *this;
}

UsbPort &UsbPort::link(const std::string &name) {
  // Links add up over repeated calls, in call order; the other setters keep only the last value.
  links_.push_back(name);
  return *this;
}

UsbPort &UsbPort::modemManagerIgnore(const std::string &value) {
  modemManagerIgnore_ = value;
  return *this;
}

UsbPort &UsbPort::sharesInterface() {
  sharesInterface_ = true;
  return *this;
}

UsbAdapter::UsbAdapter(int hubPort, const std::string &vendor, const std::string &product,
                       const std::string &interfaceDriver, const std::string &portDriver)
    : hubPort_(hubPort),
      vendor_(vendor),
      product_(product),
      interfaceDriver_(interfaceDriver),
      portDriver_(portDriver) {}

UsbAdapter &UsbAdapter::manufacturer(const std::string &text) {
  manufacturer_ = text;
  return *this;
}

UsbAdapter &UsbAdapter::productName(const std::string &text) {
  productName_ = text;
  return *this;
}

UsbAdapter &UsbAdapter::serial(const std::string &text) {
  serial_ = text;
  return *this;
}

UsbAdapter &UsbAdapter::numberedInterfaces() {
  numbered_ = true;
  return *this;
}

UsbAdapter &UsbAdapter::port(const UsbPort &port) {
  // The port is copied, so it must be fully set up before this call. The order of the calls
  // decides which interface each port gets.
  ports_.push_back(port);
  return *this;
}

std::string UsbAdapter::text() const {
  const std::string hub = "1-" + std::to_string(hubPort_);
  const std::string device = "/devices/pci0000:00/0000:00:14.0/usb1/" + hub;
  char node[32];
  // Port 3 of the hub gives device 1-3 at address 4: node bus/usb/001/004 and, below, dev=189:3,
  // the minor being one less than the address on the first bus.
  std::snprintf(node, sizeof node, "bus/usb/001/%03d", hubPort_ + 1);
  std::string out = "P: " + device + "\nN: " + node +
                    "\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nA: idVendor=" + vendor_ +
                    "\nA: idProduct=" + product_ + "\n";
  if (!manufacturer_.empty()) out += "A: manufacturer=" + manufacturer_ + "\n";
  if (!productName_.empty()) out += "A: product=" + productName_ + "\n";
  if (!serial_.empty()) out += "A: serial=" + serial_ + "\n";
  out += "A: dev=189:" + std::to_string(hubPort_) + "\n";
  size_t i = 0;  // the interface's number
  for (size_t at = 0; at < ports_.size(); ++at) {
    const UsbPort &p = ports_[at];
    // The first port has no interface before it to share, so its flag is ignored. Three ports of
    // which the second shares give interfaces 0, 0, 1.
    if (at > 0 && !p.sharesInterface_) ++i;
    const std::string interface = device + "/" + hub + ":1." + std::to_string(i);
    const std::string name = "ttyUSB" + std::to_string(p.number_);
    // Only the first port on an interface writes the interface's record; a sharing port adds just
    // its own two records below the same path.
    if (at == 0 || !p.sharesInterface_) {
      out += "\nP: " + interface + "\nE: DEVTYPE=usb_interface\nE: DRIVER=" + interfaceDriver_ +
             "\nE: SUBSYSTEM=usb\n";
      if (numbered_) {
        char number[8];
        std::snprintf(number, sizeof number, "%02zu", i);
        out += std::string("A: bInterfaceNumber=") + number + "\n";
      } else {
        // The link is relative to the interface's own directory, six levels below the sysfs root.
        // The usb-serial device lies one level deeper, so its link climbs seven: a change to the
        // path's depth must change both.
        out += "L: driver=../../../../../../bus/usb/drivers/" + interfaceDriver_ + "\n";
      }
    }
    // The newline in front makes the blank line that parts this record from the one before. The
    // text itself ends without a blank line, which machine() relies on.
    out += "\nP: " + interface + "/" + name + "\nE: DRIVER=" + portDriver_ +
           "\nE: SUBSYSTEM=usb-serial\n";
    if (!p.latencyTimer_.empty()) out += "A: latency_timer=" + p.latencyTimer_ + "\n";
    if (p.driverLink_) {
      out += "L: driver=../../../../../../../bus/usb-serial/drivers/" + portDriver_ + "\n";
    }
    out += "\nP: " + interface + "/" + name + "/tty/" + name + "\n" +
           tty(name, 188, p.number_, p.links_, p.modemManagerIgnore_, "");
  }
  return out;
}

UsbAdapter ftdi(int hubPort, const std::string &product) {
  return UsbAdapter(hubPort, "0403", product, "ftdi_sio", "ftdi_sio");
}

// Unlike ftdi(), the two drivers differ in name here, so a test can tell whether the interface's
// or the usb-serial device's was read.
UsbAdapter ch340(int hubPort) { return UsbAdapter(hubPort, "1A86", "7523", "ch341", "ch341-uart"); }

std::string pnpUart(int number) {
  // Only the tty's name and minor follow `number`: 1 gives ttyS1 at 4:65. The paths of the devices
  // above it are fixed.
  const std::string name = "ttyS" + std::to_string(number);
  return "P: /devices/pnp0/00:01\nE: DRIVER=serial8250\nE: SUBSYSTEM=pnp\n"
         "L: driver=../../../bus/pnp/drivers/serial8250\n\n"
         "P: /devices/pnp0/00:01/00:01:0\nE: DRIVER=ctrl\nE: SUBSYSTEM=serial-base\n"
         "L: driver=../../../../bus/serial-base/drivers/ctrl\n\n"
         "P: /devices/pnp0/00:01/00:01:0/00:01:0.0\nE: DRIVER=port\nE: SUBSYSTEM=serial-base\n"
         "L: driver=../../../../../bus/serial-base/drivers/port\n\n"
         "P: /devices/pnp0/00:01/00:01:0/00:01:0.0/tty/" +
         name + "\n" + tty(name, 4, 64 + number, {}, "", "A: type=4\n");
}

std::string uartWithoutHardware(int number) {
  const std::string name = "ttyS" + std::to_string(number);
  // The parent has the same driver name as a real UART's, so the type attribute matters in telling
  // them apart.
  return "P: /devices/platform/serial8250\nE: DRIVER=serial8250\nE: SUBSYSTEM=platform\n"
         "L: driver=../../../bus/platform/drivers/serial8250\n\n"
         "P: /devices/platform/serial8250/tty/" +
         name + "\n" + tty(name, 4, 64 + number, {}, "", "A: type=0\n");
}

std::string virtualConsole() {
  // No parent record, driver or type is given: only the path and the tty's own properties describe
  // it.
  return "P: /devices/virtual/tty/tty0\n" + tty("tty0", 4, 0, {}, "", "");
}

std::string machine(const std::vector<std::string> &devices) {
  std::string out;
  // Each device's text ends in one newline, so one more between two of them makes the blank line
  // that separates records. No devices give an empty string.
  for (const std::string &device : devices) out += (out.empty() ? "" : "\n") + device;
  return out;
}

}  // namespace tests::testbed
