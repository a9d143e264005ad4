// SPDX-License-Identifier: MIT
// --baud, as every tool that opens a serial line takes it into its option
// table: one of the speeds a line can be set to at all (line_name.h), its
// default by default. The line itself knows nothing of options.
#ifndef PINPAD_LINE_BAUD_OPTION_H
#define PINPAD_LINE_BAUD_OPTION_H

#include <iterator>
#include <string>
#include <vector>

#include "line_name.h"
#include "options.h"

namespace pinpad {

inline Option::Of<long> baudOption(std::string help) {
  return Option::choice("--baud", "N", std::move(help), "a serial speed",
                        std::vector<long>(std::begin(kSerialSpeeds), std::end(kSerialSpeeds)),
                        kDefaultBaud);
}

}  // namespace pinpad

#endif
