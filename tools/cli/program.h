// SPDX-License-Identifier: MIT
// What the pad's tools (pinpad-sim, pinpad-tap) need of their platform
// besides restore.h and wait.h: their arguments as UTF-8, and whether
// their standard streams are a person's. One file per platform
// (program_posix.cpp, program_windows.cpp).
#ifndef PINPAD_TOOLS_PROGRAM_H
#define PINPAD_TOOLS_PROGRAM_H

namespace pinpad {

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
