// SPDX-License-Identifier: MIT
// pinpad-host --check, run as a technician runs it: against the simulated
// pad at its speed and at another, lines held by other programs, a line of
// a group the user is not in, devices that are not there, and lines on the
// network. What it found goes to standard output; standard error has the
// failure line alone.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/network.h"
#include "support/process.h"
#include "support/tools.h"
#include "support/udev_testbed.h"

namespace {

using tests::Finished;
using tests::Launch;
using tests::runHost;
using tests::Sim;

Finished check(std::vector<std::string> args) {
  args.insert(args.begin(), "--check");
  return runHost(args);
}

// The one line on standard error of a check that found `count` things.
std::string inTheWay(const std::string &line, int count) {
  return "pinpad-host: --check " + line + ": " + std::to_string(count) +
         (count == 1 ? " thing stands" : " things stand") +
         " in the way of an exchange (said above)\n";
}

bool allText(const std::string &out) {
  for (unsigned char c : out) {
    if (c >= 0x80 || (c < 0x20 && c != '\n')) return false;
  }
  return true;
}

// The simulated pad's pseudo-terminal, at its speed or at another.
TEST(Check, TheSimulatedPadAtItsSpeedAndAtAnother) {
  struct Case {
    const char *name;
    std::vector<std::string> pad, check;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {"any speed will do",
       {},
       {},
       0,
       ": nothing stands in the way: opened at 9600 baud 8N1; no byte came back to the close "
       "command (0x83) within 500 ms (its driver counts no line errors: only what came back "
       "tells); nothing else is known to get in its way\n"},
      {"its own",
       {"--baud", "19200"},
       {"--baud", "19200"},
       0,
       ": nothing stands in the way: opened at 19200 baud 8N1;"},
      {"another",
       {"--baud", "19200"},
       {},
       1,
       ": not at the pad's speed, it seems: after the close command (0x83) at 9600 baud 8N1, 1 "
       "byte came back, where a pad at rest answers nothing (its driver counts no line errors: "
       "only what came back tells)\n"
       "  Give the pad's speed with --baud (1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, "
       "230400)"},
      {"another, given",
       {"--baud", "9600"},
       {"--baud", "115200"},
       1,
       ": not at the pad's speed, it seems: after the close command (0x83) at 115200 baud"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The pad answers within the half second the check listens, even on a
    // machine others load.
    tests::untilOnTime([&] {
      std::vector<std::string> args = {"--keys", "12", "--trace"};
      args.insert(args.end(), c.pad.begin(), c.pad.end());
      Sim pad(args);
      ASSERT_FALSE(pad.device.empty()) << pad.process->err();
      std::vector<std::string> checkArgs = {pad.device};
      checkArgs.insert(checkArgs.end(), c.check.begin(), c.check.end());
      const Finished run = check(checkArgs);
      EXPECT_EQ(run.status, c.status) << run.out << run.err;
      EXPECT_EQ(run.out.find(pad.device + c.says), 0u) << run.out;
      EXPECT_EQ(run.err, c.status == 0 ? "" : inTheWay(pad.device, 1));
      EXPECT_TRUE(allText(run.out)) << run.out;
      // The close command was all the pad got, and it was acted on or not
      // understood: the check started nothing.
      pad.process->signal(SIGTERM);
      ASSERT_TRUE(pad.process->finish(10000));
      const std::string &trace = pad.process->err();
      EXPECT_EQ(trace.find("entry command"), std::string::npos) << trace;
      EXPECT_EQ(trace.find("open command"), std::string::npos) << trace;
      EXPECT_NE(trace.find(c.status == 0 ? "recv 83  close command" : "answered with noise"),
                std::string::npos)
          << trace;
    });
  }
}

// A far end of the test's own answers the close command with what might
// be keys: their count is said, never they; the line is put back as it
// was.
TEST(Check, BytesThatComeBackAreCountedNeverShown) {
  tests::PtyPair line;
  ASSERT_GE(line.slave, 0);
  ASSERT_TRUE(tests::setCookedAt1200(line.slave));
  Launch launch;
  launch.args = tests::hostCommand({"--check", line.device});
  tests::Process p(launch);
  struct pollfd command = {line.master, POLLIN, 0};
  ASSERT_EQ(poll(&command, 1, 10000), 1) << "no command came";
  unsigned char byte = 0;
  ASSERT_EQ(read(line.master, &byte, 1), 1);
  EXPECT_EQ(byte, 0x83);
  ASSERT_EQ(write(line.master, "4711~", 5), 5);
  ASSERT_TRUE(p.finish(10000));
  EXPECT_EQ(p.exitCode(), 1);
  EXPECT_NE(p.out().find(line.device + ": not at the pad's speed, it seems: after the close "
                                       "command (0x83) at 9600 baud 8N1, 5 bytes came back"),
            std::string::npos)
      << p.out();
  for (const char *key : {"4711", "~", "34 37", "0x34"}) {
    EXPECT_EQ(p.out().find(key), std::string::npos) << key;
    EXPECT_EQ(p.err().find(key), std::string::npos) << key;
  }
  EXPECT_EQ(p.err(), inTheWay(line.device, 1));
  struct termios after;
  ASSERT_EQ(tcgetattr(line.slave, &after), 0);
  EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B1200));
  EXPECT_TRUE(after.c_lflag & ICANON);
  EXPECT_EQ(flock(line.slave, LOCK_EX | LOCK_NB), 0) << "the line is still held";
}

// A line that takes no byte (another program stopped its output): said,
// with what to do, within the check's own bound, and the line put back.
TEST(Check, ALineThatTakesNoByteSaysWhatToDo) {
  tests::PtyPair line;
  ASSERT_GE(line.slave, 0);
  ASSERT_TRUE(tests::setCookedAt1200(line.slave));
  ASSERT_EQ(tcflow(line.slave, TCOOFF), 0);
  const Finished run = check({line.device});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(run.out, "cannot write to " + line.device +
                         ": it takes no byte\n  Nothing leaves on this line: its output was "
                         "stopped by another program, or the adapter hangs (unplug it and plug "
                         "it in again); on a pseudo-terminal, the program at its other end reads "
                         "nothing.\n");
  EXPECT_EQ(run.err, inTheWay(line.device, 1));
  struct termios after;
  ASSERT_EQ(tcgetattr(line.slave, &after), 0);
  EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B1200));
  EXPECT_TRUE(after.c_lflag & ICANON);
}

// Another program has the line: named by its PID and name.
TEST(Check, ALineHeldByAnotherProgramNamesIt) {
  tests::PtyPair line;
  ASSERT_GE(line.slave, 0);
  Sim holder({"--port", line.device, "--keys", "1"});
  ASSERT_EQ(holder.device, line.device) << holder.process->err();
  const Finished run = check({line.device});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  // Its name as the system gives it: under an emulator (qemu-user) that is
  // the emulator's.
  std::string name;
  std::ifstream comm("/proc/" + std::to_string(holder.process->pid()) + "/comm");
  ASSERT_TRUE(std::getline(comm, name));
  if (name.rfind("qemu-", 0) != 0) EXPECT_EQ(name, "pinpad-sim");
  EXPECT_NE(run.out.find(line.device + ": held by process " +
                         std::to_string(holder.process->pid()) + " (" + name + ")"),
            std::string::npos)
      << run.out;
  // The open told: no speed was checked.
  EXPECT_EQ(run.out.find("close command"), std::string::npos) << run.out;
  EXPECT_EQ(run.err.rfind("pinpad-host: --check " + line.device + ": ", 0), 0u) << run.err;
}

// What the check says of a line this user may not open, or one held by a
// program it cannot see. Both need a user that is not root, which needs
// root to set up.
class CheckAsAUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: to give a line to a group and run as nobody";
    std::string why;
    program = tests::hostAsAUser(MODULE_DIR, why);
    if (program.empty()) GTEST_SKIP() << why;
    ASSERT_GE(line.slave, 0);
  }
  Finished run() {
    Launch launch;
    launch.args = {program, "--check", line.device};
    launch.asNobody = true;
    return tests::runToEnd(launch);
  }
  std::string program;
  tests::PtyPair line;
};

// The group is named, with how to join it, only where its mode bits let
// it read and write: joining one the mode leaves out opens nothing.
TEST_F(CheckAsAUser, ALineOfAnotherGroupNamesItAndHowToJoin) {
  const struct group *dialout = getgrnam("dialout");
  if (dialout == nullptr) GTEST_SKIP() << "no group dialout on this machine";
  ASSERT_EQ(chown(line.device.c_str(), 0, dialout->gr_gid), 0);
  const std::string join = "it belongs to group dialout; sudo adduser nobody dialout, then log in "
                           "again\n";
  const std::string ask = "ask whoever runs this machine for read and write on it\n";
  const struct {
    mode_t mode;
    const std::string &says;
  } cases[] = {{0660, join}, {0600, ask}, {0640, ask}, {0620, ask}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(chmod(line.device.c_str(), c.mode), 0);
    const Finished checked = run();
    EXPECT_EQ(checked.status, 1) << checked.out << checked.err;
    EXPECT_EQ(checked.out, line.device + ": this user may not open " + line.device + ": " + c.says);
    EXPECT_EQ(checked.err, inTheWay(line.device, 1));
  }
}

// A line in a folder this user may not look into: refused, with where to
// look and whom to ask.
TEST_F(CheckAsAUser, ALineInAFolderThisUserCannotEnter) {
  const std::string folder = tests::scratchFolder() + "/closed";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string link = folder + "/pad";
  ASSERT_EQ(symlink(line.device.c_str(), link.c_str()), 0);
  ASSERT_EQ(chmod(line.device.c_str(), 0666), 0);
  Launch launch;
  launch.args = {program, "--check", link};
  launch.asNobody = true;
  const Finished checked = tests::runToEnd(launch);
  EXPECT_EQ(checked.status, 1) << checked.out << checked.err;
  EXPECT_EQ(checked.out, "cannot open " + link + ": " + strerror(EACCES) + "\n  ls -l " + link +
                             " says whose it is; ask whoever runs this machine for read and "
                             "write on it.\n");
  EXPECT_EQ(checked.err, inTheWay(link, 1));
}

// A user the group database has in the group, whose session does not have
// it yet, needs to log in again and nothing more. Seen in a mount
// namespace of the case's own, where the group database says so.
TEST_F(CheckAsAUser, AMemberWhoseSessionIsNotYetLogsInAgain) {
  const struct group *dialout = getgrnam("dialout");
  if (dialout == nullptr) GTEST_SKIP() << "no group dialout on this machine";
  const gid_t gid = dialout->gr_gid;
  std::string why;
  const bool ran = tests::withOwnTerminals(
      [&] {
        std::istringstream groups(tests::readFile("/etc/group"));
        std::string database;
        for (std::string entry; std::getline(groups, entry);) {
          if (entry.rfind("dialout:", 0) == 0) entry += entry.back() == ':' ? "nobody" : ",nobody";
          database += entry + "\n";
        }
        const std::string file = tests::scratchFolder() + "/group";
        std::ofstream(file) << database;
        ASSERT_EQ(chmod(file.c_str(), 0644), 0);
        ASSERT_EQ(mount(file.c_str(), "/etc/group", nullptr, MS_BIND, nullptr), 0)
            << strerror(errno);
        tests::PtyPair own;
        ASSERT_GE(own.slave, 0);
        ASSERT_EQ(chown(own.device.c_str(), 0, gid), 0);
        // A mode that leaves the group out opens nothing after a login.
        const struct {
          mode_t mode;
          std::string says;
        } cases[] = {
            {0660, "this user is in group dialout but this session is not yet: log in again (or "
                   "start a new login shell) and " +
                       own.device + " opens\n"},
            {0600, "this user may not open " + own.device +
                       ": ask whoever runs this machine for read and write on it\n"},
        };
        for (const auto &c : cases) {
          SCOPED_TRACE(c.mode);
          ASSERT_EQ(chmod(own.device.c_str(), c.mode), 0);
          Launch launch;
          launch.args = {program, "--check", own.device};
          launch.asNobody = true;
          const Finished checked = tests::runToEnd(launch);
          EXPECT_EQ(checked.status, 1) << checked.out << checked.err;
          EXPECT_EQ(checked.out, own.device + ": " + c.says);
          EXPECT_EQ(checked.err, inTheWay(own.device, 1));
        }
      },
      &why);
  if (!ran) GTEST_SKIP() << why;
}

TEST_F(CheckAsAUser, AHolderItCannotSeeIsAnotherProgram) {
  ASSERT_EQ(chmod(line.device.c_str(), 0666), 0);
  ASSERT_EQ(flock(line.slave, LOCK_EX | LOCK_NB), 0);
  const Finished checked = run();
  EXPECT_EQ(checked.status, 1) << checked.out << checked.err;
  EXPECT_EQ(checked.out, line.device +
                             ": in use by another program, one this user cannot see (root's, "
                             "say)\n  sudo pinpad-host --list names it.\n");
  EXPECT_EQ(checked.err, inTheWay(line.device, 1));
}

// The serial ports --list shows, a device line each; false where this
// build cannot list them.
bool listedDevices(std::vector<std::string> &devices) {
  const Finished listed = runHost({"--list"});
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != ' ') devices.push_back(line);
  }
  return listed.status == 0;
}

// A path that is not there, or is there and is no serial line (a folder,
// a file, a pipe, a device that is no terminal, a loop of links): the
// pad's line is elsewhere, and the ports --list sees are offered.
TEST(Check, ADeviceThatIsNotThereAndOneThatIsNoLine) {
  const std::string folder = tests::scratchFolder();
  const std::string dangling = folder + "/pad";
  ASSERT_EQ(symlink("/dev/pts/999999", dangling.c_str()), 0);
  const std::string file = folder + "/settings", pipe = folder + "/pipe";
  const std::string loop = folder + "/loop", back = folder + "/back";
  std::ofstream(file) << "port=/dev/ttyUSB0\n";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_EQ(symlink(back.c_str(), loop.c_str()), 0);
  ASSERT_EQ(symlink(loop.c_str(), back.c_str()), 0);
  const struct {
    std::string device, says;
  } cases[] = {
      {"/dev/no-such-pad",
       "cannot open /dev/no-such-pad: No such file or directory "
       "(pinpad-host --list shows the serial ports there are)\n"},
      {dangling,
       "cannot open " + dangling + ": it is a link to /dev/pts/999999, which does not exist\n"},
      {"/dev/null", "cannot open /dev/null: not a serial line\n"},
      {folder, "cannot open " + folder + ": " + strerror(EISDIR) + "\n"},
      {file, "cannot open " + file + ": not a serial line\n"},
      {pipe, "cannot open " + pipe + ": not a serial line\n"},
      {loop, "cannot open " + loop + ": " + strerror(ELOOP) + "\n"},
  };
  std::vector<std::string> devices;
  const bool lists = listedDevices(devices);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.device);
    const Finished run = check({c.device});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.rfind(c.says, 0), 0u) << run.out;
    EXPECT_EQ(run.err, inTheWay(c.device, 1));
    if (!lists) {
      // A build that cannot list says the reason alone.
      EXPECT_EQ(run.out, c.says);
    } else if (devices.empty()) {
      EXPECT_NE(run.out.find("pinpad-host --list sees no serial port at all"), std::string::npos)
          << run.out;
    } else {
      EXPECT_NE(run.out.find("  pinpad-host --list sees these instead:\n"), std::string::npos)
          << run.out;
      for (const std::string &device : devices) {
        EXPECT_NE(run.out.find("\n    " + device), std::string::npos) << device << "\n" << run.out;
      }
    }
  }
}

// A serial port udev knows that a check may open and that nothing holds
// or keeps ModemManager from, as --list shows it; "" where the machine has
// none.
struct UdevPort {
  std::string device;
  bool builtIn = false;
};

UdevPort aQuietUdevPort() {
  const Finished listed = runHost({"--list"});
  std::istringstream blocks(listed.out);
  UdevPort port;
  std::string block;
  auto fits = [&] {
    port.builtIn = block.find("  kind: a built-in UART") != std::string::npos;
    return !port.device.empty() &&
           (port.builtIn || block.find("  kind: a USB serial adapter") != std::string::npos) &&
           block.find("  access: this user may open it\n") != std::string::npos &&
           block.find("held by") == std::string::npos && block.find("note:") == std::string::npos &&
           block.find("ModemManager") == std::string::npos;
  };
  for (std::string line; std::getline(blocks, line);) {
    if (!line.empty() && line[0] != ' ') {
      if (fits()) return port;
      port.device = line;
      block.clear();
    } else {
      block += line + "\n";
    }
  }
  return fits() ? port : UdevPort();
}

// `command` run in a PID namespace and a /proc of its own, whose process 1
// is a program named `service` (a copy of sleep), and `expect` of what it
// did: the services a check sees are the case's alone, and no other
// program on the machine sees them. False, with `why`, where the system
// gives no namespace.
bool withService(const char *service, const std::vector<std::string> &command,
                 const std::function<void(const Finished &)> &expect, std::string &why) {
  const std::string program = tests::scratchFolder() + "/" + service;
  std::filesystem::copy_file("/bin/sleep", program);
  if (chmod(program.c_str(), 0755) != 0) return why = "cannot copy sleep", false;
  return tests::withOwnTerminals(
      [&] {
        ASSERT_EQ(unshare(CLONE_NEWPID), 0) << strerror(errno);
        // The first in the namespace is its process 1, and lives as long.
        Launch first;
        first.args = {program, "60"};
        tests::Process running(first);
        Launch launch;
        launch.args = {"/bin/sh", "-c", "mount -t proc proc /proc && exec \"$@\"", "sh"};
        launch.args.insert(launch.args.end(), command.begin(), command.end());
        launch.env = {"ASAN_OPTIONS=verify_asan_link_order=0"};
        expect(tests::runToEnd(launch));
      },
      &why);
}

// A serial port udev knows, with ModemManager running and not told to
// leave it alone, and without: the note is in the way, said with its
// remedy; without it nothing is, and the driver's error counts were read
// (a built-in UART's driver keeps them).
TEST(Check, ARealPortWithModemManagerAndWithout) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a PID namespace of its own";
  const UdevPort port = aQuietUdevPort();
  if (port.device.empty()) GTEST_SKIP() << "no serial port udev knows that is free to check";
  const std::string &device = port.device;
  for (const char *service : {"ModemManager", "init"}) {
    SCOPED_TRACE(service);
    const bool modemManager = std::string(service) == "ModemManager";
    std::string why;
    const bool ran = withService(
        service, {PINPAD_HOST_PATH, "--check", device},
        [&](const Finished &checked) {
          // The machine's port is anyone's: another program (this case run by
          // another tree's suite, say) may take it meanwhile.
          if (checked.out.find(": held by process ") != std::string::npos) {
            std::printf("%s was taken meanwhile: not checked\n", device.c_str());
            return;
          }
          if (!modemManager) {
            EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
            EXPECT_EQ(checked.out,
                      device +
                          ": nothing stands in the way: opened at 9600 baud 8N1; no byte came back "
                          "to the close command (0x83) within 500 ms" +
                          (port.builtIn ? " and the line counted no framing, parity, overrun or "
                                          "break error"
                                        : "") +
                          "; no other program has it open; nothing else is known to get in its "
                          "way\n");
            EXPECT_EQ(checked.err, "");
            return;
          }
          EXPECT_EQ(checked.status, 1) << checked.out << checked.err;
          EXPECT_NE(checked.out.find(device + ": ModemManager (process 1) runs and is not told to "
                                              "leave this port alone: "),
                    std::string::npos)
              << checked.out;
          // --udev-rule makes no rule for a built-in UART: its own line is given.
          const size_t slash = device.rfind('/');
          const std::string told =
              port.builtIn ? "a line KERNEL==\"" + device.substr(slash + 1) +
                                 "\", ENV{ID_MM_DEVICE_IGNORE}=\"1\" in "
                                 "/etc/udev/rules.d/99-pinpad.rules tells it\n"
                           : std::string("the rule of --udev-rule sets ID_MM_DEVICE_IGNORE\n");
          EXPECT_NE(checked.out.find(told), std::string::npos) << checked.out;
          EXPECT_EQ(checked.err, inTheWay(device, 1));
        },
        why);
    if (!ran) GTEST_SKIP() << why;
  }
}

// Two USB adapters on umockdev's testbed, where udev, /sys and /dev show
// them alone: an FTDI one with its latency timer at 16 ms, and a CH340,
// which ModemManager is told to leave alone. The testbed's devices are no
// terminals: their open fails, and the notes are said all the same.
std::string twoAdapters() {
  using namespace tests::testbed;
  return machine({
      ftdi(2, "6001")
          .serial("A12345")
          .port(UsbPort(0)
                    .latencyTimer("16")
                    .driverLink()
                    .link("serial/by-id/usb-FTDI_A12345-if00-port0")
                    .modemManagerIgnore("1"))
          .text(),
      ch340(3).port(UsbPort(1).modemManagerIgnore("1")).text(),
  });
}

// The latency timer, with the rule that sets it and how to until then,
// whichever name the adapter is given; brltty with a CH340.
TEST(Check, TheNotesOfAdaptersOnATestbed) {
  if (!PORTS_UDEV) GTEST_SKIP() << "this build knows no adapters (no libudev)";
  if (UMOCKDEV_RUN[0] == '\0') GTEST_SKIP() << "umockdev-run not found";
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a PID namespace of its own";
  const std::string testbed = tests::scratchFolder() + "/machine.umockdev";
  std::ofstream(testbed) << twoAdapters();
  const std::string latency =
      ": its latency timer is 16 ms: each key can wait that long; the rule of --udev-rule sets "
      "it to 1\n";
  const std::string brltty =
      "/dev/ttyUSB1: brltty (process 1) runs and is known to take 1a86:7523 adapters for "
      "braille displays: where no braille display is used, sudo apt remove brltty, then plug "
      "the adapter in again\n";
  const struct {
    const char *service;
    std::string port, says;
  } cases[] = {
      {"init", "/dev/ttyUSB0",
       "/dev/ttyUSB0" + latency +
           "  pinpad-host --udev-rule /dev/ttyUSB0 prints that rule; until it is in place: echo "
           "1 | sudo tee /sys/bus/usb-serial/devices/ttyUSB0/latency_timer\n"},
      {"init", "/dev/serial/by-id/usb-FTDI_A12345-if00-port0",
       "/dev/serial/by-id/usb-FTDI_A12345-if00-port0" + latency +
           "  pinpad-host --udev-rule /dev/serial/by-id/usb-FTDI_A12345-if00-port0 prints that "
           "rule; until it is in place: echo 1 | sudo tee "
           "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer\n"},
      {"brltty", "/dev/ttyUSB1", brltty},
      {"init", "/dev/ttyUSB1", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.port + " beside " + c.service);
    std::string why;
    const bool ran = withService(
        c.service, {UMOCKDEV_RUN, "-d", testbed, "--", PINPAD_HOST_PATH, "--check", c.port},
        [&](const Finished &checked) {
          // A testbed's device is no terminal: an adapter of the system's
          // that opens as none is one to plug in again.
          const std::string opening = "cannot open " + c.port +
                                      ": not a serial line\n  Unplug the adapter and plug it in "
                                      "again; dmesg says what the system made of it.\n";
          EXPECT_EQ(checked.status, 1) << checked.out << checked.err;
          EXPECT_EQ(checked.out, opening + c.says);
          EXPECT_EQ(checked.err, inTheWay(c.port, c.says.empty() ? 1 : 2));
        },
        why);
    if (!ran) GTEST_SKIP() << why;
  }
}

#define ASSERT_SERVER(server)                                                \
  do {                                                                       \
    if (SER2NET_PATH[0] == '\0') GTEST_SKIP() << "ser2net is not installed"; \
    ASSERT_TRUE((server).ok());                                              \
  } while (0)

// ser2net in front of the simulated pad: connected, agreed, sent the close
// command and closed, and the server's line free again for the exchange
// after. A pad at another speed than the server's line answers with noise,
// counted over either scheme and never shown.
TEST(Check, ALineOnTheNetworkIsConnectedAgreedAndClosed) {
  for (const bool rfc2217 : {true, false}) {
    for (const bool atItsSpeed : {true, false}) {
      SCOPED_TRACE(std::string(rfc2217 ? "rfc2217" : "tcp") +
                   (atItsSpeed ? ", at its speed" : ", at another"));
      tests::untilOnTime([&] {
        const std::string folder = tests::scratchFolder();
        Sim pad({"--keys", "12", "--link", folder + "/pad", "--baud",
                 atItsSpeed ? "9600" : "19200"});
        tests::Ser2net server(folder + "/pad", rfc2217);
        ASSERT_SERVER(server);
        const std::string &address = server.address();
        const Finished run = check({address});
        EXPECT_EQ(run.out.rfind(address + ": connected to 127.0.0.1 port " +
                                    std::to_string(server.port()) + "; ",
                                0),
                  0u)
            << run.out;
        if (rfc2217) {
          EXPECT_NE(run.out.find("9600 baud 8N1"), std::string::npos) << run.out;
        }
        EXPECT_TRUE(allText(run.out)) << run.out;
        if (!atItsSpeed) {
          EXPECT_EQ(run.status, 1) << run.out << run.err;
          EXPECT_EQ(run.err, inTheWay(address, 1));
          EXPECT_NE(run.out.find(rfc2217 ? address + ": not at the pad's speed, it seems: after "
                                                     "the close command (0x83) at 9600 baud 8N1, "
                                         : address + ": "),
                    std::string::npos)
              << run.out;
          EXPECT_NE(run.out.find(rfc2217 ? "\n  Give the pad's speed with --baud"
                                         : " to the close command (0x83), where a pad at rest "
                                           "answers nothing: the server's line is not at the "
                                           "pad's speed, or this port is not the pad's line\n"
                                           "  Set the pad's speed in the server's configuration"),
                    std::string::npos)
              << run.out;
          EXPECT_EQ(run.out.find("nothing stands in the way"), std::string::npos) << run.out;
          return;
        }
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(run.err, "");
        const std::string last =
            address +
            ": nothing stands in the way: connected, set up and closed; " +
            (rfc2217 ? "opened at 9600 baud 8N1; " : "") +
            "no byte came back to the close command (0x83) within 500 ms" +
            (rfc2217 ? "" : " (over tcp:// the speed is the server's own setting, not set here)") +
            "\n";
        ASSERT_GE(run.out.size(), last.size());
        EXPECT_EQ(run.out.substr(run.out.size() - last.size()), last);
        const Finished after = runHost({"--port", address});
        EXPECT_EQ(after.status, 0) << after.err;
        EXPECT_EQ(after.out, "PIN entered: 2 characters **\n");
      });
    }
  }
}

TEST(Check, ALineOnTheNetworkThatRefuses) {
  const tests::RefusingPort nobody;
  const std::string address = "rfc2217://127.0.0.1:" + nobody.text();
  const Finished run = check({address});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "cannot open " + address + ": 127.0.0.1 port " + nobody.text() +
                         ": connection refused (nothing listens there)\n");
  EXPECT_EQ(run.err, inTheWay(address, 1));
}

// --check runs instead of an exchange, with what opens its line alone.
TEST(Check, UsageErrors) {
  const char *const kInstead = "--list, --check and --udev-rule run instead of an exchange";
  const struct {
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
      {{"--check", "/dev/ttyUSB0", "keys"}, kInstead},
      {{"--check", "/dev/ttyUSB0", "pin"}, kInstead},
      {{"--check", "/dev/ttyUSB0", "--simulate"}, kInstead},
      {{"--check", "/dev/ttyUSB0", "--port", "/dev/ttyUSB0"}, kInstead},
      {{"--check", "/dev/ttyUSB0", "--trace"}, kInstead},
      {{"--list", "--keys", "1"}, kInstead},
      {{"--check", "/dev/ttyUSB0", "--list"}, "give one of --list, --check and --udev-rule"},
      {{"--check", "/dev/ttyUSB0", "--name", "pad"}, "--name goes with --udev-rule"},
      {{"--check", "tcp://127.0.0.1:4000", "--baud", "9600"},
       "--baud goes with a serial line or rfc2217://"},
      {{"--check", "/dev/ttyUSB0", "--baud", "12345"}, "--baud takes a serial speed"},
      {{"--check", "/dev/ttyUSB0", "--ca", "ca.pem"}, "--ca, --cert and --key are for the TLS"},
      {{"--check", ""}, "--check needs a value"},
  };
  for (const auto &c : cases) {
    tests::expectUsageError(PINPAD_HOST_PATH, c.args, std::string("pinpad-host: ") + c.says);
  }
}

}  // namespace
