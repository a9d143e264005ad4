// SPDX-License-Identifier: MIT
// --list and --udev-rule.
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstdio>
#include <vector>

#include "cli.h"
#include "field.h"

namespace pinpad {
namespace host {
namespace field {
namespace {

Status print(const std::string &text) {
  if (std::fputs(text.c_str(), stdout) < 0)
    return Status::failed("cannot write to standard output");
  return Status();
}

// A name the rule may give on this machine: /dev/NAME is not there, or is
// already a link to `port` (a rule given before). A device's own node, a
// folder (/dev/serial) or another device's link is no name for it: udev
// would not make the link, or would take it from that device.
Status nameFree(const std::string &name, const std::string &port) {
#ifndef _WIN32
  const std::string path = "/dev/" + name;
  struct stat link, named, own;
  if (lstat(path.c_str(), &link) != 0) return Status();
  // The same node, or the same device by another node.
  if (S_ISLNK(link.st_mode) && stat(path.c_str(), &named) == 0 && stat(port.c_str(), &own) == 0 &&
      ((named.st_dev == own.st_dev && named.st_ino == own.st_ino) ||
       (S_ISCHR(named.st_mode) && S_ISCHR(own.st_mode) && named.st_rdev == own.st_rdev))) {
    return Status();
  }
  return Status::failed(path + " is already there" +
                        (S_ISLNK(link.st_mode) ? ", the name of another device"
                         : S_ISDIR(link.st_mode) ? ", a folder of the system's"
                                                 : ", a device of the system's") +
                        ": give the rule another --name");
#else
  (void)name;
  (void)port;
  return Status();
#endif
}

}  // namespace

int listCommand(const Cli &cli) {
  std::vector<ports::Port> found;
  bool cut = false;
  const Status listed = ports::listPorts(found, &cut);
  if (!listed) return cli.end(Status::failed(listed.why()));
  if (found.empty()) {
    const Status said = print("no serial port found\n");
    return cli.end(said ? cli.written() : said);
  }
  const ports::Services services = ports::servicesNow();
  for (size_t i = 0; i < found.size(); ++i) {
    ports::advise(found[i], services);
    const Status said = print((i == 0 ? "" : "\n") + ports::describe(found[i]));
    if (!said) return cli.end(said);
  }
  if (cut) {
    const Status said = print("\nThe list stops at " + std::to_string(ports::kMostPorts) +
                              " ports: the machine has more, not shown. Name the one you want "
                              "to --check or --udev-rule.\n");
    if (!said) return cli.end(said);
  }
  return cli.end(cli.written());
}

int udevRuleCommand(const std::string &port, const std::string &name, const Cli &cli) {
  ports::Port described;
  const Status there = ports::describePort(port, described);
  if (!there) {
    return cli.end(
        Status::failed(there.why() + ": pinpad-host --list shows the serial ports there are"));
  }
  std::string rule;
  // What the adapter says of itself is no usage error: it is the port's,
  // and a rule for it cannot be written (exit 1).
  const Status written = ports::udevRule(described, name, rule);
  if (!written) return cli.end(Status::failed(written.why()));
  const Status free = nameFree(name, port);
  if (!free) return cli.end(free);
  const Status said = print(rule);
  return cli.end(said ? cli.written() : said);
}

}  // namespace field
}  // namespace host
}  // namespace pinpad
