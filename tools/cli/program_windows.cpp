// SPDX-License-Identifier: MIT
#include <windows.h>

#include <string>
#include <vector>

#include "key_text.h"
#include "program.h"
#include "restore_windows.h"
#include "windows_text.h"

namespace pinpad {

// Prepares a Windows tool's start and tells what its console can do. startTool() installs the
// handlers before it asks for a stop on interrupt. Both queries take a failed GetConsoleMode as no
// console.
void startTool(Interrupt interrupt) {
  keepKeysOutOfCoreFiles();
  restore::installHandlers();
  if (interrupt == Interrupt::Stops) restore::stopOnInterrupt();
}

bool inputIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

bool errorTakesStatusLine() {
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(error, &mode)) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  // Consoles before Windows 10 refuse it: no status line there.
  const int saved = restore::saveConsole(error, mode);
  // Without a saved mode the console is left as it is.
  if (saved < 0) return false;
  if (!SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
    static_cast<void>(restore::restoreConsole(saved));
    return false;
  }
  return true;
}

int utf8Main(int argc, wchar_t **argv, ToolMain toolMain) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(narrow(argv[i]));
  std::vector<char *> pointers;
  // Pointers are taken once args has stopped growing, as a reallocation could leave them dangling;
  // an empty argument still yields its terminator.
  for (std::string &a : args) pointers.push_back(&a[0]);
  pointers.push_back(nullptr);
  return toolMain(argc, pointers.data());
}

}  // namespace pinpad
