// SPDX-License-Identifier: MIT
// A tool's options as one table: each entry gives the parser what to take,
// --help its line, and both the value list (a range, the values allowed,
// the default), so that adding an option is adding an entry. The manual
// page's check compares each option and each value list with --help.
#ifndef PINPAD_TOOLS_OPTIONS_H
#define PINPAD_TOOLS_OPTIONS_H

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "args.h"
#include "cli.h"
#include "key_text.h"

namespace pinpad {

struct Option {
  enum class Kind { Flag, Text, Keys, Number, Choice };

  // --name, taking nothing.
  static Option flag(const char *name, std::string help);
  // --name VALUE, a text (`value` names it in the help).
  static Option text(const char *name, const char *value, std::string help);
  // The same for keys: overwritten in argv once taken.
  static Option keys(const char *name, const char *value, std::string help);
  // A whole number from `low` to `high`; the help says so, and the default
  // when `byDefault` is within the range.
  static Option number(const char *name, const char *value, std::string help, long low,
                       long high, long byDefault = -1);
  // The same, the range left out of the help (a count, say).
  static Option count(const char *name, const char *value, std::string help, long low, long high);
  // One of `values` (`noun` says what they are: "a serial speed").
  static Option choice(const char *name, const char *value, std::string help, const char *noun,
                       std::vector<long> values, long byDefault);

  // "0 to 600000 (default 200)", "1 or 2 (default 1)", "1200, 2400 ... 9600
  // (the default) ... or 230400", or "" when the help shows none.
  std::string valueList() const;

  const char *name = nullptr;
  Kind kind = Kind::Flag;
  const char *value = nullptr;
  std::string help;
  long low = 0, high = 0, byDefault = -1;
  bool rangeShown = true;
  const char *noun = nullptr;
  std::vector<long> values;
};

class Options;

// What a command line gave, by option name, with the table's defaults.
class Given {
 public:
  explicit Given(const Options &options);
  bool has(const std::string &name) const { return given_.count(name) != 0; }
  // The text of a Text option, "" when not given.
  const std::string &text(const std::string &name) const;
  // A Number's or Choice's value, or its default.
  long number(const std::string &name) const;
  // A Keys option's text, moved out.
  SecretText takeKeys(const std::string &name);

 private:
  friend class Options;
  struct Value {
    std::string text;
    long number = 0;
    SecretText keys;
  };
  std::map<std::string, Value> given_;
  std::map<std::string, long> defaults_;
};

class Options {
 public:
  explicit Options(std::vector<Option> table) : table_(std::move(table)) {}

  enum class Took { Yes, NotAnOption, Failed };
  // Takes the current argument of `args` when it is one of the table's,
  // with its value. NotAnOption leaves it to the caller (a word such as
  // "keys", or an unknown option); Failed says why in error().
  Took take(Args &args, Given &into);
  const std::string &error() const { return error_; }

  // Reads a whole command line into `into`: --help and --version answered,
  // each option of the table taken, and every other argument handed to
  // `other`, which says why (in `why`) when it is none of the tool's (by
  // default each is). False when the program ends here, with `status`.
  using Other = std::function<bool(Args &args, std::string &why)>;
  bool read(int argc, char **argv, const Cli &cli, Given &into, int &status,
            const Other &other = nullptr);

  // The help's lines of every option, the value column at `column`, each
  // wrapped at 80 columns.
  std::string help(size_t column) const;
  const std::vector<Option> &table() const { return table_; }

 private:
  const Option *find(const std::string &name) const;

  std::vector<Option> table_;
  std::string error_;
};

}  // namespace pinpad

#endif
