// SPDX-License-Identifier: MIT
// Key text: the keys a simulated pad sends, written with C escapes, and the
// one way every tool shows a pad byte, so that no typed key reaches any
// output.
#ifndef PINPAD_TOOLS_KEY_TEXT_H
#define PINPAD_TOOLS_KEY_TEXT_H

#include <string>

#include "status.h"

namespace pinpad {

class SecretText;

// Turns "\x021234\r" into its bytes. Knows \r \n \b \t \e \0 \\ and \xNN
// (one or two hex digits). Refused on a bad escape, `bytes` left empty; the
// message names the position, never the text around it.
Status parseKeyText(const SecretText &text, SecretText &bytes);

// How a pad byte is shown: by name when it means something in the protocol
// (STX, ETX, BS, LF, CR, ESC, comma, caret), as "*" otherwise. Keys, digits
// above all, are never shown in any form.
const char *byteName(unsigned char byte);
// Bytes so shown, separated by spaces: "STX * * ETX".
std::string byteNames(const unsigned char *bytes, size_t length);

// The name of a command the module writes (ESC I, 0x82, ESC E 0x81, 0x83),
// or nullptr when the bytes are none of them.
const char *commandName(const unsigned char *bytes, size_t length);

// A program that holds keys writes no core file when it crashes: its memory
// would carry them to disk. Called first thing in every tool's main.
void keepKeysOutOfCoreFiles();

// Overwrites bytes in a way the compiler keeps: they held keys.
void wipeBytes(void *bytes, size_t length);

// Bytes that may be keys. Every buffer it lets go of is wiped first: when it
// grows, when it is cleared, moved from or destroyed. It is moved, never
// copied, so no copy of a key is left behind in freed memory.
class SecretText {
 public:
  SecretText() = default;
  SecretText(SecretText &&other) noexcept;
  SecretText &operator=(SecretText &&other) noexcept;
  SecretText(const SecretText &) = delete;
  SecretText &operator=(const SecretText &) = delete;
  ~SecretText() { clear(); }

  // Replaces what it holds (wiped) by `length` bytes.
  void assign(const char *bytes, size_t length);
  void append(char byte);
  void append(const SecretText &more);
  // Wipes every byte of its buffer and empties it.
  void clear();

  const std::string &view() const { return bytes_; }
  // The bytes, to be read or wiped in place (a parser that works in its
  // input); NUL-terminated.
  char *edit() { return &bytes_[0]; }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  unsigned char operator[](size_t i) const { return static_cast<unsigned char>(bytes_[i]); }

 private:
  void makeRoom(size_t more);
  std::string bytes_;
};

}  // namespace pinpad

#endif
