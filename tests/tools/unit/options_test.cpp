// SPDX-License-Identifier: MIT
// The option table: what each kind of option takes, the member it lands
// in, what it refuses, and the help laid out from it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli.h"
#include "options.h"

namespace {

// What a tool's options struct holds.
struct Sample {
  bool once = false;
  std::string link;
  pinpad::SecretText keys;
  bool keysGiven = false;
  long delay = 0;
  bool delayGiven = false;
  long count = 0;  // no default in the table: the struct's stays
  long baud = 0;
  long limit = -1;  // a number whose default is outside its range: none
};

// One option of each kind, as a tool would have them.
std::vector<pinpad::BoundOption<Sample>> sampleEntries() {
  using pinpad::Option;
  return {
      Option::flag("--once", "exit after the first exchange").to(&Sample::once),
      Option::text("--link", "PATH", "also make PATH a link").to(&Sample::link),
      Option::keys("--keys", "TEXT", "the keys").to(&Sample::keys).given(&Sample::keysGiven),
      Option::number("--delay", "MS", "from a command to the reply", 0, 600000, 200)
          .to(&Sample::delay)
          .given(&Sample::delayGiven),
      Option::count("--count", "N", "end after N keys", 1, 99).to(&Sample::count),
      Option::choice("--baud", "N", "its speed", "a serial speed", {1200, 9600, 19200}, 9600)
          .to(&Sample::baud),
  };
}

pinpad::OptionTable<Sample> sampleTable() { return pinpad::OptionTable<Sample>(sampleEntries()); }

struct Parsed {
  Sample options;
  std::string error;  // the usage error, or "" when all was taken
};

// As a tool's read takes them, an argument at a time, without --help;
// `words` are the arguments as the table leaves them.
Parsed parseIn(const pinpad::OptionTable<Sample> &table, std::vector<std::string> &words) {
  std::vector<char *> argv = {const_cast<char *>("tool")};
  for (std::string &w : words) argv.push_back(&w[0]);
  pinpad::Args args(static_cast<int>(argv.size()), argv.data());
  Parsed parsed;
  table.defaults(parsed.options);
  while (args.next()) {
    bool taken = false;
    const pinpad::Status took = table.take(args, parsed.options, taken);
    if (!took) parsed.error = took.why();
    if (took && !taken) parsed.error = args.unknown();
    if (!took || !taken) break;
  }
  return parsed;
}

Parsed parseWith(const pinpad::OptionTable<Sample> &table, std::vector<std::string> words) {
  return parseIn(table, words);
}

TEST(Options, EachKindIsTakenWithItsValue) {
  Parsed p = parseWith(sampleTable(), {"--once", "--link=/tmp/x", "--keys", "12", "--delay", "0",
                                       "--count", "99", "--baud", "19200"});
  ASSERT_EQ(p.error, "");
  EXPECT_TRUE(p.options.once);
  EXPECT_EQ(p.options.link, "/tmp/x");
  EXPECT_EQ(p.options.keys.view(), "12");
  EXPECT_EQ(p.options.delay, 0);
  EXPECT_EQ(p.options.count, 99);
  EXPECT_EQ(p.options.baud, 19200);
  // Defaults where not given.
  Parsed none = parseWith(sampleTable(), {});
  EXPECT_FALSE(none.options.delayGiven);
  EXPECT_EQ(none.options.delay, 200);
  EXPECT_EQ(none.options.baud, 9600);
  EXPECT_EQ(none.options.link, "");
}

TEST(Options, ValuesOutsideTheirListAreRefused) {
  const struct {
    std::vector<std::string> words;
    const char *error;
  } cases[] = {
      {{"--delay", "600001"}, "--delay takes a whole number from 0 to 600000"},
      {{"--delay", "-1"}, "--delay takes a whole number from 0 to 600000"},
      {{"--count", "0"}, "--count takes a whole number from 1 to 99"},
      {{"--baud", "9601"}, "--baud takes a serial speed: 1200, 9600 or 19200"},
      {{"--baud", "9600x"}, "--baud takes a serial speed: 1200, 9600 or 19200"},
      {{"--once=yes"}, "--once takes no value"},
      {{"--link"}, "--link needs a value"},
      {{"--once", "--once"}, "--once is given more than once"},
      {{"--onse"}, "unknown option --onse"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(parseWith(sampleTable(), c.words).error, c.error) << c.words[0];
  }
}

TEST(Options, TheHelpIsLaidOutFromTheTable) {
  const std::string help = sampleTable().help(14);
  EXPECT_EQ(help,
            "  --once      exit after the first exchange\n"
            "  --link PATH also make PATH a link\n"
            "  --keys TEXT the keys\n"
            "  --delay MS  from a command to the reply, 0 to 600000 (default 200)\n"
            "  --count N   end after N keys\n"
            "  --baud N    its speed: 1200, 9600 (the default) or 19200\n");
  // Long words wrap at 80 columns, under the column; a long head has them
  // on the next line.
  pinpad::OptionTable<Sample> wide(
      {pinpad::Option::text(
           "--a-rather-long-option", "VALUE",
           std::string(30, 'a') + " " + std::string(30, 'b') + " " + std::string(30, 'c'))
           .to(&Sample::link)});
  EXPECT_EQ(wide.help(10), "  --a-rather-long-option VALUE\n          " + std::string(30, 'a') +
                               " " + std::string(30, 'b') + "\n          " +
                               std::string(30, 'c') + "\n");
  // 80 columns exactly: a line that would end in column 81 breaks.
  pinpad::OptionTable<Sample> edge(
      {pinpad::Option::text("--x", nullptr, std::string(34, 'a') + " " + std::string(35, 'b'))
           .to(&Sample::link)});
  EXPECT_EQ(edge.help(10), "  --x     " + std::string(34, 'a') + " " + std::string(35, 'b') + "\n");
  pinpad::OptionTable<Sample> over(
      {pinpad::Option::text("--x", nullptr, std::string(35, 'a') + " " + std::string(35, 'b'))
           .to(&Sample::link)});
  EXPECT_EQ(over.help(10),
            "  --x     " + std::string(35, 'a') + "\n          " + std::string(35, 'b') + "\n");
}

}  // namespace
