// SPDX-License-Identifier: MIT
#include "args.h"

#include <errno.h>
#include <string.h>

#include <cstdlib>

#include "key_text.h"

namespace pinpad {

bool Args::next() {
  if (++index_ >= argc_) return false;
  char *a = argv_[index_];
  char *equals = strncmp(a, "--", 2) == 0 ? strchr(a, '=') : nullptr;
  if (equals != nullptr) {
    name_.assign(a, static_cast<size_t>(equals - a));
    joined_ = equals + 1;
  } else {
    name_.assign(a);
    joined_ = nullptr;
  }
  return true;
}

bool Args::once() {
  if (!seen_.insert(name_).second) {
    error_ = name_ + " is given more than once";
    return false;
  }
  return true;
}

bool Args::flag() {
  if (!once()) return false;
  if (joined_ != nullptr) {
    error_ = name_ + " takes no value";
    return false;
  }
  return true;
}

char *Args::valueText() {
  if (!once()) return nullptr;
  if (joined_ != nullptr) {
    if (*joined_ == '\0') {
      error_ = name_ + " needs a value, not an empty one";
      return nullptr;
    }
    return joined_;
  }
  if (index_ + 1 >= argc_) {
    error_ = name_ + " needs a value";
    return nullptr;
  }
  char *v = argv_[index_ + 1];
  if (*v == '\0') {
    error_ = name_ + " needs a value, not an empty one";
    return nullptr;
  }
  if (strncmp(v, "--", 2) == 0) {
    error_ = name_ + " needs a value, and the argument after it is an option";
    return nullptr;
  }
  ++index_;
  return v;
}

bool Args::value(std::string &into) {
  const char *v = valueText();
  if (v == nullptr) return false;
  into.assign(v);
  return true;
}

bool Args::value(SecretText &into) {
  char *v = valueText();
  if (v == nullptr) return false;
  const size_t length = strlen(v);
  into.assign(v, length);
  wipeBytes(v, length);
  return true;
}

bool Args::number(long low, long high, long &into) {
  std::string text;
  if (!value(text)) return false;
  char *end = nullptr;
  errno = 0;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || parsed < low || parsed > high) {
    // Two values are a choice, not a range: "1 or 2".
    error_ = name_ + (high == low + 1 ? " takes " : " takes a whole number from ") +
             std::to_string(low) + (high == low + 1 ? " or " : " to ") + std::to_string(high);
    return false;
  }
  into = parsed;
  return true;
}

std::string Args::unexpected() const {
  return "unexpected argument (argument " + std::to_string(index_) + ")";
}

std::string Args::unknown() const {
  bool word = name_.size() > 2 && name_.compare(0, 2, "--") == 0;
  for (size_t i = 2; word && i < name_.size(); ++i) {
    const char c = name_[i];
    word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  }
  if (word) return "unknown option " + name_;
  return !name_.empty() && name_[0] == '-'
             ? "unknown option (argument " + std::to_string(index_) + ")"
             : unexpected();
}

std::string usageReminder(const char *program, const char *help) {
  const std::string text = help;
  const size_t end = text.find("\n\n");
  return text.substr(0, end == std::string::npos ? text.size() : end + 1) + "Try '" + program +
         " --help' for more.\n";
}

}  // namespace pinpad
