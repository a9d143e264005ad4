// SPDX-License-Identifier: MIT
// One command-line layer for every tool: the tool's name before each of its
// messages on standard error, usage errors (the synopsis and where to read
// on, exit status 2), failures (1), --help and --version (the version is
// the header's), and output that cannot be written (1, and said why).
#ifndef PINPAD_TOOLS_CLI_H
#define PINPAD_TOOLS_CLI_H

#include <string>

namespace pinpad {

class Cli {
 public:
  static constexpr int kDone = 0, kFailed = 1, kUsageError = 2;

  // `say` writes a message to standard error (the default: as it is; on
  // Windows the host writes UTF-8 to the console).
  Cli(const char *program, std::string help, void (*say)(const std::string &) = nullptr);

  int usageError(const std::string &why) const;
  // An input the program was given is refused (a file with a mistake):
  // exit status 2 as for a usage error, but the message alone, without the
  // synopsis.
  int refused(const std::string &why) const;
  // What came before on standard output is flushed first, so that the
  // message comes after it.
  int failed(const std::string &why) const;
  int help() const;
  int version() const;
  // True when `option` is one that every tool answers alike (--help, -h,
  // --version): it has been answered and the program ends with `status`.
  bool answered(const std::string &option, int &status) const;
  // kDone when standard output took everything written to it, else a
  // failure that says why.
  int written() const;

  const std::string &helpText() const { return help_; }

 private:
  const char *program_;
  std::string help_;
  void (*say_)(const std::string &);
};

}  // namespace pinpad

#endif
