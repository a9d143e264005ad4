// SPDX-License-Identifier: MIT
// A tool's options as one table: each entry gives the parser what to take
// and where it goes (a member of the tool's options struct), --help its
// line, and both the value list (a range, the values allowed, the
// default), so that adding an option is adding an entry. An entry is bound
// to its member at compile time: a member that does not exist, or one of
// another type than the option's value, does not compile. The manual page's
// check compares each option and each value list with --help.
#ifndef PINPAD_TOOLS_OPTIONS_H
#define PINPAD_TOOLS_OPTIONS_H

#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "args.h"
#include "cli.h"
#include "key_text.h"
#include "status.h"

namespace pinpad {

template <class T>
struct BoundOption;

struct Option {
  enum class Kind { Flag, Text, Keys, Number, Choice, Word };

  // An option whose value is a V, to be bound to a member of the tool's
  // options struct.
  template <class V>
  struct Of;

  // --name, taking nothing: its member (a bool) is true when given.
  static Of<bool> flag(const char *name, std::string help);
  // --name VALUE, a text (`value` names it in the help).
  static Of<std::string> text(const char *name, const char *value, std::string help);
  // The same for keys: overwritten in argv once taken.
  static Of<SecretText> keys(const char *name, const char *value, std::string help);
  // A whole number from `low` to `high`; the help says so, and the default
  // when `byDefault` is within the range.
  static Of<long> number(const char *name, const char *value, std::string help, long low, long high,
                         long byDefault = -1);
  // The same, the range left out of the help (a count, say).
  static Of<long> count(const char *name, const char *value, std::string help, long low, long high);
  // One of `values` (`noun` says what they are: "a serial speed").
  static Of<long> choice(const char *name, const char *value, std::string help, const char *noun,
                         std::vector<long> values, long byDefault);
  // One of `words`; its member is the word's index, `byDefault` when not
  // given.
  static Of<long> word(const char *name, const char *value, std::string help,
                       std::vector<const char *> words, long byDefault);

  // "0 to 600000 (default 200)", "1 or 2 (default 1)", "1200, 2400 ... 9600
  // (the default) ... or 230400", "start (the default), delta or wall", or
  // "" when the help shows none.
  std::string valueList() const;
  // The number a Number or Choice not given stands for: the default its
  // help shows. Without one, its member keeps what the struct gives it.
  bool hasDefault() const;
  // This option's lines of the help, the value column at `column`, wrapped
  // at 80 columns.
  std::string helpLines(size_t column) const;

  // The value of the current argument of `args`, which is this option, of
  // this option's kind.
  Status take(Args &args, bool &into) const;
  Status take(Args &args, std::string &into) const;
  Status take(Args &args, SecretText &into) const;
  Status take(Args &args, long &into) const;

  const char *name = nullptr;
  Kind kind = Kind::Flag;
  const char *value = nullptr;
  std::string help;
  long low = 0, high = 0, byDefault = -1;
  bool rangeShown = true;
  const char *noun = nullptr;
  std::vector<long> values;
  std::vector<const char *> words;
};

template <class V>
struct Option::Of : Option {
  // The entry of a table of T: the value goes to `field`.
  template <class T>
  BoundOption<T> to(V T::*field) const {
    return BoundOption<T>(*this, field);
  }
};

// An entry of the table of a tool whose options are a T, made only by
// Option::Of::to, which takes a member of the option's own type.
template <class T>
struct BoundOption {
  using Field = std::variant<bool T::*, std::string T::*, SecretText T::*, long T::*>;
  // Also `flag` set when the option is given.
  BoundOption given(bool T::*flag) && {
    whetherGiven = flag;
    return std::move(*this);
  }

  Option option;
  Field field;
  bool T::*whetherGiven = nullptr;

 private:
  template <class V>
  friend struct Option::Of;
  BoundOption(Option o, Field f) : option(std::move(o)), field(f) {}
};

// The options of a tool, read into its T.
template <class T>
class OptionTable {
 public:
  explicit OptionTable(std::vector<BoundOption<T>> table) : table_(std::move(table)) {}

  // Takes the current argument of `args` into `into` when it is one of the
  // table's, with its value; `taken` false leaves it to the caller (a word
  // such as "keys", or an unknown option).
  Status take(Args &args, T &into, bool &taken) const {
    taken = false;
    for (const BoundOption<T> &b : table_) {
      if (args.arg() != b.option.name) continue;
      taken = true;
      const Status took =
          std::visit([&](auto field) { return b.option.take(args, into.*field); }, b.field);
      if (took && b.whetherGiven != nullptr) into.*b.whetherGiven = true;
      return took;
    }
    return Status();
  }

  // The table's defaults, in the members of the numbers that have one;
  // the rest keep what the struct gives them.
  void defaults(T &into) const {
    for (const BoundOption<T> &b : table_) {
      std::visit(
          [&](auto field) {
            if constexpr (std::is_same_v<std::decay_t<decltype(into.*field)>, long>) {
              if (b.option.hasDefault()) into.*field = b.option.byDefault;
            }
          },
          b.field);
    }
  }

  // Every argument that is none of the table's: taken into the T (ok), or
  // refused with why it is none of the tool's.
  using Other = std::function<Status(Args &args, T &into)>;

  // Reads a whole command line into `into`: the defaults of the table first,
  // --help and --version answered, each option of the table taken, and
  // every other argument handed to `other` (by default each is unknown). A
  // usage error is said. False when the program ends here, with `status`.
  bool read(int argc, char **argv, const Cli &cli, T &into, int &status,
            const Other &other = nullptr) const {
    defaults(into);
    Args args(argc, argv);
    while (args.next()) {
      if (cli.answered(args.arg(), status)) return false;
      bool taken = false;
      Status took = take(args, into, taken);
      if (took && !taken) took = other ? other(args, into) : Status::refused(args.unknown());
      if (!took) {
        status = cli.usageError(took.why());
        return false;
      }
    }
    return true;
  }

  // The help's lines of every option, the value column at `column`, each
  // wrapped at 80 columns.
  std::string help(size_t column) const {
    std::string text;
    for (const BoundOption<T> &b : table_) text += b.option.helpLines(column);
    return text;
  }

  // A tool's whole help: `head` (the synopsis and what comes before the
  // options), the options and --help and --version, an empty line, `tail`.
  std::string usage(const std::string &head, size_t column, const char *tail) const {
    return head + help(column) + "  --help, --version\n\n" + tail;
  }

 private:
  std::vector<BoundOption<T>> table_;
};

}  // namespace pinpad

#endif
