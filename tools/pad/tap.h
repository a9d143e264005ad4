// SPDX-License-Identifier: MIT
// pinpad-tap's engine: between a host and a real pad, every byte forwarded
// both ways as it comes, what passes traced with keys masked and recorded
// as a scenario that pinpad-sim --play can play again. The pad's line is
// one served line (served_line.h: a serial line, or one on the network),
// the host's another (the pseudo-terminal the host opens, or its own
// serial line).
#ifndef PINPAD_PAD_TAP_H
#define PINPAD_PAD_TAP_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "line_name.h"
#include "protocol.h"
#include "served_line.h"
#include "status.h"
#include "trace.h"
#include "wait.h"

namespace pinpad {

class Cli;

namespace scenario {
class Recorder;
}

// What the tap is to do, as its command line said it.
struct TapSettings {
  std::string port;      // the pad's line, as --port named it
  std::string hostPort;  // the host's serial line; empty: a pseudo-terminal
  LineName padLine, hostLine;  // the two, parsed
  std::string link;      // a link to the pseudo-terminal, if not empty (POSIX)
  std::string record;    // the recording's file, if not empty
  bool trace = false;
  TraceTime traceTime = TraceTime::Start;
  // The pad's line that goes away is waited for and opened again
  // (reconnecting_line.h); false: its going ends the tap, as a hang-up.
  bool reconnect = true;
};

// Bytes on their way to one side, in the order they came; bounded, so that
// a side that does not read holds back the other, as a wire does. Its one
// buffer is never let go of while it may hold keys, and is wiped as it
// empties.
class TapQueue {
 public:
  static constexpr size_t kMost = 64 * 1024;
  TapQueue() { bytes_.reserve(kMost); }
  ~TapQueue() { clear(); }
  TapQueue(const TapQueue &) = delete;
  TapQueue &operator=(const TapQueue &) = delete;
  size_t room() const { return kMost - size(); }
  size_t size() const { return bytes_.size() - head_; }
  bool empty() const { return size() == 0; }
  const unsigned char *data() const { return bytes_.data() + head_; }
  // At most room() bytes.
  void add(const unsigned char *bytes, size_t length);
  void taken(size_t length);
  void clear();

 private:
  std::vector<unsigned char> bytes_;
  size_t head_ = 0;
};

class Tap {
 public:
  // How long the pad's line may take nothing before what waits for it is
  // given up, and said.
  static constexpr int64_t kStuckMs = 5000;

  // Between `pad` and `host`, both open; `trace` may be nullptr.
  Tap(ServedLine &pad, ServedLine &host, Trace *trace, scenario::Recorder &recorder)
      : pad_(pad), host_(host), trace_(trace), recorder_(recorder) {}

  // Forwards until the pad's line hangs up (HungUp) or a line fails, or,
  // ok, until `stop` is ready. A pad's line that comes back (timesBack())
  // gets nothing the host sent before it was back.
  Status run(Waitable stop);

 private:
  void trace(const std::string &text);
  void takeHostEvents();
  void sayCloses();
  Status fromHost();
  void traceHost(const unsigned char *bytes, size_t length);
  Status toThePad();
  Status hungUp(const Status &why);
  Status fromPad();
  Status padCameBack();
  Status toTheHost();

  ServedLine &pad_;
  ServedLine &host_;
  Trace *trace_;
  scenario::Recorder &recorder_;
  TapQueue toHost_, toPad_;
  protocol::CommandSplitter hostBytes_;
  std::vector<int> closes_;  // hosts left open after each close, not yet said
  bool hungUp_ = false;
  int64_t padTookMs_ = -1;
  long padBacks_ = 0;          // the pad's line's comebacks seen
  bool dropping_ = false;      // the host's bytes read go no further
  size_t droppedFromHost_ = 0;  // ... so many of them
};

// The whole tap: takes the recording's file and both lines, names the
// host's on standard output and forwards until a signal (then ended by it,
// once both lines are put back) or a line's failure. Returns the exit
// status; what failed is said through `cli`.
int runTap(const TapSettings &settings, const Cli &cli);

}  // namespace pinpad

#endif
