// SPDX-License-Identifier: MIT
// Command lines, read the same way by every tool: an option comes once, its
// value follows it, and a value that is empty or begins with "--" is no
// value. Messages name the option, never the value: a value may be keys.
#ifndef PINPAD_TOOLS_ARGS_H
#define PINPAD_TOOLS_ARGS_H

#include <set>
#include <string>

namespace pinpad {

class Args {
 public:
  Args(int argc, char **argv) : argc_(argc), argv_(argv) {}

  // Steps to the next argument; false after the last one.
  bool next() { return ++index_ < argc_; }
  const std::string arg() const { return argv_[index_]; }

  // The current argument is an option without a value; false (with error())
  // when it came before.
  bool flag();
  // The value of the current option, or nullptr (with error()). The value
  // stays in argv; `wipe` overwrites it there once taken, so that it no
  // longer shows in the process list.
  const char *value(std::string &into, bool wipe = false);
  // A whole number from `low` to `high` as the value.
  bool number(long low, long high, long &into);
  // The argument is no option and not expected: named by its position only.
  std::string unexpected() const;
  // An option that is not known: named when it looks like one.
  std::string unknown() const;

  const std::string &error() const { return error_; }

 private:
  bool once(const std::string &name);

  int argc_;
  char **argv_;
  int index_ = 0;
  std::set<std::string> seen_;
  std::string error_;
};

}  // namespace pinpad

#endif
