// SPDX-License-Identifier: MIT
// How an argument that is no option of a tool is named: by its name only
// when it looks like one, else by its place, so that a mistyped key is
// never repeated back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "args.h"

namespace {

TEST(Args, AnUnknownArgumentIsNamedOnlyWhenItLooksLikeAnOption) {
  const struct {
    std::string arg;
    const char *says;
  } cases[] = {
      {"--frob", "unknown option --frob"},          {"--Frob-It", "unknown option --Frob-It"},
      {"--frob=4711", "unknown option --frob"},     {"--47", "unknown option (argument 2)"},
      {"--ab_c", "unknown option (argument 2)"},    {"--", "unknown option (argument 2)"},
      {"-x", "unknown option (argument 2)"},        {"-", "unknown option (argument 2)"},
      {"4711", "unexpected argument (argument 2)"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> words = {"first", c.arg};
    std::vector<char *> argv = {const_cast<char *>("tool")};
    for (std::string &w : words) argv.push_back(&w[0]);
    pinpad::Args args(static_cast<int>(argv.size()), argv.data());
    ASSERT_TRUE(args.next());
    ASSERT_TRUE(args.next());
    EXPECT_EQ(args.unknown(), c.says) << c.arg;
    EXPECT_FALSE(args.next());
  }
}

// Two whole numbers are a choice, more a range.
TEST(Args, ANumberOutsideItsRangeSaysTheRange) {
  const struct {
    std::vector<std::string> words;
    long low, high;
    const char *says;  // "" when taken
    long value;
  } cases[] = {
      {{"--open", "2"}, 1, 2, "", 2},
      {{"--open", "3"}, 1, 2, "--open takes 1 or 2", 0},
      {{"--open=0"}, 1, 2, "--open takes 1 or 2", 0},
      {{"--gap", "3"}, 1, 3, "", 3},
      {{"--gap", "4"}, 1, 3, "--gap takes a whole number from 1 to 3", 0},
      {{"--gap", "2 "}, 1, 3, "--gap takes a whole number from 1 to 3", 0},
      {{"--gap", "99999999999999999999"}, 1, 3, "--gap takes a whole number from 1 to 3", 0},
  };
  for (const auto &c : cases) {
    std::vector<std::string> words = c.words;
    std::vector<char *> argv = {const_cast<char *>("tool")};
    for (std::string &w : words) argv.push_back(&w[0]);
    pinpad::Args args(static_cast<int>(argv.size()), argv.data());
    ASSERT_TRUE(args.next());
    long value = 0;
    const pinpad::Status took = args.number(c.low, c.high, value);
    EXPECT_EQ(took.why(), c.says) << words[0];
    EXPECT_EQ(took.code(),
              *c.says == '\0' ? pinpad::Status::Code::Ok : pinpad::Status::Code::Refused);
    EXPECT_EQ(value, c.value);
  }
}

}  // namespace
