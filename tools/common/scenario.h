// SPDX-License-Identifier: MIT
// Scenario files: what a pad does in an exchange, step by step, as people
// write it and as the tools record it (pinpad-scenario(5) is the format).
// A scenario never holds a recorded key: a key is a placeholder, filled
// when it is played.
#ifndef PINPAD_TOOLS_SCENARIO_H
#define PINPAD_TOOLS_SCENARIO_H

#include <stdint.h>

#include <cstdio>
#include <string>
#include <vector>

namespace pinpad {
namespace scenario {

constexpr const char *kVersionLine = "pinpad-scenario 1";
constexpr long kDefaultWithinMs = 60000;

struct Item {
  bool key = false;  // a placeholder for the next key
  uint8_t byte = 0;  // otherwise this byte
};

struct Step {
  enum class Kind { Expect, Send, Silent, HangUp, Repeat };
  Kind kind = Kind::Expect;
  int line = 0;                // where it stands in its file
  std::vector<uint8_t> bytes;  // Expect: the command awaited
  std::string what;            // Expect: its name, for messages
  long ms = 0;                 // Expect: at most this long; Send: after; Silent: for
  std::vector<Item> items;     // Send
  long count = 0;              // Repeat: how many times `body`
  std::vector<Step> body;      // Repeat
};

struct Scenario {
  std::vector<Step> steps;
  // Keys the whole scenario sends, repeats counted.
  size_t keysWanted() const;
};

// Reads a scenario. False with `error` ("<line>: what is wrong", or why the
// file cannot be read, naming it) when it is not one.
bool parse(const std::string &text, Scenario &out, std::string &error);
bool load(const std::string &path, Scenario &out, std::string &error);

// How a pad byte is written in a send step: its protocol name, or "key".
// The one way a recording shows what a pad sent.
std::string itemName(uint8_t byte);

// Writes an exchange as it goes: each step a line, flushed, so that a
// recording cut short by a signal still plays up to there.
class Recorder {
 public:
  Recorder() = default;
  ~Recorder();
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;

  // `by` names the tool in the file's first comment.
  bool open(const std::string &path, const char *by, std::string &error);
  bool isOpen() const { return file_ != nullptr; }
  // The host sent these bytes at `atMs` (a steady clock): an expect step
  // for each command among them, once it is whole.
  void fromHost(int64_t atMs, const uint8_t *bytes, size_t length);
  // The pad sent these at `atMs`: a send step, after the time since the
  // step before.
  void fromPad(int64_t atMs, const uint8_t *bytes, size_t length);
  void hungUp(int64_t atMs);
  // False when something could not be written (then `error` says why).
  bool close(std::string &error);

 private:
  void write(const std::string &line);
  long since(int64_t atMs);

  std::vector<uint8_t> pending_;  // from the host, not yet a whole command
  std::FILE *file_ = nullptr;
  std::string path_;
  int64_t lastMs_ = -1;
  bool failed_ = false;
  int failedErrno_ = 0;
};

}  // namespace scenario
}  // namespace pinpad

#endif
