// SPDX-License-Identifier: MIT
// --check.
#include "cli.h"
#include "field.h"

namespace pinpad {
namespace host {
namespace field {

int checkCommand(const LineName &, const Cli &cli) {
  return cli.end(Status::failed("--check is not built yet"));
}

}  // namespace field
}  // namespace host
}  // namespace pinpad
