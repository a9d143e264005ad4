// SPDX-License-Identifier: MIT
#include "options.h"

#include <errno.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace pinpad {
namespace {

// "a, b or c", the default marked.
template <class T, class Text>
std::string listed(const std::vector<T> &values, const T &byDefault, bool marked, Text text) {
  // Three values give "1, 2 or 3", two give "1 or 2", and a single one stands alone. With marked
  // set and 2 the default, the first becomes "1, 2 (the default) or 3".
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += i + 1 == values.size() ? " or " : ", ";
    out += text(values[i]);
    if (marked && values[i] == byDefault) out += " (the default)";
  }
  return out;
}

// Passing the extra text argument selects the template above, so this does not call itself.
std::string listed(const std::vector<long> &values, long byDefault, bool marked) {
  return listed(values, byDefault, marked, [](long n) { return std::to_string(n); });
}

// The words by their index, `byDefault` the default's.
std::string listedWords(const std::vector<const char *> &words, long byDefault, bool marked) {
  // Listing indexes instead of the words lets the default be matched by its position, which is
  // what a Word option stores.
  std::vector<long> indexes;
  for (size_t i = 0; i < words.size(); ++i) indexes.push_back(static_cast<long>(i));
  return listed(indexes, byDefault, marked,
                [&words](long i) { return std::string(words[static_cast<size_t>(i)]); });
}

// Words of `text` from `column` on, wrapped at 80 columns, each further
// line indented to `column`.
std::string wrapped(const std::string &text, size_t column) {
  std::string out;
  // The caller has already filled the first line up to column, so counting starts there and not at
  // 0.
  size_t at = column;
  bool lineEmpty = true;
  for (size_t from = 0; from < text.size();) {
    size_t end = text.find(' ', from);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(from, end - from);
    from = end + 1;
    // Runs of spaces collapse into one, since the empty word between two of them is skipped.
    if (word.empty()) continue;
    // The 1 is the space before the word: at 75, a word of 4 ends at 80 and stays, while one of 5
    // would reach 81 and wraps. A word too long for any line is put on its own line uncut, because
    // an empty line is never wrapped.
    if (!lineEmpty && at + 1 + word.size() > 80) {
      out += "\n" + std::string(column, ' ');
      at = column;
      lineEmpty = true;
    }
    if (!lineEmpty) {
      out += ' ';
      ++at;
    }
    out += word;
    at += word.size();
    lineEmpty = false;
  }
  return out + "\n";
}

// V fixes which member type the entry can be bound to, while kind steers take() and the help at
// run time, so each caller must pass a pair that agrees. Range, values and words keep the struct's
// initial values until the caller sets them.
template <class V>
Option::Of<V> made(const char *name, Option::Kind kind, const char *value, std::string help) {
  Option::Of<V> o;
  o.name = name;
  o.kind = kind;
  o.value = value;
  o.help = std::move(help);
  return o;
}

}  // namespace

Option::Of<bool> Option::flag(const char *name, std::string help) {
  return made<bool>(name, Kind::Flag, nullptr, std::move(help));
}

Option::Of<std::string> Option::text(const char *name, const char *value, std::string help) {
  return made<std::string>(name, Kind::Text, value, std::move(help));
}

Option::Of<SecretText> Option::keys(const char *name, const char *value, std::string help) {
  return made<SecretText>(name, Kind::Keys, value, std::move(help));
}

Option::Of<long> Option::number(const char *name, const char *value, std::string help, long low,
                                long high, long byDefault) {
  Of<long> o = made<long>(name, Kind::Number, value, std::move(help));
  o.low = low;
  o.high = high;
  o.byDefault = byDefault;
  return o;
}

Option::Of<long> Option::count(const char *name, const char *value, std::string help, long low,
                               long high) {
  // No default is passed, so byDefault is -1, which lies outside a range that starts at 0 or above
  // and so counts as none. The range is still enforced by take(); only the help leaves it out.
  Of<long> o = number(name, value, std::move(help), low, high);
  o.rangeShown = false;
  return o;
}

Option::Of<long> Option::choice(const char *name, const char *value, std::string help,
                                const char *noun, std::vector<long> values, long byDefault) {
  Of<long> o = made<long>(name, Kind::Choice, value, std::move(help));
  o.noun = noun;
  o.values = std::move(values);
  o.byDefault = byDefault;
  return o;
}

// byDefault is an index into words, not a word, and take() stores the same kind of index.
Option::Of<long> Option::word(const char *name, const char *value, std::string help,
                              std::vector<const char *> words, long byDefault) {
  Of<long> o = made<long>(name, Kind::Word, value, std::move(help));
  o.words = std::move(words);
  o.byDefault = byDefault;
  return o;
}

std::string Option::valueList() const {
  if (kind == Kind::Choice) return listed(values, byDefault, true);
  if (kind == Kind::Word) return listedWords(words, byDefault, true);
  // Flag, Text and Keys have no list, and neither does a count; helpLines() then adds nothing
  // after the help text.
  if (kind != Kind::Number || !rangeShown) return "";
  std::string text =
      std::to_string(low) + (high == low + 1 ? " or " : " to ") + std::to_string(high);
  if (hasDefault()) text += " (default " + std::to_string(byDefault) + ")";
  return text;
}

// There is no separate flag for "no default": a byDefault that the option itself would not accept
// means none. With a range of 0 to 600000, 200 is a default and -1 is not. OptionTable::defaults()
// relies on this to leave such members alone.
bool Option::hasDefault() const {
  if (kind == Kind::Choice) {
    return std::find(values.begin(), values.end(), byDefault) != values.end();
  }
  if (kind == Kind::Word) return byDefault >= 0 && static_cast<size_t>(byDefault) < words.size();
  return kind == Kind::Number && byDefault >= low && byDefault <= high;
}

Status Option::take(Args &args, bool &into) const {
  const Status took = args.flag();
  // Set on success and not cleared otherwise, so a refused flag leaves the member as it was.
  if (took) into = true;
  return took;
}

Status Option::take(Args &args, std::string &into) const { return args.value(into); }

Status Option::take(Args &args, SecretText &into) const { return args.value(into); }

// Number leaves the parsing to Args; Word and Choice take the text and match it here. In each case
// `into` changes only once the value is accepted.
Status Option::take(Args &args, long &into) const {
  if (kind == Kind::Number) return args.number(low, high, into);
  std::string text;
  const Status took = args.value(text);
  if (!took) return took;
  if (kind == Kind::Word) {
    for (size_t i = 0; i < words.size(); ++i) {
      // The match is exact, case included, and the position found is what is stored: the second
      // word gives 1.
      if (text == words[i]) {
        into = static_cast<long>(i);
        return Status();
      }
    }
    return Status::refused(std::string(name) + " takes " + listedWords(words, byDefault, false));
  }
  char *end = nullptr;
  errno = 0;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  // The whole text must be a number before the list is searched, so "1200x" is refused even when
  // 1200 is allowed. The message lists the allowed values and leaves out the one given.
  if (errno != 0 || end == text.c_str() || *end != '\0' ||
      std::find(values.begin(), values.end(), parsed) == values.end()) {
    return Status::refused(std::string(name) + " takes " + noun + ": " +
                           listed(values, byDefault, false));
  }
  into = parsed;
  return Status();
}

std::string Option::helpLines(size_t column) const {
  std::string head = std::string("  ") + name;
  if (value != nullptr) head += std::string(" ") + value;
  std::string said = help;
  const std::string list = valueList();
  // Choices and words follow a colon, a range follows a comma: "help text, 0 to 600000 (default
  // 200)".
  if (!list.empty()) said += (kind == Kind::Choice || kind == Kind::Word ? ": " : ", ") + list;
  // A head too long for its column has the words on the next line.
  std::string text = head.size() + 1 > column ? head + "\n" + std::string(column, ' ')
                                              : head + std::string(column - head.size(), ' ');
  // The text starts at column in both layouts, as wrapped() expects. "  --delay MS" is 12 long: at
  // column 13 one space follows it, while at column 12 none would fit, so the words move to the
  // next line.
  return text + wrapped(said, column);
}

}  // namespace pinpad
