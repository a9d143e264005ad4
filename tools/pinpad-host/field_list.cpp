// SPDX-License-Identifier: MIT
// --list and --udev-rule.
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

}  // namespace

int listCommand(const Cli &cli) {
  std::vector<ports::Port> found;
  const Status listed = ports::listPorts(found);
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
  const Status said = print(rule);
  return cli.end(said ? cli.written() : said);
}

}  // namespace field
}  // namespace host
}  // namespace pinpad
