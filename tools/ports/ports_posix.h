// SPDX-License-Identifier: MIT
// What the POSIX sides of the ports library share (not for the tools: they
// take ports.h): a port described from the file system alone, as for a
// device udev does not know, and the limits of what is read from the
// system.
#ifndef PINPAD_PORTS_PORTS_POSIX_H
#define PINPAD_PORTS_PORTS_POSIX_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "ports.h"

namespace pinpad {
namespace ports {

// The longest text kept of what the system says of a port (a product, a
// serial number, a link's name): longer is cut.
constexpr size_t kMaxText = 256;
// At most this many ports, and stable names of one port.
constexpr size_t kMaxNames = 16;

// `text` as the library keeps it: printable ASCII, each other byte a '?',
// cut at kMaxText.
std::string safeText(const char *text);

// The device `device` names as stat(2) sees it, the file itself followed:
// false, `why` said, when there is none.
Status characterDevice(const std::string &device, dev_t &number);
// A port udev does not describe: a pseudo-terminal (by the major numbers
// of Unix 98 ptys) or another character device. `number` is its device
// number.
void describeFromFileSystem(const std::string &device, dev_t number, Port &port);
// Who may open each of `ports` and who holds it, in one pass over /proc.
void accessAndHolders(std::vector<Port> &ports);
// The same for one port.
void accessAndHolders(Port &port);

}  // namespace ports
}  // namespace pinpad

#endif
