// SPDX-License-Identifier: MIT
// Key text: the keys a simulated pad sends, written with C escapes, and the
// one way every tool shows a pad byte, so that no typed key reaches any
// output.
#ifndef PINPAD_TOOLS_KEY_TEXT_H
#define PINPAD_TOOLS_KEY_TEXT_H

#include <string>

namespace pinpad {

// Turns "\x021234\r" into its bytes. Knows \r \n \b \t \e \0 \\ and \xNN
// (one or two hex digits). Returns false, with `error` set, on a bad escape;
// the error names the position, never the text around it. `bytes` gets its
// room before the first byte, so that no copy of a key is left behind in
// freed memory.
bool parseKeyText(const std::string &text, std::string &bytes,
                  std::string &error);

// How a pad byte is shown: by name when it means something in the protocol
// (STX, ETX, BS, LF, CR, ESC, comma, caret), as "*" otherwise. Keys, digits
// above all, are never shown in any form.
const char *byteName(unsigned char byte);

// The name of a command the module writes (ESC I, 0x82, ESC E 0x81, 0x83),
// or nullptr when the bytes are none of them.
const char *commandName(const unsigned char *bytes, size_t length);

// Overwrites bytes in a way the compiler keeps: they held keys.
void wipeBytes(void *bytes, size_t length);
// The same for a string's bytes, which it then empties.
void wipe(std::string &secret);

// A string of keys that is wiped when it goes.
struct SecretText {
  std::string bytes;
  SecretText() = default;
  SecretText(const SecretText &) = delete;
  SecretText &operator=(const SecretText &) = delete;
  ~SecretText() { wipe(bytes); }
};

}  // namespace pinpad

#endif
