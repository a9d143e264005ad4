// SPDX-License-Identifier: MIT
#include <signal.h>
#include <unistd.h>

#include "key_text.h"
#include "program.h"
#include "restore_posix.h"

namespace pinpad {

// Sets up a tool's signals at start, with SIGINT and SIGTERM waking stopFd() under
// Interrupt::Stops, and asks isatty whether input and error are terminals.
void startTool(Interrupt interrupt) {
  keepKeysOutOfCoreFiles();
  if (interrupt == Interrupt::Stops) {
    restore::installHandlers({SIGINT, SIGTERM});
  } else {
    restore::installHandlers();
  }
}

bool inputIsTerminal() { return isatty(STDIN_FILENO) != 0; }

bool errorTakesStatusLine() { return isatty(STDERR_FILENO) != 0; }

}  // namespace pinpad
