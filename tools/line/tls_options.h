// SPDX-License-Identifier: MIT
// --ca, --cert and --key, as every tool whose --port takes a network line
// puts them in its option table: the files of a TLS line
// (rfc2217+tls://, tcp+tls://), which parseLine takes through LineRules
// and refuses with any other line. What they mean is pinpad-host(1)'s
// NETWORK LINES.
#ifndef PINPAD_LINE_TLS_OPTIONS_H
#define PINPAD_LINE_TLS_OPTIONS_H

#include <string>

#include "line_name.h"
#include "options.h"

namespace pinpad {

inline Option::Of<std::string> caOption() {
  return Option::text("--ca", "FILE",
                      "with a +tls line: the authorities (PEM) that sign the server's "
                      "certificate, in place of the system's");
}

inline Option::Of<std::string> certOption() {
  return Option::text("--cert", "FILE",
                      "with a +tls line: a client certificate (PEM), for a server that asks");
}

inline Option::Of<std::string> keyOption() {
  return Option::text("--key", "FILE", "its private key (PEM), readable by its owner alone");
}

}  // namespace pinpad

#endif
