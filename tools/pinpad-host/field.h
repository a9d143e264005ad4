// SPDX-License-Identifier: MIT
// pinpad-host's field kit, each run in place of an exchange: the machine's
// serial ports (--list), a udev rule for one (--udev-rule) and what stands
// in the way of a line (--check). What is known of the ports is ports/'s
// (ports.h); these say it, and return the exit status through `cli`.
#ifndef PINPAD_HOST_FIELD_H
#define PINPAD_HOST_FIELD_H

#include <string>

#include "line_name.h"
#include "ports.h"

namespace pinpad {
class Cli;

namespace host {
namespace field {

// Every port, a block each (ports::describe), on standard output: 0, or 1
// when the system cannot be asked.
int listCommand(const Cli &cli);
// The rule for `port` (a device or a stable name) on standard output: 0,
// or 1 when the port is not there or is no USB adapter.
int udevRuleCommand(const std::string &port, const std::string &name, const Cli &cli);
// Opens `line` as an exchange would and says what stands in the way, on
// standard output: 0 when nothing does, 1 otherwise.
int checkCommand(const LineName &line, const Cli &cli);

}  // namespace field
}  // namespace host
}  // namespace pinpad

#endif
