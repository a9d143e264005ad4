// SPDX-License-Identifier: MIT
#include "args.h"

#include <errno.h>
#include <string.h>

#include <cstdlib>

#include "key_text.h"

namespace pinpad {

// index_ starts at 0, the program's own name, so the first call lands on argument 1. Each call
// replaces name_ and joined_, which the value methods read, so they hold nothing useful until this
// has returned true.
bool Args::next() {
  if (++index_ >= argc_) return false;
  char *a = argv_[index_];
  // The split is at the first "=", so a later one belongs to the value. "-d=50" stays whole, as it
  // lacks the second dash.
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

// The bare name is what counts, so "--delay 50" after "--delay=50" is refused too.
Status Args::once() {
  if (!seen_.insert(name_).second) return Status::refused(name_ + " is given more than once");
  return Status();
}

Status Args::flag() {
  const Status first = once();
  if (!first) return first;
  if (joined_ != nullptr) return Status::refused(name_ + " takes no value");
  return Status();
}

Status Args::valueText(char *&into) {
  const Status first = once();
  if (!first) return first;
  const auto empty = [this] { return Status::refused(name_ + " needs a value, not an empty one"); };
  if (joined_ != nullptr) {
    if (*joined_ == '\0') return empty();
    into = joined_;
    return Status();
  }
  if (index_ + 1 >= argc_) return Status::refused(name_ + " needs a value");
  char *v = argv_[index_ + 1];
  if (*v == '\0') return empty();
  // "-5" passes, so negative numbers can follow their option. A value that begins with "--" can
  // still be given joined to the name.
  if (strncmp(v, "--", 2) == 0) {
    return Status::refused(name_ + " needs a value, and the argument after it is an option");
  }
  // Consumes the value, so that next() steps past it. A joined value shares its option's argument
  // and moves nothing.
  ++index_;
  into = v;
  return Status();
}

Status Args::value(std::string &into) {
  char *v = nullptr;
  const Status taken = valueText(v);
  if (taken) into.assign(v);
  return taken;
}

Status Args::value(SecretText &into) {
  char *v = nullptr;
  const Status taken = valueText(v);
  if (!taken) return taken;
  const size_t length = strlen(v);
  into.assign(v, length);
  // v points into argv itself, so the copy above has to come first. A refused value is left in
  // place.
  wipeBytes(v, length);
  return taken;
}

Status Args::number(long low, long high, long &into) {
  std::string text;
  const Status taken = value(text);
  if (!taken) return taken;
  char *end = nullptr;
  // strtol reports overflow through errno and does not clear it beforehand. "abc" leaves end at
  // the start and "50ms" leaves it at "m"; both are refused.
  errno = 0;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || parsed < low || parsed > high) {
    // Two values are a choice, not a range: "1 or 2".
    return Status::refused(name_ + (high == low + 1 ? " takes " : " takes a whole number from ") +
                           std::to_string(low) + (high == low + 1 ? " or " : " to ") +
                           std::to_string(high));
  }
  into = parsed;
  return Status();
}

std::string Args::unexpected() const {
  return "unexpected argument (argument " + std::to_string(index_) + ")";
}

std::string Args::unknown() const {
  // Letters and dashes after "--" are repeated in the message; "--key2" or "-x" is reported by
  // position.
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
  // The end + 1 below keeps the newline of the synopsis's last line. Help without an empty line is
  // shown whole.
  const size_t end = text.find("\n\n");
  return text.substr(0, end == std::string::npos ? text.size() : end + 1) + "Try '" + program +
         " --help' for more.\n";
}

}  // namespace pinpad
