// SPDX-License-Identifier: MIT
// What is said of a port whatever the platform: the notes, the --list
// block and the udev rule.
#include "ports.h"

namespace pinpad {
namespace ports {

void advise(Port &, const Services &) {}

std::string describe(const Port &port) { return port.device + "\n"; }

Status udevRule(const Port &, const std::string &, std::string &) {
  return Status::failed("a udev rule cannot be written yet");
}

bool validRuleName(const std::string &name) { return !name.empty(); }

}  // namespace ports
}  // namespace pinpad
