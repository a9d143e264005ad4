// SPDX-License-Identifier: MIT
// Writes an exchange as a scenario (scenario.h) as it goes: each step a
// line, written at once, so that a recording cut short by a signal still
// plays up to there. No key reaches the file from either side: the pad's
// keys are placeholders, and what the host sends that is no command is
// counted, never written.
//
// Every recording is one the reader takes, however heavy the traffic: the
// pad's bytes between two commands of the host are written up to
// kMostReplyBytes and the rest counted in a comment, and once the file
// nears the reader's limits (size, steps) what passes is counted, not
// written, and said in a comment at its end.
#ifndef PINPAD_TOOLS_RECORDER_H
#define PINPAD_TOOLS_RECORDER_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "protocol.h"
#include "record_file.h"

namespace pinpad {

class Spool;

namespace scenario {

// What a recording holds of the pad's bytes between two commands of the
// host (a reply), as the player holds of the host's.
constexpr size_t kMostReplyBytes = 4096;

class Recorder {
 public:
  Recorder() = default;
  ~Recorder();
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;

  // Takes the file (record_file.h); nothing in it changes yet.
  Status claim(const std::string &path);
  // The work has started: the file is emptied and its first lines are
  // written; `by` names the tool in its first comment. With `spool`, lines
  // are written on the spool's thread and whoever records never waits; a
  // spool that cannot keep up ends the recording, and `onFailure` says so.
  void begin(const char *by, Spool *spool = nullptr,
             void (*onFailure)(const std::string &why) = nullptr);
  bool isOpen() const { return file_.isOpen(); }
  // The host sent these bytes at `atMs` (a steady clock): an expect step
  // for each command among them, once it is whole.
  void fromHost(int64_t atMs, const uint8_t *bytes, size_t length);
  // The pad sent these at `atMs`: a send step, after the time since the
  // step before.
  void fromPad(int64_t atMs, const uint8_t *bytes, size_t length);
  void hungUp(int64_t atMs);
  // Failed when something could not be written: the first failure, or
  // else the file's own at its close.
  Status close();

  // Writes one piece of the file now (a spool's writer).
  Status writeNow(const std::string &text);

 private:
  void write(const std::string &line);
  long since(int64_t atMs);
  void noCommand();
  // Says what the last reply held that is not written.
  void replyLeftOut();
  // Whether `steps` more steps of `bytes` in all still fit; when they do
  // not, the recording is full from here on, and says so.
  bool room(size_t steps, size_t bytes);
  void sayLeftOut();

  RecordFile file_;
  Spool *spool_ = nullptr;
  void (*onFailure_)(const std::string &why) = nullptr;
  protocol::CommandSplitter hostBytes_;
  size_t strayHostBytes_ = 0;     // from the host, no command, not yet said
  size_t written_ = 0;            // bytes of the file
  size_t steps_ = 0;              // step lines of the file
  size_t replyBytes_ = 0;         // of the pad since the host's last command
  uint64_t replyLeftOut_ = 0;     // of those, not written and not yet said
  bool full_ = false;
  uint64_t fullCommands_ = 0, fullPadBytes_ = 0;  // left out once full
  bool fullHungUp_ = false;
  bool leftOutSaid_ = false;
  int64_t lastMs_ = -1;
  Status failure_;  // the first write that failed; the rest are not tried
};

}  // namespace scenario
}  // namespace pinpad

#endif
