// SPDX-License-Identifier: MIT
// A build without a way to ask the system for its ports.
#include "ports.h"

namespace pinpad {
namespace ports {

Status listPorts(std::vector<Port> &ports) {
  ports.clear();
  return Status::failed("this build cannot list the serial ports");
}

Status describePort(const std::string &device, Port &port) {
  port = Port();
  port.device = device;
  return Status::failed("this build cannot describe " + device);
}

Access accessOf(const std::string &) { return Access(); }
std::vector<Holder> holdersOf(const std::string &) { return {}; }
Services servicesNow() { return Services(); }

}  // namespace ports
}  // namespace pinpad
