// SPDX-License-Identifier: MIT
// The keyboard on Windows: the console's input, without echo or line
// input for as long as keys are taken (Ctrl-C still comes as the console's
// event), its own mode put back on every way out. Keys come as input
// events, not bytes: Enter, Backspace and Delete are known by their key,
// the rest by the character they type.
#include <windows.h>

#include "keyboard.h"
#include "protocol.h"
#include "restore_windows.h"

namespace pinpad {

Status Keyboard::start() {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  if (input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &saved)) {
    return Status::failed("cannot use the keyboard: standard input is no console");
  }
  handle_ = restore::saveConsole(input, saved);
  if (handle_ < 0) {
    return Status::failed("cannot use the keyboard: too many consoles in use");
  }
  const DWORD mode = (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT |
                                                   ENABLE_QUICK_EDIT_MODE)) |
                     ENABLE_PROCESSED_INPUT | ENABLE_EXTENDED_FLAGS;
  if (!SetConsoleMode(input, mode)) {
    stop();
    return Status::failed("cannot use the keyboard: the console refuses its mode");
  }
  return Status();
}

void Keyboard::stop() {
  if (handle_ < 0) return;
  FlushConsoleInputBuffer(GetStdHandle(STD_INPUT_HANDLE));
  static_cast<void>(restore::restoreConsole(handle_));
  handle_ = -1;
}

Waitable Keyboard::fd() const { return GetStdHandle(STD_INPUT_HANDLE); }

void Keyboard::discardTypeAhead() {
  if (handle_ >= 0) FlushConsoleInputBuffer(GetStdHandle(STD_INPUT_HANDLE));
  decoder_.quiet();
}

int Keyboard::readKey() {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD waiting = 0;
  if (!GetNumberOfConsoleInputEvents(input, &waiting)) return -2;
  if (waiting == 0) return KeyDecoder::kNone;
  INPUT_RECORD event{};
  DWORD got = 0;
  if (!ReadConsoleInputW(input, &event, 1, &got)) return -2;
  // Focus, mouse and size events, key releases: no key.
  if (got != 1 || event.EventType != KEY_EVENT || !event.Event.KeyEvent.bKeyDown) {
    return KeyDecoder::kNone;
  }
  switch (event.Event.KeyEvent.wVirtualKeyCode) {
    case VK_RETURN:
      return protocol::kCr;
    case VK_BACK:
    case VK_DELETE:
      return protocol::kBs;
    default:
      break;
  }
  const WCHAR typed = event.Event.KeyEvent.uChar.UnicodeChar;
  // The console never sends an escape sequence: every key is its own.
  if (typed == 0 || typed > 0x7E || typed == 0x1B) return KeyDecoder::kNone;
  decoder_.quiet();
  return decoder_.feed(static_cast<unsigned char>(typed));
}

}  // namespace pinpad
