// SPDX-License-Identifier: MIT
// The option table: what each kind of option takes, what it refuses, and
// the help laid out from it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"

namespace {

// A table with one option of each kind, as a tool would have it.
pinpad::Options sampleTable() {
  using pinpad::Option;
  return pinpad::Options({
      Option::flag("--once", "exit after the first exchange"),
      Option::text("--link", "PATH", "also make PATH a link"),
      Option::keys("--keys", "TEXT", "the keys"),
      Option::number("--delay", "MS", "from a command to the reply", 0, 600000, 200),
      Option::count("--count", "N", "end after N keys", 1, 99),
      Option::choice("--baud", "N", "its speed", "a serial speed", {1200, 9600, 19200}, 9600),
  });
}

struct Parsed {
  explicit Parsed(const pinpad::Options &table) : given(table) {}
  pinpad::Given given;
  std::string error;  // the usage error, or "" when all was taken
};

Parsed parseWith(pinpad::Options table, std::vector<std::string> words) {
  std::vector<char *> argv = {const_cast<char *>("tool")};
  for (std::string &w : words) argv.push_back(&w[0]);
  pinpad::Args args(static_cast<int>(argv.size()), argv.data());
  Parsed parsed(table);
  while (args.next()) {
    const auto took = table.take(args, parsed.given);
    if (took == pinpad::Options::Took::Failed) parsed.error = table.error();
    if (took == pinpad::Options::Took::NotAnOption) parsed.error = args.unknown();
    if (took != pinpad::Options::Took::Yes) break;
  }
  return parsed;
}

TEST(Options, EachKindIsTakenWithItsValue) {
  Parsed p = parseWith(sampleTable(), {"--once", "--link=/tmp/x", "--keys", "12", "--delay", "0",
                                       "--count", "99", "--baud", "19200"});
  ASSERT_EQ(p.error, "");
  EXPECT_TRUE(p.given.has("--once"));
  EXPECT_EQ(p.given.text("--link"), "/tmp/x");
  EXPECT_EQ(p.given.takeKeys("--keys").view(), "12");
  EXPECT_EQ(p.given.number("--delay"), 0);
  EXPECT_EQ(p.given.number("--count"), 99);
  EXPECT_EQ(p.given.number("--baud"), 19200);
  // Defaults where not given.
  Parsed none = parseWith(sampleTable(), {});
  EXPECT_FALSE(none.given.has("--delay"));
  EXPECT_EQ(none.given.number("--delay"), 200);
  EXPECT_EQ(none.given.number("--baud"), 9600);
  EXPECT_EQ(none.given.text("--link"), "");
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
  pinpad::Options wide({pinpad::Option::text("--a-rather-long-option", "VALUE",
                                              std::string(30, 'a') + " " + std::string(30, 'b') +
                                                  " " + std::string(30, 'c'))});
  EXPECT_EQ(wide.help(10), "  --a-rather-long-option VALUE\n          " + std::string(30, 'a') +
                               " " + std::string(30, 'b') + "\n          " +
                               std::string(30, 'c') + "\n");
  // 80 columns exactly: a line that would end in column 81 breaks.
  pinpad::Options edge({pinpad::Option::text("--x", nullptr, std::string(34, 'a') + " " +
                                                                std::string(35, 'b'))});
  EXPECT_EQ(edge.help(10), "  --x     " + std::string(34, 'a') + " " + std::string(35, 'b') + "\n");
  pinpad::Options over({pinpad::Option::text("--x", nullptr, std::string(35, 'a') + " " +
                                                                std::string(35, 'b'))});
  EXPECT_EQ(over.help(10),
            "  --x     " + std::string(35, 'a') + "\n          " + std::string(35, 'b') + "\n");
}

}  // namespace
