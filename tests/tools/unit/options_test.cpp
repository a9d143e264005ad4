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

// A tool's help: its head, the table, the options every tool has, an
// empty line and its tail.
TEST(Options, TheWholeHelpFramesTheTable) {
  const pinpad::OptionTable<Sample> table(
      {pinpad::Option::flag("--once", "exit after the first exchange").to(&Sample::once)});
  EXPECT_EQ(table.usage("usage: tool [--once]\n\n", 10, "Exit status: 0.\n"),
            "usage: tool [--once]\n"
            "\n"
            "  --once  exit after the first exchange\n"
            "  --help, --version\n"
            "\n"
            "Exit status: 0.\n");
}

// The words stand a space after the head at the least: a head that fills
// its column has them on the next line.
TEST(Options, AHeadThatFillsItsColumnHasTheWordsBelow) {
  const auto help = [](const char *name) {
    return pinpad::OptionTable<Sample>({pinpad::Option::flag(name, "once").to(&Sample::once)})
        .help(10);
  };
  EXPECT_EQ(help("--abcde"), "  --abcde once\n");
  EXPECT_EQ(help("--abcdef"), "  --abcdef\n          once\n");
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

namespace {

// The sample table and a number without a default.
pinpad::OptionTable<Sample> boundTable() {
  std::vector<pinpad::BoundOption<Sample>> entries = sampleEntries();
  entries.push_back(pinpad::Option::number("--limit", "N", "at most N", 0, 10).to(&Sample::limit));
  return pinpad::OptionTable<Sample>(std::move(entries));
}

// Every member, and whether it was marked given.
std::string members(const Sample &s) {
  const auto given = [](bool g) { return g ? "(given)" : ""; };
  return std::string(s.once ? "once " : "") + "link=" + s.link +
         " keys=" + std::string(s.keys.view()) + given(s.keysGiven) +
         " delay=" + std::to_string(s.delay) + given(s.delayGiven) +
         " count=" + std::to_string(s.count) + " baud=" + std::to_string(s.baud) +
         " limit=" + std::to_string(s.limit);
}

TEST(Options, EachValueLandsInItsMember) {
  const std::string none = "link= keys= delay=200 count=0 baud=9600 limit=-1";
  const struct {
    std::vector<std::string> words;
    std::string members;  // or the usage error
  } cases[] = {
      // Not given: the table's default, or the struct's where it has none.
      {{}, none},
      {{"--once"}, "once " + none},
      {{"--link", "/a"}, "link=/a keys= delay=200 count=0 baud=9600 limit=-1"},
      // Joined: the value is all after the first "=".
      {{"--link=/a=b"}, "link=/a=b keys= delay=200 count=0 baud=9600 limit=-1"},
      // A single dash begins a value, not an option.
      {{"--link", "-x"}, "link=-x keys= delay=200 count=0 baud=9600 limit=-1"},
      {{"--keys", "12"}, "link= keys=12(given) delay=200 count=0 baud=9600 limit=-1"},
      {{"--keys=12"}, "link= keys=12(given) delay=200 count=0 baud=9600 limit=-1"},
      // Given is what the line said, even the default.
      {{"--delay", "200"}, "link= keys= delay=200(given) count=0 baud=9600 limit=-1"},
      {{"--delay=0"}, "link= keys= delay=0(given) count=0 baud=9600 limit=-1"},
      {{"--count", "1"}, "link= keys= delay=200 count=1 baud=9600 limit=-1"},
      {{"--baud", "1200"}, "link= keys= delay=200 count=0 baud=1200 limit=-1"},
      {{"--limit", "0"}, "link= keys= delay=200 count=0 baud=9600 limit=0"},
      {{"--baud=19200", "--limit", "10", "--once", "--count=99", "--keys", "1", "--delay", "600000",
        "--link", "p"},
       "once link=p keys=1(given) delay=600000(given) count=99 baud=19200 limit=10"},
      // Each once, however it is written.
      {{"--keys", "1", "--keys=2"}, "--keys is given more than once"},
      {{"--delay=1", "--delay", "1"}, "--delay is given more than once"},
      {{"--limit", "11"}, "--limit takes a whole number from 0 to 10"},
      {{"--link="}, "--link needs a value, not an empty one"},
      {{"--link", ""}, "--link needs a value, not an empty one"},
      {{"--link", "--once"}, "--link needs a value, and the argument after it is an option"},
      {{"--delay", "--once"}, "--delay needs a value, and the argument after it is an option"},
      {{"--baud"}, "--baud needs a value"},
      {{"--keys"}, "--keys needs a value"},
  };
  for (const auto &c : cases) {
    const Parsed p = parseWith(boundTable(), c.words);
    EXPECT_EQ(p.error.empty() ? members(p.options) : p.error, c.members)
        << ::testing::PrintToString(c.words);
  }
}

// The keys leave no copy in the arguments, where the process list shows
// them.
TEST(Options, KeysAreWipedFromTheArguments) {
  for (std::vector<std::string> words :
       {std::vector<std::string>{"--keys", "4711"}, std::vector<std::string>{"--keys=4711"}}) {
    const Parsed p = parseIn(sampleTable(), words);
    EXPECT_EQ(p.options.keys.view(), "4711");
    // Not one of its bytes, not even the last.
    for (const std::string &w : words) EXPECT_EQ(w.find_first_of("4711"), std::string::npos) << w;
  }
  // Any other value stays as it was given.
  std::vector<std::string> words = {"--link", "4711"};
  parseIn(sampleTable(), words);
  EXPECT_EQ(words[1], "4711");
}

std::string said;
void sayInto(const std::string &text) { said += text; }

struct Read {
  bool goesOn = false;
  int status = -1;
  Sample options;
  std::string others;  // the arguments handed to the tool's own
};

Read readWith(std::vector<std::string> words, const pinpad::OptionTable<Sample>::Other &other) {
  std::vector<char *> argv = {const_cast<char *>("tool")};
  for (std::string &w : words) argv.push_back(&w[0]);
  const pinpad::Cli cli("tool", "usage: tool [--once]\n\n  --once  once\n", sayInto);
  said.clear();
  Read r;
  r.goesOn = sampleTable().read(static_cast<int>(argv.size()), argv.data(), cli, r.options,
                                r.status, other);
  return r;
}

// A whole command line: what the table does not know goes to the tool's
// own, and the first thing wrong is a usage error with the synopsis.
TEST(Options, AReadHandsOnWhatIsNoneOfTheTable) {
  std::string others;
  const auto words = [&others](pinpad::Args &args, Sample &) {
    if (args.arg() == "no") return pinpad::Status::refused("give no once, twice");
    if (args.arg()[0] == '-') return pinpad::Status::refused(args.unknown());
    others += args.arg() + " ";
    return pinpad::Status();
  };
  const std::string reminder = "usage: tool [--once]\nTry 'tool --help' for more.\n";

  Read r = readWith({"keys", "--once", "pin"}, words);
  EXPECT_TRUE(r.goesOn);
  EXPECT_TRUE(r.options.once);
  EXPECT_EQ(r.options.delay, 200);
  EXPECT_EQ(others, "keys pin ");
  EXPECT_EQ(said, "");

  r = readWith({"--once", "no", "--help"}, words);
  EXPECT_FALSE(r.goesOn);
  EXPECT_EQ(r.status, pinpad::Cli::kUsageError);
  EXPECT_EQ(said, "tool: give no once, twice\n" + reminder);

  r = readWith({"--frob", "--once"}, words);
  EXPECT_FALSE(r.goesOn);
  EXPECT_EQ(said, "tool: unknown option --frob\n" + reminder);

  r = readWith({"--once=1"}, words);
  EXPECT_EQ(r.status, pinpad::Cli::kUsageError);
  EXPECT_EQ(said, "tool: --once takes no value\n" + reminder);

  // Without a tool's own, every other argument is unexpected.
  r = readWith({"--once", "pin"}, nullptr);
  EXPECT_FALSE(r.goesOn);
  EXPECT_EQ(r.status, pinpad::Cli::kUsageError);
  EXPECT_EQ(said, "tool: unexpected argument (argument 2)\n" + reminder);

  // --help where it stands: what came before is read, nothing after.
  testing::internal::CaptureStdout();
  r = readWith({"--once", "--help", "--frob"}, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "usage: tool [--once]\n\n  --once  once\n");
  EXPECT_FALSE(r.goesOn);
  EXPECT_EQ(r.status, pinpad::Cli::kDone);
  EXPECT_EQ(said, "");
}

}  // namespace

namespace {

struct Worded {
  long style = -1;
  bool styleGiven = false;
};

// One of a few words: its index lands in the member (the default's when
// not given), anything else is refused with the words listed, and the
// help lists them with the default marked.
TEST(Options, AWordIsOneOfItsList) {
  const pinpad::OptionTable<Worded> table(
      {pinpad::Option::word("--style", "a|b|c", "how", {"plain", "bold", "wide"}, 1)
           .to(&Worded::style)
           .given(&Worded::styleGiven)});
  const struct {
    std::vector<std::string> words;
    std::string result;  // the index and whether given, or the usage error
  } cases[] = {
      {{}, "1"},
      {{"--style", "plain"}, "0 given"},
      {{"--style=bold"}, "1 given"},
      {{"--style", "wide"}, "2 given"},
      {{"--style", "Wide"}, "--style takes plain, bold or wide"},
      {{"--style", "wid"}, "--style takes plain, bold or wide"},
      {{"--style", "wide2"}, "--style takes plain, bold or wide"},
      {{"--style", "2"}, "--style takes plain, bold or wide"},
      {{"--style"}, "--style needs a value"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> words = c.words;
    std::vector<char *> argv = {const_cast<char *>("tool")};
    for (std::string &w : words) argv.push_back(&w[0]);
    pinpad::Args args(static_cast<int>(argv.size()), argv.data());
    Worded into;
    table.defaults(into);
    std::string result;
    while (result.empty() && args.next()) {
      bool taken = false;
      const pinpad::Status took = table.take(args, into, taken);
      if (!took) result = took.why();
    }
    if (result.empty()) result = std::to_string(into.style) + (into.styleGiven ? " given" : "");
    EXPECT_EQ(result, c.result) << ::testing::PrintToString(c.words);
  }
  EXPECT_EQ(table.help(17), "  --style a|b|c  how: plain, bold (the default) or wide\n");
}

}  // namespace
