// SPDX-License-Identifier: MIT
// HOST:PORT, as the command line gives it (socket.h).
#include <string>

#include "socket.h"

namespace pinpad {
namespace net {

Status parseAddress(const std::string &text, Address &address) {
  size_t colon;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close < 2 || close + 1 >= text.size() ||
        text[close + 1] != ':') {
      return Status::refused("give [IPv6-ADDRESS]:PORT");
    }
    address.host = text.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return Status::refused("give HOST:PORT");
    address.host = text.substr(0, colon);
    if (address.host.find(':') != std::string::npos) {
      return Status::refused("an IPv6 address goes in brackets: [ADDRESS]:PORT");
    }
  }
  // A name or a number: nothing a resolver would take for something else.
  // In brackets, an IPv6 address with its zone (fe80::1%eth0).
  const std::string marks = text[0] == '[' ? ".-_:%" : ".-_";
  for (const char c : address.host) {
    const bool alphanumeric =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alphanumeric && marks.find(c) == std::string::npos) {
      return Status::refused("the host is a name or an address");
    }
  }
  const std::string port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stol(port) < 1 || std::stol(port) > 65535) {
    return Status::refused("the port is a number from 1 to 65535");
  }
  address.port = port;
  return Status();
}

}  // namespace net

}  // namespace pinpad
