// The keys a simulated pad sends, written as text with C escapes.
#ifndef PINPAD_HOST_KEY_TEXT_H
#define PINPAD_HOST_KEY_TEXT_H

#include <string>

namespace pinpad {

// Turns "\x021234\r" into its bytes. Knows \r \n \b \t \e \0 \\ and \xNN
// (one or two hex digits). Returns false, with `error` set, on a bad escape.
bool parseKeyText(const std::string &text, std::string &bytes,
                  std::string &error);

// How a key is shown: control bytes by name, every other byte as "*", so
// that no typed character reaches the screen.
std::string keyName(unsigned char key);

}  // namespace pinpad

#endif
