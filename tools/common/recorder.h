// SPDX-License-Identifier: MIT
// Writes an exchange as a scenario (scenario.h) as it goes: each step a
// line, written at once, so that a recording cut short by a signal still
// plays up to there. No key reaches the file from either side: the pad's
// keys are placeholders, and what the host sends that is no command is
// counted, never written.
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

class Recorder {
 public:
  Recorder() = default;
  ~Recorder();
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;

  // Takes the file (record_file.h); nothing in it changes yet.
  bool claim(const std::string &path, std::string &error);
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
  // False when something could not be written (then `error` says why).
  bool close(std::string &error);

  // Writes one piece of the file now (a spool's writer).
  bool writeNow(const std::string &text, std::string &why);

 private:
  void write(const std::string &line);
  long since(int64_t atMs);
  void noCommand();

  RecordFile file_;
  Spool *spool_ = nullptr;
  void (*onFailure_)(const std::string &why) = nullptr;
  protocol::CommandSplitter hostBytes_;
  size_t strayHostBytes_ = 0;     // from the host, no command, not yet said
  int64_t lastMs_ = -1;
  bool failed_ = false;
  std::string why_;
};

}  // namespace scenario
}  // namespace pinpad

#endif
