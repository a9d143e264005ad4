// SPDX-License-Identifier: MIT
// A pad that plays a scenario (scenario.h) on a served line (a
// pseudo-terminal, or a serial line) instead of the built-in pad's answers: it waits for the commands the scenario
// expects, sends what it says after its delays, with the keys filled in
// where it has placeholders, stays silent and hangs up where it says so.
// A host that does something else fails the scenario: a scenario is a test.
#ifndef PINPAD_PAD_PLAYER_H
#define PINPAD_PAD_PLAYER_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "key_text.h"
#include "pad_core.h"
#include "panel.h"
#include "scenario.h"
#include "served_line.h"
#include "status.h"

namespace pinpad {

// `keys` are those a person types in each entry or key-by-key session: the
// placeholders take them in order, from the first again with each session
// the host opens. Typed, each placeholder takes the next key typed (on the
// keyboard or the panel). The panel is shown the step playing too.
struct PlaySettings : PadFront {
  scenario::Scenario scenario;
  std::string file;  // the scenario's file, for messages
  double speed = 1;  // plays this many times as fast; 0 at once
};

class Player {
 public:
  enum class End { Played, Stopped, HungUp };

  // On `line`, a pseudo-terminal by default.
  explicit Player(PlaySettings settings, std::unique_ptr<ServedLine> line = pseudoTerminal());
  Status open() { return core_.open(); }
  const std::string &device() const { return core_.device(); }
  // Plays the scenario once through, or until `stop` or the scenario's
  // hang-up (`end` says which). Failed, naming the file and the step's
  // line, when the host did something else, or the line or the keyboard
  // failed.
  Status play(Waitable stop, End &end);

 private:
  // Each step, and each wait within one, is ok and done, or ok and
  // `stopped_`, or a failure.
  Status step(const scenario::Step &step, End &end);
  Status expect(const scenario::Step &step, const scenario::Expect &expect);
  Status send(const scenario::Step &step, const scenario::Send &send);
  // When a wait of `ms` in the scenario ends, played at its speed.
  int64_t after(long ms) const;
  // Keeps what the host sends until `untilMs`.
  Status pause(int64_t untilMs);
  Status readHost(int timeoutMs);
  bool stopped() const;
  Status typedKey(unsigned char &key);
  // Takes the keys the panel's fd says wait.
  void servePanel();
  void sessionBegins(protocol::Command command);
  void sessionEnds();
  void report();
  Status writeAll(const SecretText &bytes);
  std::string where(const scenario::Step &step) const;

  PlaySettings settings_;
  PadCore core_;
  Waitable stop_ = kNothing;
  bool stopped_ = false;  // a wait saw `stop_`: the play ends
  std::vector<uint8_t> received_;  // from the host, not yet expected
  const scenario::Step *current_ = nullptr;
  size_t nextKey_ = 0;
  long steps_ = 0;
  SecretText typedAhead_;  // typed on the panel, for the next placeholders
  size_t nextTyped_ = 0;
};

}  // namespace pinpad

#endif
