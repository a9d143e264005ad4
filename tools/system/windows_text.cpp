// SPDX-License-Identifier: MIT
#include "windows_text.h"

namespace pinpad {

// Converts between UTF-8 and wide strings, and fetches the system's error text as UTF-8. widen and
// narrow each call the API twice, once for the length and once to fill the string; systemMessage
// passes its trimmed wide text through narrow.
std::wstring widen(const std::string &utf8) {
  if (utf8.empty()) return std::wstring();
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &wide[0], n);
  return wide;
}

std::string narrow(const std::wstring &wide) {
  // The API fails on a length of 0, so empty text returns early.
  if (wide.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &utf8[0], n, nullptr,
                      nullptr);
  return utf8;
}

std::string systemMessage(DWORD code) {
  wchar_t *text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
  // The system allocated this buffer, so the text is copied out before LocalFree releases it.
  std::wstring message = n > 0 && text != nullptr ? std::wstring(text, n) : std::wstring();
  if (text != nullptr) LocalFree(text);
  while (!message.empty() &&
         (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
    message.pop_back();
  }
  // Reached when the system has no text for the code or trimming left none: code 5 would then give
  // "error 5".
  if (message.empty()) return "error " + std::to_string(code);
  return narrow(message);
}

}  // namespace pinpad
