// SPDX-License-Identifier: MIT
#include "key_text.h"

#include <cstdio>

namespace pinpad {
namespace {

// Translates key text into bytes, names bytes and commands for display, and overwrites strings
// that held keys. parseKeyText() walks the text once, with hexValue() reading the digits of \x and
// at() giving positions from 1 for its errors. It empties the result through wipe() before it
// starts and at each failure, so a caller gets the whole result or nothing.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string at(size_t i) { return " at character " + std::to_string(i + 1); }

}  // namespace

bool parseKeyText(const std::string &text, std::string &bytes,
                  std::string &error) {
  wipe(bytes);
  // Enough for the whole result: a plain character gives one byte, and so does an escape, which is
  // at least two characters long. The string therefore does not move while keys are in it.
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes += text[i];
      continue;
    }
    const size_t escape = i;
    if (++i == text.size()) {
      error = "a lone backslash" + at(escape);
      wipe(bytes);
      return false;
    }
    switch (text[i]) {
      case 'r': bytes += '\r'; break;
      case 'n': bytes += '\n'; break;
      case 'b': bytes += '\b'; break;
      case 't': bytes += '\t'; break;
      case 'e': bytes += '\x1b'; break;
      case '0': bytes += '\0'; break;
      case '\\': bytes += '\\'; break;
      case 'x': {
        int value = 0, digits = 0;
        // Stops after two digits, so \x021 is the byte 0x02 and then the character 1; \x2 is 0x02
        // as well.
        while (digits < 2 && i + 1 < text.size() && hexValue(text[i + 1]) >= 0) {
          value = value * 16 + hexValue(text[++i]);
          ++digits;
        }
        if (digits == 0) {
          error = "\\x without hex digits" + at(escape);
          wipe(bytes);
          return false;
        }
        bytes += static_cast<char>(value);
        break;
      }
      default:
        // The character after the backslash may be a key: it is not named.
        error = "an unknown escape" + at(escape) +
                " (known: \\r \\n \\b \\t \\e \\0 \\\\ \\xNN)";
        wipe(bytes);
        return false;
    }
  }
  return true;
}

const char *byteName(unsigned char byte) {
  switch (byte) {
    case 0x02: return "STX";
    case 0x03: return "ETX";
    case 0x08: return "BS";
    case 0x0A: return "LF";
    case 0x0D: return "CR";
    case 0x1B: return "ESC";
    case 0x2C: return "comma";
    case 0x5E: return "caret";
    default: return "*";
  }
}

const char *commandName(const unsigned char *bytes, size_t length) {
  if (bytes == nullptr) return nullptr;
  // Each test checks the length first, so no byte past it is read; ESC E without its 0x81 matches
  // nothing.
  if (length == 2 && bytes[0] == 0x1B && bytes[1] == 0x49) return "entry command";
  if (length == 1 && bytes[0] == 0x82) return "open command 1";
  if (length == 3 && bytes[0] == 0x1B && bytes[1] == 0x45 && bytes[2] == 0x81) {
    return "open command 2";
  }
  if (length == 1 && bytes[0] == 0x83) return "close command";
  return nullptr;
}

void wipeBytes(void *bytes, size_t length) {
  // Stores through a volatile pointer are not optimised away.
  volatile unsigned char *p = static_cast<volatile unsigned char *>(bytes);
  for (size_t i = 0; i < length; ++i) p[i] = 0;
}

void wipe(std::string &secret) {
  // Done before clear(), which sets the length to zero and can leave the bytes in place.
  if (!secret.empty()) wipeBytes(&secret[0], secret.size());
  secret.clear();
}

}  // namespace pinpad
