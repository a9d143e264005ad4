// SPDX-License-Identifier: MIT
// The reference host on Windows: the module loaded with LoadLibraryExW, the
// console's events, and paths and messages in wide characters so that names
// outside ASCII come out right (its line is serial_line_windows.cpp). There
// is no simulated pad inside it: pinpad-sim.exe serves one on a COM port.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform.h"
#include "program.h"
#include "restore.h"
#include "windows_text.h"

namespace pinpad {
namespace host {
namespace {

bool isConsole(DWORD which) {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

}  // namespace

const bool kSimulation = false;
const char *const kNoSimulation =
    "--simulate is not on Windows: run pinpad-sim.exe on one end of a virtual null-modem pair, "
    "or use a real pad";
const char *const kDefaultModuleText = "dravoskpin.dll beside this program";
const char *const kPortExample = "COM3 or \\\\.\\COM12";

void complain(const std::string &text) {
  if (isConsole(STD_ERROR_HANDLE)) {
    const std::wstring wide = widen(text);
    DWORD written = 0;
    WriteConsoleW(GetStdHandle(STD_ERROR_HANDLE), wide.data(), static_cast<DWORD>(wide.size()),
                  &written, nullptr);
    return;
  }
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

bool standardInputIsTerminal() { return inputIsTerminal(); }
// The status line redraws itself with terminal escapes, which a console
// shows only when asked to: it is left out here.
bool standardErrorIsTerminal() { return false; }

std::string defaultModule() {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, &self[0], static_cast<DWORD>(self.size()));
    if (n == 0) return ".\\dravoskpin.dll";
    if (n < self.size()) {
      self.resize(n);
      break;
    }
    self.resize(self.size() * 2);
  }
  return narrow(self.substr(0, self.find_last_of(L"\\/") + 1) + L"dravoskpin.dll");
}

Status loadModule(const std::string &given, AddDeviceFn &addDevice) {
  // A bare name would be looked up on the DLL search path; a person means
  // the file in the current folder.
  const std::string path = given.find_first_of("/\\") == std::string::npos ? ".\\" + given : given;
  HMODULE module = LoadLibraryExW(widen(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    return Status::failed("cannot load " + path + ": " + systemMessage(GetLastError()));
  }
  addDevice = reinterpret_cast<AddDeviceFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "addDevice")));
  if (addDevice == nullptr) return Status::failed("cannot use " + path + ": it has no addDevice");
  return Status();
}

Status simulate(SecretText, bool, bool, StatusLine &, std::unique_ptr<Simulation> &) {
  return Status::failed(kNoSimulation);
}

}  // namespace host
}  // namespace pinpad

PINPAD_TOOL_MAIN(pinpad::host::hostMain)
