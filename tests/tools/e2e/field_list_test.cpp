// SPDX-License-Identifier: MIT
// pinpad-host --list and --udev-rule as a technician runs them, on a
// machine of the test's own making: umockdev's testbed, in which udev,
// /sys and /dev show only the devices the test wrote (an FTDI adapter
// with its latency timer and stable names, a CH340, a built-in UART, a
// UART with no hardware and a virtual console, which are no ports). The
// built-in UART sits below the serial core's devices, as on newer kernels.
// The CH340 has /dev/pinpad already, of a rule given before (and in place
// of the name the machine running the test may have of its own).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/tools.h"
#include "support/udev_testbed.h"

namespace {

using tests::Finished;
using tests::Launch;

// What the test machine's sysfs holds.
std::string testMachine() {
  using namespace tests::testbed;
  return machine({
      ftdi(2, "6001")
          .manufacturer("FTDI")
          .productName("FT232R USB UART")
          .serial("A12345")
          .port(UsbPort(0)
                    .latencyTimer("16")
                    .driverLink()
                    .link("serial/by-id/usb-FTDI_FT232R_USB_UART_A12345-if00-port0")
                    .link("serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0")
                    .modemManagerIgnore("0"))
          .text(),
      ch340(3)
          .productName("USB Serial")
          .port(UsbPort(2)
                    .link("serial/by-path/pci-0000:00:14.0-usb-0:3:1.0-port0")
                    .link("pinpad")
                    .modemManagerIgnore("1"))
          .text(),
      ftdi(4, "6015").serial("FT\"X9").port(UsbPort(10).latencyTimer("1")).text(),
      pnpUart(0),
      uartWithoutHardware(1),
      virtualConsole(),
  });
}

// The test machine with more adapters: one whose serial number is longer
// than the tools keep of what the system says (300 characters), and an
// FT2232, two serial ports on two interfaces of one USB device.
std::string withMoreAdapters() {
  using namespace tests::testbed;
  return machine({
      testMachine(),
      ftdi(5, "6001").serial(std::string(300, 'L')).port(UsbPort(3)).text(),
      ftdi(6, "6010")
          .serial("FT2D")
          .numberedInterfaces()
          .port(UsbPort(4).link("padold"))
          .port(UsbPort(5))
          .text(),
  });
}

const char kFtdiById[] = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A12345-if00-port0";

// The ASan runtime wants to come first; umockdev's library is preloaded
// before it, which is harmless here. Set in the test's own environment,
// which the programs it starts take (one given in a Launch's env would
// come after the test's own ASAN_OPTIONS, and lose to it).
class SanitizerOrder {
 public:
  SanitizerOrder() {
    const char *asan = std::getenv("ASAN_OPTIONS");
    had_ = asan != nullptr;
    if (had_) old_ = asan;
    setenv("ASAN_OPTIONS", (old_ + ":verify_asan_link_order=0").c_str(), 1);
  }
  ~SanitizerOrder() {
    if (had_) {
      setenv("ASAN_OPTIONS", old_.c_str(), 1);
    } else {
      unsetenv("ASAN_OPTIONS");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

class FieldList : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PORTS_UDEV) GTEST_SKIP() << "this build lists no ports (no libudev)";
    if (UMOCKDEV_RUN[0] == '\0') {
      GTEST_SKIP() << "umockdev-run not found (Debian: apt install umockdev)";
    }
    folder_ = tests::scratchFolder();
    ASSERT_FALSE(folder_.empty());
  }

  // pinpad-host with `args` on a testbed of `devices` (none: "").
  Finished onTestbed(const std::string &devices, const std::vector<std::string> &args) {
    Launch launch;
    launch.args = {UMOCKDEV_RUN};
    if (!devices.empty()) {
      const std::string file = folder_ + "/machine.umockdev";
      std::ofstream(file) << devices;
      launch.args.insert(launch.args.end(), {"-d", file});
    }
    launch.args.push_back("--");
    for (const std::string &a : tests::hostCommand(args)) launch.args.push_back(a);
    return tests::runToEnd(launch);
  }

  std::string folder_;
  SanitizerOrder order_;
};

// The block of `device` in a listing ("" when it is not there).
std::string blockOf(const std::string &listing, const std::string &device) {
  const size_t at = listing.find(device + "\n");
  if (at == std::string::npos || (at > 0 && listing[at - 1] != '\n')) return "";
  const size_t end = listing.find("\n\n", at);
  return listing.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
}

// A run that failed as `err` says, on standard error alone.
void expectFailed(const Finished &run, const std::string &err) {
  EXPECT_EQ(1, run.status);
  EXPECT_EQ("", run.out);
  EXPECT_EQ(err, run.err);
}

TEST_F(FieldList, EveryRealPortABlockInTheOrderOfTheirNames) {
  const Finished run = onTestbed(testMachine(), {"--list"});
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_EQ("", run.err);
  // Not ttyUSB10 before ttyUSB2; no UART without hardware, no console.
  const size_t s0 = run.out.find("/dev/ttyS0\n"), u0 = run.out.find("/dev/ttyUSB0\n"),
               u1 = run.out.find("/dev/ttyUSB2\n"), u10 = run.out.find("/dev/ttyUSB10\n");
  EXPECT_EQ(0u, s0) << run.out;
  EXPECT_LT(s0, u0);
  EXPECT_LT(u0, u1);
  EXPECT_LT(u1, u10);
  EXPECT_NE(std::string::npos, u10) << run.out;
  EXPECT_EQ(std::string::npos, run.out.find("ttyS1")) << run.out;
  EXPECT_EQ(std::string::npos, run.out.find("tty0")) << run.out;

  const std::string ftdi = blockOf(run.out, "/dev/ttyUSB0");
  for (const std::string fact :
       {std::string("  stable name: ") + kFtdiById,
        std::string("  stable name: /dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"),
        std::string("  kind: a USB serial adapter"), std::string("  USB id: 0403:6001"),
        std::string("  maker: FTDI"), std::string("  product: FT232R USB UART"),
        std::string("  serial: A12345"), std::string("  driver: ftdi_sio"),
        std::string("  latency timer: 16 ms"), std::string("  access: this user may open it"),
        std::string("  note: its latency timer is 16 ms: each key can wait that long")}) {
    EXPECT_NE(std::string::npos, ftdi.find(fact)) << fact << "\n" << ftdi;
  }

  // ID_MM_DEVICE_IGNORE=0 tells ModemManager nothing.
  EXPECT_EQ(std::string::npos, ftdi.find("ModemManager: told")) << ftdi;

  const std::string ch340 = blockOf(run.out, "/dev/ttyUSB2");
  EXPECT_NE(std::string::npos, ch340.find("  USB id: 1a86:7523\n")) << ch340;
  EXPECT_NE(std::string::npos, ch340.find("  driver: ch341\n")) << ch340;
  EXPECT_NE(std::string::npos, ch340.find("  ModemManager: told to leave it alone\n")) << ch340;
  EXPECT_EQ(std::string::npos, ch340.find("latency")) << ch340;
  EXPECT_EQ(std::string::npos, ch340.find("serial:")) << ch340;
  EXPECT_NE(std::string::npos,
            ch340.find("  stable name: /dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0-port0\n"))
      << ch340;

  const std::string uart = blockOf(run.out, "/dev/ttyS0");
  EXPECT_NE(std::string::npos, uart.find("  kind: a built-in UART (16550A)\n")) << uart;
  EXPECT_NE(std::string::npos, uart.find("  driver: serial8250\n")) << uart;
  EXPECT_EQ(std::string::npos, uart.find("USB id")) << uart;

  const std::string quoted = blockOf(run.out, "/dev/ttyUSB10");
  EXPECT_NE(std::string::npos, quoted.find("  serial: FT\"X9\n")) << quoted;
  EXPECT_NE(std::string::npos, quoted.find("  latency timer: 1 ms\n")) << quoted;
  EXPECT_EQ(std::string::npos, quoted.find("note: its latency")) << quoted;
}

// A machine with its virtual consoles and no serial port: said, exit 0. A
// system in which udev sees no tty device at all cannot be asked: exit 1.
TEST_F(FieldList, NoPortIsNoFailureButNoTtyIsNoSystem) {
  const Finished run = onTestbed(tests::testbed::virtualConsole(), {"--list"});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ("no serial port found\n", run.out);
  EXPECT_EQ("", run.err);

  const Finished none = onTestbed("", {"--list"});
  expectFailed(none,
               "pinpad-host: cannot ask udev for the serial ports: it sees no tty device at all; "
               "is /sys mounted?\n");
}

TEST_F(FieldList, TheRuleNamesTheAdapterByItsIdsWhicheverNameItIsGiven) {
  for (const std::string &port : {std::string("/dev/ttyUSB0"), std::string(kFtdiById)}) {
    SCOPED_TRACE(port);
    const Finished run = onTestbed(testMachine(), {"--udev-rule", port, "--name", "pad1"});
    ASSERT_EQ(0, run.status) << run.err;
    EXPECT_NE(std::string::npos,
              run.out.find("\nSUBSYSTEM==\"tty\", ATTRS{idVendor}==\"0403\", "
                           "ATTRS{idProduct}==\"6001\", ATTRS{serial}==\"A12345\", "
                           "SYMLINK+=\"pad1\", GROUP=\"dialout\", MODE=\"0660\", "
                           "ENV{ID_MM_DEVICE_IGNORE}=\"1\", ATTR{device/latency_timer}=\"1\"\n"))
        << run.out;
    EXPECT_EQ(0u, run.out.find("# ")) << run.out;
  }
  // By a stable name of a port that is not the first udev lists.
  const Finished ch340 = onTestbed(
      testMachine(), {"--udev-rule", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0-port0"});
  ASSERT_EQ(0, ch340.status) << ch340.err;
  EXPECT_NE(std::string::npos, ch340.out.find("no serial number: the rule matches every adapter "
                                              "1a86:7523"))
      << ch340.out;
  EXPECT_NE(std::string::npos, ch340.out.find("SYMLINK+=\"pinpad\"")) << ch340.out;
  // Each port of a two-port adapter by its interface: never both by one rule.
  for (const char *port : {"/dev/ttyUSB4", "/dev/ttyUSB5"}) {
    SCOPED_TRACE(port);
    const Finished two = onTestbed(withMoreAdapters(), {"--udev-rule", port, "--name", "pad1"});
    ASSERT_EQ(0, two.status) << two.err;
    const std::string number = std::string(port) == "/dev/ttyUSB4" ? "00" : "01";
    EXPECT_NE(std::string::npos,
              two.out.find("\nSUBSYSTEM==\"tty\", ATTRS{idVendor}==\"0403\", "
                           "ATTRS{idProduct}==\"6010\", ATTRS{serial}==\"FT2D\", "
                           "ENV{ID_USB_INTERFACE_NUM}==\"" +
                           number + "\", SYMLINK+=\"pad1\""))
        << two.out;
  }
  // A one-port adapter's rule names no interface.
  const Finished one =
      onTestbed(withMoreAdapters(), {"--udev-rule", "/dev/ttyUSB0", "--name", "pad1"});
  ASSERT_EQ(0, one.status) << one.err;
  EXPECT_EQ(std::string::npos, one.out.find("INTERFACE")) << one.out;
}

// A name that is already under /dev is no name for the rule, unless it is
// this port's own (a rule given before): udev would not make the link, or
// would take it from another device. Exit 1 and no rule.
TEST_F(FieldList, TheRuleGivesNoNameThatIsTaken) {
  const struct {
    const char *port, *name, *why;
  } cases[] = {
      {"/dev/ttyUSB0", "ttyUSB2", "/dev/ttyUSB2 is already there, a device of the system's"},
      {"/dev/ttyUSB0", "serial", "/dev/serial is already there, a folder of the system's"},
      {"/dev/ttyUSB0", "padold", "/dev/padold is already there, the name of another device"},
      {"/dev/ttyUSB0", "pinpad", "/dev/pinpad is already there, the name of another device"},
      {"/dev/ttyUSB4", "padold", nullptr},
      {"/dev/ttyUSB0", "pad1", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.port) + " " + c.name);
    const Finished run = onTestbed(withMoreAdapters(), {"--udev-rule", c.port, "--name", c.name});
    if (c.why == nullptr) {
      EXPECT_EQ(0, run.status) << run.err;
      EXPECT_NE(std::string::npos, run.out.find(std::string("SYMLINK+=\"") + c.name + "\""))
          << run.out;
      continue;
    }
    expectFailed(run, "pinpad-host: " + std::string(c.why) + ": give the rule another --name\n");
  }
}

// Exit 1, a message on standard error that names the port and the reason,
// and no rule on standard output. A serial number longer than the tools
// keep is refused too: a rule by the part kept would match no adapter.
TEST_F(FieldList, NoRuleForWhatIsNoAdapterOrCannotBeCarried) {
  const struct {
    const char *port;
    std::string why;
  } cases[] = {
      {"/dev/ttyS0", "pinpad-host: /dev/ttyS0 is no USB adapter"},
      {"/dev/ttyUSB10",
       "pinpad-host: /dev/ttyUSB10: its serial number (FT\"X9) holds characters "
       "a udev rule cannot carry"},
      {"/dev/ttyUSB7",
       "pinpad-host: /dev/ttyUSB7 is not there: pinpad-host --list shows the serial ports there "
       "are\n"},
      {"/dev/ttyUSB3", "pinpad-host: /dev/ttyUSB3: its serial number (" + std::string(200, 'L') +
                           "...) is longer than the tools keep"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.port);
    const Finished run = onTestbed(withMoreAdapters(), {"--udev-rule", c.port});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("", run.out);
    EXPECT_EQ(0u, run.err.find(c.why)) << run.err;
  }
}

// Two ports on one interface of an adapter (a CP2105-like chip's, one
// interface numbered 00): no rule by ids and interface tells them apart.
TEST_F(FieldList, NoRuleForAPortThatSharesItsInterface) {
  using namespace tests::testbed;
  const std::string devices = machine({ftdi(7, "6010")
                                           .serial("FT2S")
                                           .numberedInterfaces()
                                           .port(UsbPort(6))
                                           .port(UsbPort(7).sharesInterface())
                                           .text()});
  const Finished run = onTestbed(devices, {"--udev-rule", "/dev/ttyUSB7"});
  expectFailed(run,
               "pinpad-host: /dev/ttyUSB7: its adapter has more than one serial port, and a rule "
               "by its ids and interface would name another of them too: write the rule by hand, "
               "by the port's USB path (udevadm info /dev/ttyUSB7)\n");
}

// A build without libudev says so and how to get it: exit 1, nothing
// listed, and no rule for a port it cannot tell is an adapter.
TEST(FieldListWithoutUdev, SaysWhatTheBuildNeeds) {
  if (PORTS_UDEV) GTEST_SKIP() << "this build lists the ports (libudev)";
  const Finished run = tests::runHost({"--list"});
  expectFailed(run,
               "pinpad-host: this build cannot list the serial ports: build it with libudev "
               "(libudev-dev)\n");
  const Finished rule = tests::runHost({"--udev-rule", "/dev/null"});
  expectFailed(
      rule,
      "pinpad-host: /dev/null is not known to be a USB adapter: this build cannot tell what "
      "it is: build it with libudev (libudev-dev)\n");
}

}  // namespace
