// SPDX-License-Identifier: MIT
#include "key_text.h"

#include <string.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/resource.h>
#endif

#include "protocol.h"

namespace pinpad {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string at(size_t i) { return " at character " + std::to_string(i + 1); }

// The escapes of one letter, and the byte each stands for (\xNN apart).
struct Escape {
  char letter, byte;
};
constexpr Escape kEscapes[] = {{'r', '\r'}, {'n', '\n'}, {'b', '\b'},  {'t', '\t'},
                               {'e', '\x1b'}, {'0', '\0'}, {'\\', '\\'}};

}  // namespace

Status parseKeyText(const SecretText &given, SecretText &bytes) {
  const std::string &text = given.view();
  bytes.clear();
  // What is read so far may hold keys: a refusal takes it back.
  const auto refuse = [&bytes](const std::string &why) {
    bytes.clear();
    return Status::refused(why);
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes.append(text[i]);
      continue;
    }
    const size_t escape = i;
    if (++i == text.size()) return refuse("a lone backslash" + at(escape));
    const auto named = std::find_if(std::begin(kEscapes), std::end(kEscapes),
                                    [&](const Escape &e) { return e.letter == text[i]; });
    if (named != std::end(kEscapes)) {
      bytes.append(named->byte);
      continue;
    }
    if (text[i] != 'x') {
      // The character after the backslash may be a key: it is not named.
      return refuse("an unknown escape" + at(escape) +
                    " (known: \\r \\n \\b \\t \\e \\0 \\\\ \\xNN)");
    }
    int value = 0, digits = 0;
    while (digits < 2 && i + 1 < text.size() && hexValue(text[i + 1]) >= 0) {
      value = value * 16 + hexValue(text[++i]);
      ++digits;
    }
    if (digits == 0) return refuse("\\x without hex digits" + at(escape));
    bytes.append(static_cast<char>(value));
  }
  return Status();
}

const char *byteName(unsigned char byte) {
  // Named are the bytes the protocol gives a meaning, and ESC, which begins
  // commands; every other byte may be a key.
  if (protocol::classify(byte) == protocol::PinByte::Character && byte != protocol::kEsc) {
    return "*";
  }
  switch (byte) {
    case 0x02:
      return "STX";
    case 0x03:
      return "ETX";
    case 0x08:
      return "BS";
    case 0x0A:
      return "LF";
    case 0x0D:
      return "CR";
    case 0x1B:
      return "ESC";
    case 0x2C:
      return "comma";
    case 0x5E:
      return "caret";
    default:
      return "*";
  }
}

std::string byteNames(const unsigned char *bytes, size_t length) {
  std::string text;
  for (size_t i = 0; i < length; ++i) text += std::string(i == 0 ? "" : " ") + byteName(bytes[i]);
  return text;
}

const char *commandName(const unsigned char *bytes, size_t length) {
  const protocol::CommandBytes *command = protocol::commandOf(bytes, length);
  return command != nullptr ? command->name : nullptr;
}

void keepKeysOutOfCoreFiles() {
#if !defined(_WIN32)
  // Hard and soft: nothing the program runs later can raise it again. (Not
  // PR_SET_DUMPABLE: that would also hide /proc of the tool from its own
  // user.)
  const struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
#endif
}

void wipeBytes(void *bytes, size_t length) {
  if (bytes == nullptr || length == 0) return;
#if defined(_WIN32)
  SecureZeroMemory(bytes, length);
#else
  explicit_bzero(bytes, length);
#endif
}

SecretText::SecretText(SecretText &&other) noexcept : bytes_(std::move(other.bytes_)) {
  // A short text moves by copy: the other's inline buffer still holds it.
  other.clear();
}

SecretText &SecretText::operator=(SecretText &&other) noexcept {
  if (this != &other) {
    clear();
    bytes_ = std::move(other.bytes_);
    other.clear();
  }
  return *this;
}

void SecretText::clear() {
  // The whole buffer, not only the bytes in use: a text that shrank, or was
  // moved from, leaves bytes past its end. Growing to the capacity does not
  // move the buffer.
  bytes_.resize(bytes_.capacity());
  wipeBytes(&bytes_[0], bytes_.size());
  bytes_.clear();
}

void SecretText::makeRoom(size_t more) {
  if (bytes_.size() + more <= bytes_.capacity()) return;
  std::string larger;
  larger.reserve(std::max(bytes_.capacity() * 2, bytes_.size() + more));
  larger.assign(bytes_);
  clear();
  bytes_.swap(larger);  // both on the heap by now: the buffers change hands
}

void SecretText::assign(const char *bytes, size_t length) {
  clear();
  makeRoom(length);
  bytes_.append(bytes, length);
}

void SecretText::append(char byte) {
  makeRoom(1);
  bytes_ += byte;
}

void SecretText::append(const SecretText &more) {
  makeRoom(more.size());
  bytes_.append(more.bytes_);
}

}  // namespace pinpad
