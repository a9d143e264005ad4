// SPDX-License-Identifier: MIT
// Devices of a made-up machine in umockdev's record format (what
// umockdev-run -d reads), so that a test's testbed is written as the few
// facts that matter to it. A tty's MAJOR and MINOR are in its uevent, as
// the kernel's are: udev checks a device number against them.
#pragma once

#include <string>
#include <vector>

namespace tests::testbed {

// One serial port of a USB adapter: its interface, the usb-serial device
// and the tty /dev/ttyUSB<number>.
class UsbPort {
 public:
  explicit UsbPort(int number) : number_(number) {}
  // The usb-serial device's latency_timer attribute (none: as a CH340's).
  UsbPort &latencyTimer(const std::string &ms);
  // The usb-serial device's link to its driver.
  UsbPort &driverLink();
  // A name udev made under /dev ("serial/by-id/...", "pinpad").
  UsbPort &link(const std::string &name);
  // ID_MM_DEVICE_IGNORE (none: not set).
  UsbPort &modemManagerIgnore(const std::string &value);
  // On the interface of the adapter's port before it, not one of its own.
  UsbPort &sharesInterface();

 private:
  friend class UsbAdapter;
  int number_;
  std::string latencyTimer_;
  bool driverLink_ = false;
  std::vector<std::string> links_;
  std::string modemManagerIgnore_;
  bool sharesInterface_ = false;
};

// A USB serial adapter on port `hubPort` of the first bus's root hub: its
// usb_device (at address hubPort + 1), and an interface a port unless
// told otherwise.
class UsbAdapter {
 public:
  // idVendor and idProduct as the device gives them, and the drivers of
  // its interfaces and of its usb-serial devices.
  UsbAdapter(int hubPort, const std::string &vendor, const std::string &product,
             const std::string &interfaceDriver, const std::string &portDriver);
  // What the device says of itself (none: it says nothing).
  UsbAdapter &manufacturer(const std::string &text);
  UsbAdapter &productName(const std::string &text);
  UsbAdapter &serial(const std::string &text);
  // Each interface with its bInterfaceNumber in place of its link to the
  // driver (as a two-port adapter's here).
  UsbAdapter &numberedInterfaces();
  UsbAdapter &port(const UsbPort &port);
  std::string text() const;

 private:
  int hubPort_;
  std::string vendor_, product_, interfaceDriver_, portDriver_;
  std::string manufacturer_, productName_, serial_;
  bool numbered_ = false;
  std::vector<UsbPort> ports_;
};

// An FTDI adapter (0403, ftdi_sio) and a CH340 (1A86:7523, ch341).
UsbAdapter ftdi(int hubPort, const std::string &product);
UsbAdapter ch340(int hubPort);

// A built-in UART of a PNP device (serial8250), below the serial core's
// devices as on newer kernels: /dev/ttyS<number>, of UART type 4 (16550A).
std::string pnpUart(int number);

// A UART serial8250 registers with no hardware behind it (type 0):
// /dev/ttyS<number>, which is no port.
std::string uartWithoutHardware(int number);

// The virtual console /dev/tty0, which is no port.
std::string virtualConsole();

// The machine of these devices' records, in their order.
std::string machine(const std::vector<std::string> &devices);

}  // namespace tests::testbed
