// SPDX-License-Identifier: MIT
#include "options.h"

#include <errno.h>

#include <cstdlib>
#include <utility>

namespace pinpad {
namespace {

// "a, b or c", the default marked.
std::string listed(const std::vector<long> &values, long byDefault, bool marked) {
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += i + 1 == values.size() ? " or " : ", ";
    text += std::to_string(values[i]);
    if (marked && values[i] == byDefault) text += " (the default)";
  }
  return text;
}

// Words of `text` from `column` on, wrapped at 80 columns, each further
// line indented to `column`.
std::string wrapped(const std::string &text, size_t column) {
  std::string out;
  size_t at = column;
  bool lineEmpty = true;
  for (size_t from = 0; from < text.size();) {
    size_t end = text.find(' ', from);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(from, end - from);
    from = end + 1;
    if (word.empty()) continue;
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

Option made(const char *name, Option::Kind kind, const char *value, std::string help) {
  Option o;
  o.name = name;
  o.kind = kind;
  o.value = value;
  o.help = std::move(help);
  return o;
}

}  // namespace

Option Option::flag(const char *name, std::string help) {
  Option o = made(name, Kind::Flag, nullptr, std::move(help));
  return o;
}

Option Option::text(const char *name, const char *value, std::string help) {
  return made(name, Kind::Text, value, std::move(help));
}

Option Option::keys(const char *name, const char *value, std::string help) {
  return made(name, Kind::Keys, value, std::move(help));
}

Option Option::number(const char *name, const char *value, std::string help, long low, long high,
                      long byDefault) {
  Option o = made(name, Kind::Number, value, std::move(help));
  o.low = low;
  o.high = high;
  o.byDefault = byDefault;
  return o;
}

Option Option::count(const char *name, const char *value, std::string help, long low,
                     long high) {
  Option o = number(name, value, std::move(help), low, high);
  o.rangeShown = false;
  return o;
}

Option Option::choice(const char *name, const char *value, std::string help, const char *noun,
                      std::vector<long> values, long byDefault) {
  Option o = made(name, Kind::Choice, value, std::move(help));
  o.noun = noun;
  o.values = std::move(values);
  o.byDefault = byDefault;
  return o;
}

std::string Option::valueList() const {
  if (kind == Kind::Choice) return listed(values, byDefault, true);
  if (kind != Kind::Number || !rangeShown) return "";
  std::string text =
      std::to_string(low) + (high == low + 1 ? " or " : " to ") + std::to_string(high);
  if (byDefault >= low && byDefault <= high) text += " (default " + std::to_string(byDefault) + ")";
  return text;
}

const std::string &Given::text(const std::string &name) const {
  static const std::string none;
  const auto it = given_.find(name);
  return it == given_.end() ? none : it->second.text;
}

long Given::number(const std::string &name) const {
  const auto it = given_.find(name);
  if (it != given_.end()) return it->second.number;
  const auto d = defaults_.find(name);
  return d == defaults_.end() ? 0 : d->second;
}

SecretText Given::takeKeys(const std::string &name) {
  const auto it = given_.find(name);
  return it == given_.end() ? SecretText() : std::move(it->second.keys);
}

const Option *Options::find(const std::string &name) const {
  for (const Option &o : table_) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

Given::Given(const Options &options) {
  for (const Option &o : options.table()) {
    if (o.kind == Option::Kind::Number || o.kind == Option::Kind::Choice) {
      defaults_[o.name] = o.byDefault;
    }
  }
}

Options::Took Options::take(Args &args, Given &into) {
  const Option *o = find(args.arg());
  if (o == nullptr) return Took::NotAnOption;
  Given::Value value;
  bool good = true;
  switch (o->kind) {
    case Option::Kind::Flag:
      good = args.flag();
      break;
    case Option::Kind::Text:
      good = args.value(value.text);
      break;
    case Option::Kind::Keys:
      good = args.value(value.keys);
      break;
    case Option::Kind::Number:
      good = args.number(o->low, o->high, value.number);
      break;
    case Option::Kind::Choice: {
      std::string text;
      good = args.value(text);
      if (!good) break;
      char *end = nullptr;
      errno = 0;
      value.number = std::strtol(text.c_str(), &end, 10);
      bool known = false;
      for (long v : o->values) known = known || v == value.number;
      if (errno != 0 || end == text.c_str() || *end != '\0' || !known) {
        error_ = std::string(o->name) + " takes " + o->noun + ": " +
                 listed(o->values, o->byDefault, false);
        return Took::Failed;
      }
      break;
    }
  }
  if (!good) {
    error_ = args.error();
    return Took::Failed;
  }
  into.given_[o->name] = std::move(value);
  return Took::Yes;
}

bool Options::read(int argc, char **argv, const Cli &cli, Given &into, int &status,
                   const Other &other) {
  Args args(argc, argv);
  while (args.next()) {
    if (cli.answered(args.arg(), status)) return false;
    switch (take(args, into)) {
      case Took::Yes:
        continue;
      case Took::Failed:
        status = cli.usageError(error_);
        return false;
      case Took::NotAnOption:
        break;
    }
    std::string why = args.unknown();
    if (!other || !other(args, why)) {
      status = cli.usageError(why);
      return false;
    }
  }
  return true;
}

std::string Options::help(size_t column) const {
  std::string text;
  for (const Option &o : table_) {
    std::string head = std::string("  ") + o.name;
    if (o.value != nullptr) head += std::string(" ") + o.value;
    std::string words = o.help;
    const std::string list = o.valueList();
    if (!list.empty()) words += (o.kind == Option::Kind::Choice ? ": " : ", ") + list;
    // A head too long for its column has the words on the next line.
    text += head.size() + 1 > column ? head + "\n" + std::string(column, ' ')
                                     : head + std::string(column - head.size(), ' ');
    text += wrapped(words, column);
  }
  return text;
}

}  // namespace pinpad
