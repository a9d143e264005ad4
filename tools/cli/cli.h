// SPDX-License-Identifier: MIT
// One command-line layer for every tool: the tool's name before each of its
// messages on standard error, usage errors (the synopsis and where to read
// on, exit status 2), the exit status of a Status (the one place that maps
// a failure to it), --help and --version (the version is the header's),
// and output that cannot be written.
#ifndef PINPAD_TOOLS_CLI_H
#define PINPAD_TOOLS_CLI_H

#include <string>

#include "status.h"

namespace pinpad {

class Cli {
 public:
  static constexpr int kDone = 0, kFailed = 1, kUsageError = 2;

  // `say` writes a message to standard error (the default: as it is; on
  // Windows the host writes UTF-8 to the console).
  Cli(const char *program, std::string help, void (*say)(const std::string &) = nullptr);

  int usageError(const std::string &why) const;
  // The exit status of a run that ends with `status`, its message said:
  // kDone when it is ok; kUsageError when it is Refused (what the program
  // was given, such as a file with a mistake: the message alone, without
  // the synopsis); kFailed for any other failure, after what came before
  // on standard output is flushed, so that the message comes after it.
  int end(const Status &status) const;
  int help() const;
  int version() const;
  // True when `option` is one that every tool answers alike (--help, -h,
  // --version): it has been answered and the program ends with `status`.
  bool answered(const std::string &option, int &status) const;
  // Ok when standard output took everything written to it, else a failure
  // that says why.
  Status written() const;

  const std::string &helpText() const { return help_; }

 private:
  void sayLine(const std::string &why) const;

  const char *program_;
  std::string help_;
  void (*say_)(const std::string &);
};

}  // namespace pinpad

#endif
