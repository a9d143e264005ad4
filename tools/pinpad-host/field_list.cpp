// SPDX-License-Identifier: MIT
// --list and --udev-rule.
#include "cli.h"
#include "field.h"

namespace pinpad {
namespace host {
namespace field {

int listCommand(const Cli &cli) { return cli.end(Status::failed("--list is not built yet")); }

int udevRuleCommand(const std::string &, const std::string &, const Cli &cli) {
  return cli.end(Status::failed("--udev-rule is not built yet"));
}

}  // namespace field
}  // namespace host
}  // namespace pinpad
