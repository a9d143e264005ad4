// SPDX-License-Identifier: MIT
// What the built-in pad (pad.h) and the player of scenarios (player.h)
// share: the line they serve a host on, read and written in one place (as
// is the tap's, tap.h), the session their panel shows, and the wait on the
// line, a stop, the keyboard, the hosts' comings and goings and the panel's
// keys.
#ifndef PINPAD_PAD_PAD_CORE_H
#define PINPAD_PAD_PAD_CORE_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "key_text.h"
#include "panel.h"
#include "protocol.h"
#include "served_line.h"
#include "status.h"
#include "wait.h"

namespace pinpad {

class Keyboard;
class StatusLine;
class Trace;

// Where the built-in pad's and the player's keys come from and where they
// show what they do; each adds its own settings.
struct PadFront {
  // The keys of --keys; unused when the keys are typed.
  SecretText keys;
  // The person types the keys; its status line shows a star per key.
  Keyboard *keyboard = nullptr;
  StatusLine *status = nullptr;
  Trace *trace = nullptr;  // what it receives and sends, keys masked
  // Shown each change and burst; with `typedOnPanel`, keys typed on it
  // go out as the keyboard's do (both may type).
  Panel *panel = nullptr;
  bool typedOnPanel = false;

  // The keys are typed (on the keyboard or the panel), not those of `keys`.
  bool typed() const { return keyboard != nullptr || typedOnPanel; }
};

// Without waiting, what came on `line` (`got` of at most `max`, 0 when
// nothing is there now), and what it took of `bytes` (`took`, 0 when it is
// full). A line gone is HungUp ("the line D hung up"), any other failure
// Failed ("cannot read D: why", "cannot write to D: why").
Status readFrom(ServedLine &line, unsigned char *into, size_t max, size_t &got);
Status writeTo(ServedLine &line, const unsigned char *bytes, size_t length, size_t &took);

// The next key typed on `keyboard` into `key`, or -1 while none is whole;
// Failed once the keyboard is gone.
Status keyTyped(Keyboard &keyboard, int &key);

class PadCore {
 public:
  // What one wait is for, besides the line and `stop`.
  struct Wanted {
    short lineEvents = kReadable;
    Waitable stop = kNothing;
    Waitable keyboard = kNothing;
    bool hosts = false;  // the line's opens and closes (where it sees them)
    bool panel = false;  // keys typed on the panel
  };
  // What woke it.
  struct Woken {
    int ready = 0;             // items ready; 0 when the time ran out
    bool interrupted = false;  // by a signal: nothing is ready
    bool stopped = false;
    short line = 0;  // the line's ready bits
    bool keyboard = false, hosts = false, panel = false;
  };

  // Shows itself as `front` says.
  PadCore(std::unique_ptr<ServedLine> line, const PadFront &front)
      : line_(std::move(line)), trace_(front.trace), panel_(front.panel) {}

  Status open();
  ServedLine &line() { return *line_; }
  const std::string &device() const { return line_->device(); }
  Panel *panel() const { return panel_; }
  void trace(const std::string &text);

  // Waits at most `timeoutMs` (-1: no limit). Failed, as "cannot wait for
  // <what>: why", when the wait itself failed.
  Status wait(const Wanted &wanted, int timeoutMs, const char *what, Woken &woken);
  // What the host sent, once the line woke readable or gone: `got` bytes
  // (shown to the panel), 0 when there were none. `idle` when the line
  // woke with nothing to read: no host holds it, and the caller waits it
  // out rather than spin.
  Status fromHost(const Woken &woken, unsigned char *into, size_t max, size_t &got, bool &idle);
  // Sends what the line takes of `bytes` (`took`; 0 when it is full),
  // shown to the panel as one burst.
  Status toHost(const unsigned char *bytes, size_t length, size_t &took);

  // A session `command` opened as `session`: no key sent yet, and an
  // entry's time running.
  void begin(PadSession session, protocol::Command command);
  // The open session ended (one more exchange); false when none was open.
  bool end();
  PadSession session() const { return session_; }
  int stars() const { return stars_; }
  void setStars(int stars) { stars_ = stars; }
  // Shows the status to the panel, when it changed (with a scenario: the
  // steps played and the line of the one playing).
  void report(long step = 0, long line = 0);

 private:
  std::unique_ptr<ServedLine> line_;
  Trace *trace_;
  Panel *panel_;
  PadSession session_ = PadSession::None;
  const char *sessionCommand_ = nullptr;
  int stars_ = 0;
  int64_t entryEndsAtMs_ = 0;
  uint64_t exchanges_ = 0;
  Shown shown_;
};

}  // namespace pinpad

#endif
