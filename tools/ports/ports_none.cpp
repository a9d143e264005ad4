// SPDX-License-Identifier: MIT
// A build without libudev: no way to ask the system for its ports, so none
// are listed; one port named by its path is still described from the file
// system (what it is, who may open it, who holds it).
#include "ports.h"
#include "ports_posix.h"

namespace pinpad {
namespace ports {

Status listPorts(std::vector<Port> &ports, bool *cut) {
  ports.clear();
  if (cut != nullptr) *cut = false;
  return Status::failed(
      "this build cannot list the serial ports: build it with libudev "
      "(libudev-dev)");
}

Status describePort(const std::string &device, Port &port) {
  port = Port();
  port.device = device;
  dev_t number = 0;
  const Status there = characterDevice(device, number);
  if (!there) return there;
  describeFromFileSystem(device, number, port);
  if (port.kind == Kind::Other) {
    port.description = "this build cannot tell what it is: build it with libudev (libudev-dev)";
  }
  accessAndHolders(port);
  return Status();
}

}  // namespace ports
}  // namespace pinpad
