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
#include "panel.h"
#include "served_line.h"
#include "scenario.h"

namespace pinpad {

class Keyboard;
class StatusLine;
class Trace;

struct PlaySettings {
  scenario::Scenario scenario;
  std::string file;  // the scenario's file, for messages
  // The keys a person types in each entry or key-by-key session: the
  // placeholders take them in order, from the first again with each
  // session the host opens. Unused with `keyboard`, from which each
  // placeholder takes the next key typed.
  SecretText keys;
  Keyboard *keyboard = nullptr;
  StatusLine *status = nullptr;
  double speed = 1;  // plays this many times as fast; 0 at once
  Trace *trace = nullptr;
  // Shown each change (with the step playing) and burst; with
  // `typedOnPanel`, the placeholders also take the keys typed on it.
  Panel *panel = nullptr;
  bool typedOnPanel = false;
};

class Player {
 public:
  enum class End { Played, Stopped, HungUp, Failed };

  // On `line`, a pseudo-terminal by default.
  explicit Player(PlaySettings settings, std::unique_ptr<ServedLine> line = pseudoTerminal());
  bool open(std::string &error) {
    const Status opened = line_->open();
    return opened ? true : (error = opened.why(), false);
  }
  const std::string &device() const { return line_->device(); }
  // Plays the scenario once through. Failed, with `error` naming the file
  // and the step's line, when the host did something else, or the line or
  // the keyboard failed.
  End play(Waitable stop, std::string &error);

 private:
  enum class Wait { Done, Stopped, Failed };
  static End endOf(Wait wait);

  End step(const scenario::Step &step, std::string &error);
  End expect(const scenario::Step &step, const scenario::Expect &expect, std::string &error);
  End send(const scenario::Step &step, const scenario::Send &send, std::string &error);
  // When a wait of `ms` in the scenario ends, played at its speed.
  int64_t after(long ms) const;
  // Keeps what the host sends until `untilMs`.
  Wait pause(int64_t untilMs, std::string &error);
  Wait readHost(int timeoutMs, std::string &error);
  bool stopped() const;
  Wait typedKey(unsigned char &key, std::string &error);
  bool typed() const { return settings_.keyboard != nullptr || settings_.typedOnPanel; }
  // Takes the keys the panel's fd says wait.
  void servePanel();
  void sessionBegins(protocol::Command command);
  void sessionEnds();
  void report();
  Wait writeAll(const SecretText &bytes, std::string &error);
  std::string where(const scenario::Step &step) const;
  void trace(const std::string &text);

  PlaySettings settings_;
  std::unique_ptr<ServedLine> line_;
  Waitable stop_ = kNothing;
  std::vector<uint8_t> received_;  // from the host, not yet expected
  const scenario::Step *current_ = nullptr;
  size_t nextKey_ = 0;
  long steps_ = 0;
  PadSession session_ = PadSession::None;
  const char *sessionCommand_ = nullptr;
  int stars_ = 0;
  int64_t entryEndsAtMs_ = 0;
  uint64_t exchanges_ = 0;
  SecretText typedAhead_;  // typed on the panel, for the next placeholders
  size_t nextTyped_ = 0;
  Shown shown_;
};

}  // namespace pinpad

#endif
