// SPDX-License-Identifier: MIT
// Scenario files: what a pad does in an exchange, step by step, as people
// write it and as the tools record it (pinpad-scenario(5) is the format and
// lists the limits below). A scenario never holds a recorded key: a key is a
// placeholder, filled when it is played.
//
// A scenario comes from anywhere (it travels between sites), so reading it
// is bounded in every way: the file's size, a line's length, the count of
// steps, how deep repeats nest and how many steps they play in all. A
// scenario is kept flat, its repeats as markers, and walked without
// recursion.
#ifndef PINPAD_TOOLS_SCENARIO_H
#define PINPAD_TOOLS_SCENARIO_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <variant>
#include <vector>

#include "protocol.h"
#include "status.h"
#include "wait.h"

namespace pinpad {
namespace scenario {

constexpr const char *kVersionLine = "pinpad-scenario 1";

// The default patience of an expect step: as long as the module waits for a
// whole PIN.
constexpr long kDefaultWithinMs = static_cast<long>(protocol::kEntryMillis);
constexpr long kMaxMs = 600000;
constexpr long kMaxRepeat = 10000;
constexpr long kMaxKeysAtOnce = 256;
constexpr size_t kMaxFileBytes = 4u << 20;
constexpr size_t kMaxLineBytes = 4096;
constexpr size_t kMaxSteps = 100000;
constexpr size_t kMaxDepth = 16;
constexpr uint64_t kMaxPlayedSteps = 1000000;
// What the player keeps of a host's bytes that no step has taken yet.
constexpr size_t kMaxHeldBytes = 4096;

// Items of a send step: `count` times a placeholder for the next key, or
// `count` times this byte.
struct Item {
  bool key = false;
  uint8_t byte = 0;
  uint16_t count = 1;
};

struct Expect {
  std::vector<uint8_t> bytes;
  // The command they are, or nullptr for other bytes.
  const protocol::CommandBytes *command = nullptr;
  long withinMs = kDefaultWithinMs;
  // "the entry command", or the bytes in hex: for messages.
  std::string awaited() const;
  // Whether the host starts an entry or a key-by-key session with it:
  // placeholders start again at the first key after it.
  bool startsSession() const;
};
struct Send {
  long afterMs = 0;
  std::vector<Item> items;
};
struct Silent {
  long ms = 0;
};
struct HangUp {};
// The steps up to the matching End, `count` times.
struct Repeat {
  long count = 1;
  size_t end = 0;  // the index of its End
};
struct End {
  size_t repeat = 0;  // the index of its Repeat
};

struct Step {
  int line = 0;  // where it stands in its file
  std::variant<Expect, Send, Silent, HangUp, Repeat, End> what;
};

struct Scenario {
  std::vector<Step> steps;
  // The most keys one entry or key-by-key session takes (the keys before
  // the first one counted as one too), saturated at kKeysCounted.
  uint64_t keysPerSession = 0;
};
constexpr uint64_t kKeysCounted = 1000000000;

// Reads a scenario from text. Refused ("<line>: what is wrong") when it is
// not one. Bytes of the text that are not printable are shown by name or in
// hex in the message, and a word is quoted only in part when it is long.
Status parse(const std::string &text, Scenario &out);
// Reads the file at `path` (at most kMaxFileBytes of it; a pipe or a device
// is read as far as that too). Refused, naming the file: why it cannot be
// read, or "<path>:<line>: what is wrong". A FIFO is waited on until its
// writer comes and goes (scenario_file.h); a ready `stop` (kNothing for
// none) ends the reading with `stopped` set, and a signal that only
// interrupts the wait ends nothing.
Status load(const std::string &path, Scenario &out, Waitable stop = kNothing,
            bool *stopped = nullptr);

// The steps in the order they play, repeats walked through.
class Cursor {
 public:
  explicit Cursor(const Scenario &scenario) : steps_(scenario.steps) {}
  // The next step that does something, or nullptr after the last.
  const Step *next();

 private:
  struct Loop {
    size_t begin;
    long left;
  };
  const std::vector<Step> &steps_;
  size_t at_ = 0;
  std::vector<Loop> loops_;
};

// The words of the format, each spelled once: commands, steps, byte names.
// "entry, open1, open2, close"
std::string commandWords();
// The word of a command in a scenario ("entry"), or nullptr.
const char *commandWord(protocol::Command command);
// "STX, ETX, BS, LF, CR, ESC, comma, caret"
std::string byteWords();

// How a pad byte is written in a send step: its protocol name, "key" for a
// byte a person types (printable), or in hex. The one way a recording
// shows what a pad sent.
std::string itemName(uint8_t byte);

// How a byte of a file or of a line shows in a message: as itself when it
// is printable, otherwise by its protocol name or in hex, in angle brackets.
std::string shown(const std::string &bytes, size_t most = 32);

}  // namespace scenario
}  // namespace pinpad

#endif
