// SPDX-License-Identifier: MIT
// Scenario files from anywhere: reads the input as one, and when it is
// accepted, walks it in play order as the player does, handing out keys as
// the player hands them out. What must hold whatever the file says: the
// reader returns (no crash, no unbounded memory or time), a refusal names
// a line and shows no raw control byte, and an accepted scenario plays
// within the limits its reader promised: no more steps than it allows, and
// never more keys in a session than it counted.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "scenario.h"

namespace {

void require(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

using namespace pinpad::scenario;

void checkRefusal(const std::string &error) {
  require(!error.empty(), "a refusal says why");
  require(error[0] >= '1' && error[0] <= '9', "a refusal names a line");
  require(error.size() < 400, "a refusal is short");
  for (char c : error) require(c >= 0x20 && c < 0x7F, "a refusal shows no raw byte");
}

void checkPlay(const Scenario &scenario) {
  require(!scenario.steps.empty(), "an accepted scenario has steps");
  int line = 0;
  for (size_t i = 0; i < scenario.steps.size(); ++i) {
    const Step &step = scenario.steps[i];
    require(step.line > line, "steps in the order of their lines");
    line = step.line;
    if (const auto *repeat = std::get_if<Repeat>(&step.what)) {
      require(repeat->end > i + 1 && repeat->end < scenario.steps.size(), "a repeat has a body");
      require(std::get<End>(scenario.steps[repeat->end].what).repeat == i, "its end is its own");
      require(repeat->count >= 1 && repeat->count <= kMaxRepeat, "a repeat's count");
    } else if (const auto *send = std::get_if<Send>(&step.what)) {
      require(!send->items.empty(), "a send sends");
      for (const Item &item : send->items) {
        require(item.count >= 1 && item.count <= kMaxKeysAtOnce, "an item's count");
      }
    } else if (const auto *expect = std::get_if<Expect>(&step.what)) {
      require(!expect->bytes.empty(), "an expect waits for bytes");
      require(expect->withinMs >= 0 && expect->withinMs <= kMaxMs, "an expect's time");
    }
  }
  uint64_t played = 0, keys = 0;
  Cursor cursor(scenario);
  for (const Step *step = cursor.next(); step != nullptr; step = cursor.next()) {
    require(++played <= kMaxPlayedSteps, "no more steps played than the reader allows");
    require(!std::holds_alternative<Repeat>(step->what) && !std::holds_alternative<End>(step->what),
            "the cursor walks through repeats");
    if (const auto *expect = std::get_if<Expect>(&step->what)) {
      if (expect->startsSession()) keys = 0;
    } else if (const auto *send = std::get_if<Send>(&step->what)) {
      for (const Item &item : send->items) keys += item.key ? item.count : 0;
      require(keys <= scenario.keysPerSession, "no session takes more keys than counted");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  Scenario scenario;
  const pinpad::Status parsed = parse(text, scenario);
  if (parsed) {
    checkPlay(scenario);
  } else {
    checkRefusal(parsed.why());
  }
  const std::string seen = shown(text);
  for (char c : seen) require(c >= 0x20 && c < 0x7F, "shown bytes are printable");
  static const bool namesReadBack = [] {
    // Every name a recording writes a pad byte by reads back as that byte,
    // or as a key for what a person types.
    for (unsigned b = 0; b < 256; ++b) {
      const std::string name = itemName(static_cast<uint8_t>(b));
      Scenario one;
      require(parse("pinpad-scenario 1\nsend " + name + "\n", one).ok(), "a name reads back");
      const Item item = std::get<Send>(one.steps[0].what).items[0];
      require(name == "key" ? item.key : !item.key && item.byte == b, "as the byte it names");
    }
    return true;
  }();
  (void)namesReadBack;
  return 0;
}
