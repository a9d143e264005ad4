/*
 * Translates between typed key text and pad bytes in both directions: a one-pass parser expands
 * escapes into raw bytes, and a separate lookup gives any byte a printable name that does not
 * reveal typed characters.
 */
#include "key_text.h"

#include <cstdio>

namespace pinpad {
namespace {

// The -1 for a non-digit is what stops the \x loop in parseKeyText.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool parseKeyText(const std::string &text, std::string &bytes,
                  std::string &error) {
  bytes.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes += text[i];
      continue;
    }
    if (++i == text.size()) {
      error = "the keys end in a lone backslash";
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
        // Takes at most two digits, so "\x021234" gives byte 2 and then the plain characters 1234,
        // while "\x4g" gives byte 4 and then g.
        while (digits < 2 && i + 1 < text.size() && hexValue(text[i + 1]) >= 0) {
          value = value * 16 + hexValue(text[++i]);
          ++digits;
        }
        if (digits == 0) {
          error = "\\x needs one or two hex digits";
          return false;
        }
        bytes += static_cast<char>(value);
        break;
      }
      default:
        error = std::string("unknown escape \\") + text[i];
        return false;
    }
  }
  return true;
}

std::string keyName(unsigned char key) {
  static const char *const names[32] = {
      "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
      "BS",  "HT",  "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
      "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
      "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
  // The table covers 0 to 31 only, so this test also guards the index.
  if (key < 32) return names[key];
  if (key == 0x7F) return "DEL";
  return "*";
}

}  // namespace pinpad
