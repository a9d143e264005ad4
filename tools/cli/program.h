// SPDX-License-Identifier: MIT
// What a tool's main needs besides restore.h and wait.h: how its run
// begins and ends (the same for every tool), its arguments as UTF-8, and
// whether its standard streams are a person's. One file per platform
// (program_posix.cpp, program_windows.cpp).
#ifndef PINPAD_TOOLS_PROGRAM_H
#define PINPAD_TOOLS_PROGRAM_H

#include "cli.h"
#include "options.h"
#include "restore.h"
#include "status.h"

namespace pinpad {

// What an interrupt (SIGINT or SIGTERM; on Windows Ctrl-C or Ctrl-Break)
// does to a tool. Every other signal that ends a program ends it.
enum class Interrupt {
  Ends,   // it ends the tool, as any ending signal does
  Stops,  // it makes restore::whenStopped() ready: the tool ends its own way
};

// A tool's start: the keys it may hold kept out of core files, and the
// handlers that put back what it changes on every way out.
void startTool(Interrupt interrupt);

// A tool's run from its arguments to its exit status: its options read
// into a T (--help and --version answered, a usage error said), judged
// together by `check` (a failure is a usage error), given to `run` (which
// returns the exit status), and what the tool changed put back.
template <class T, class Run>
int runTool(int argc, char **argv, const Cli &cli, const OptionTable<T> &options,
            Status (*check)(T &), Run run, const typename OptionTable<T>::Other &other = nullptr) {
  T o;
  int status = Cli::kDone;
  if (options.read(argc, argv, cli, o, status, other)) {
    const Status checked = check(o);
    status = checked ? run(o) : cli.usageError(checked.why());
  }
  restore::restoreAll();
  return status;
}

// Standard input is a terminal (on Windows, a console).
bool inputIsTerminal();
// The status line can be drawn on standard error: a terminal, or a
// console that takes a terminal's escapes (asked for here, and put back on
// every way out).
bool errorTakesStatusLine();

using ToolMain = int (*)(int argc, char **argv);
#if defined(_WIN32)
// wmain's arguments, as the wide characters they were typed in, handed on
// as UTF-8. The program links with -municode.
int utf8Main(int argc, wchar_t **argv, ToolMain toolMain);
#define PINPAD_TOOL_MAIN(toolMain) \
  int wmain(int argc, wchar_t **argv) { return pinpad::utf8Main(argc, argv, toolMain); }
#else
#define PINPAD_TOOL_MAIN(toolMain) \
  int main(int argc, char **argv) { return toolMain(argc, argv); }
#endif

}  // namespace pinpad

#endif
