// SPDX-License-Identifier: MIT
#include "args.h"

#include <errno.h>
#include <string.h>

#include <cstdlib>

namespace pinpad {

// Walks a command line one argument at a time. The caller steps with next(), then reads the
// current argument as a flag, a value or a number; value() moves the shared index on. Options are
// noted in a set as they are read, so a second use fails with a message in error().
bool Args::once(const std::string &name) {
  if (!seen_.insert(name).second) {
    error_ = name + " is given more than once";
    return false;
  }
  return true;
}

bool Args::flag() { return once(arg()); }

const char *Args::value(std::string &into, bool wipe) {
  const std::string name = arg();
  if (!once(name)) return nullptr;
  if (index_ + 1 >= argc_) {
    error_ = name + " needs a value";
    return nullptr;
  }
  char *v = argv_[++index_];
  if (*v == '\0') {
    error_ = name + " needs a value, not an empty one";
    return nullptr;
  }
  if (strncmp(v, "--", 2) == 0) {
    error_ = name + " needs a value, and the argument after it is an option";
    // Steps back so that next() reaches that option: with --a --b, --a fails and --b comes next.
    --index_;
    return nullptr;
  }
  into.assign(v);
  if (wipe) memset(v, 0, strlen(v));
  return into.c_str();
}

bool Args::number(long low, long high, long &into) {
  std::string text;
  // Copied first, since value() moves the index on to the number.
  const std::string name = arg();
  if (value(text) == nullptr) return false;
  char *end = nullptr;
  // strtol leaves errno alone on success, so an old error would refuse a good number.
  errno = 0;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || parsed < low || parsed > high) {
    error_ = name + " takes a whole number from " + std::to_string(low) + " to " +
             std::to_string(high);
    return false;
  }
  into = parsed;
  return true;
}

std::string Args::unexpected() const {
  return "unexpected argument (argument " + std::to_string(index_) + ")";
}

std::string Args::unknown() const {
  const std::string a = arg();
  bool word = a.size() > 2 && a.compare(0, 2, "--") == 0;
  for (size_t i = 2; word && i < a.size(); ++i) {
    const char c = a[i];
    // A digit or '=' withholds the name, as in --pin=12: it may carry a value.
    word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  }
  if (word) return "unknown option " + a;
  return a.size() > 0 && a[0] == '-' ? "unknown option (argument " + std::to_string(index_) + ")"
                                      : unexpected();
}

}  // namespace pinpad
