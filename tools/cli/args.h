// SPDX-License-Identifier: MIT
// Command lines, read the same way by every tool: an option comes once, its
// value follows it ("--delay 50") or is joined to it ("--delay=50"), and a
// following value that is empty or begins with "--" is no value. Messages
// name the option, never the value: a value may be keys. A value that
// cannot be taken is a Status::refused, its message whole.
#ifndef PINPAD_TOOLS_ARGS_H
#define PINPAD_TOOLS_ARGS_H

#include <set>
#include <string>

#include "status.h"

namespace pinpad {

class SecretText;

class Args {
 public:
  Args(int argc, char **argv) : argc_(argc), argv_(argv) {}

  // Steps to the next argument; false after the last one.
  bool next();
  // The current argument; for "--name=value", "--name".
  const std::string &arg() const { return name_; }

  // The current argument is an option without a value; refused when it
  // came before or has a value joined to it.
  Status flag();
  // The value of the current option; refused when there is none.
  Status value(std::string &into);
  // The same for keys: the value is overwritten in argv once taken, so that
  // it no longer shows in the process list.
  Status value(SecretText &into);
  // A whole number from `low` to `high` as the value.
  Status number(long low, long high, long &into);
  // The argument is no option and not expected: named by its position only.
  std::string unexpected() const;
  // An option that is not known: named (the part before any "=") when it
  // looks like one.
  std::string unknown() const;

 private:
  Status once();
  // The value's place in argv.
  Status valueText(char *&into);

  int argc_;
  char **argv_;
  int index_ = 0;
  std::string name_;
  char *joined_ = nullptr;  // the value after "=", in argv
  std::set<std::string> seen_;
};

// What a usage error shows: the synopsis, the lines of `help` before its
// first empty line, and where to read on.
std::string usageReminder(const char *program, const char *help);

}  // namespace pinpad

#endif
