// SPDX-License-Identifier: MIT
#include "field.h"

#include "cli.h"

namespace pinpad {
namespace host {
namespace field {

int listCommand(const Cli &cli) { return cli.end(Status::failed("--list is not built yet")); }

int udevRuleCommand(const std::string &, const std::string &, const Cli &cli) {
  return cli.end(Status::failed("--udev-rule is not built yet"));
}

int checkCommand(const LineName &, const Cli &cli) {
  return cli.end(Status::failed("--check is not built yet"));
}

}  // namespace field
}  // namespace host
}  // namespace pinpad
