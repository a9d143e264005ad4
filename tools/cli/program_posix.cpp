// SPDX-License-Identifier: MIT
#include <unistd.h>

#include "program.h"

namespace pinpad {

bool inputIsTerminal() { return isatty(STDIN_FILENO) != 0; }

bool errorTakesStatusLine() { return isatty(STDERR_FILENO) != 0; }

}  // namespace pinpad
