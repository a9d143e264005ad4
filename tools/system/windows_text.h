// SPDX-License-Identifier: MIT
// Text on Windows: the tools work in UTF-8, the system in wide characters.
#ifndef PINPAD_LINE_WINDOWS_TEXT_H
#define PINPAD_LINE_WINDOWS_TEXT_H

#include <windows.h>

#include <string>

namespace pinpad {

std::wstring widen(const std::string &utf8);
std::string narrow(const std::wstring &wide);
// The system's own text for an error code, without its line end.
std::string systemMessage(DWORD code);

}  // namespace pinpad

#endif
