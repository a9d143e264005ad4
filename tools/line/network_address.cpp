// SPDX-License-Identifier: MIT
// HOST:PORT, as the command line gives it (socket.h).
#include <string>

#include "socket.h"

namespace pinpad {
namespace net {

bool parseAddress(const std::string &text, Address &address, std::string &why) {
  why = "give HOST:PORT";
  size_t colon;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close < 2 || close + 1 >= text.size() ||
        text[close + 1] != ':') {
      why = "give [IPv6-ADDRESS]:PORT";
      return false;
    }
    address.host = text.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    address.host = text.substr(0, colon);
    if (address.host.find(':') != std::string::npos) {
      why = "an IPv6 address goes in brackets: [ADDRESS]:PORT";
      return false;
    }
  }
  // A name or a number: nothing a resolver would take for something else.
  // In brackets, an IPv6 address with its zone (fe80::1%eth0).
  const std::string marks = text[0] == '[' ? ".-_:%" : ".-_";
  for (const char c : address.host) {
    const bool alphanumeric =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alphanumeric && marks.find(c) == std::string::npos) {
      why = "the host is a name or an address";
      return false;
    }
  }
  const std::string port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stol(port) < 1 || std::stol(port) > 65535) {
    why = "the port is a number from 1 to 65535";
    return false;
  }
  address.port = port;
  why.clear();
  return true;
}

}  // namespace net

}  // namespace pinpad
