// SPDX-License-Identifier: MIT
#include "scenario.h"

#include <errno.h>
#include <string.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "key_text.h"
#include "protocol.h"

namespace pinpad {
namespace scenario {
namespace {

// Turns scenario text into a list of steps and, the other way round, writes a live exchange as
// such text. load() reads a file and hands it to parse(), which runs a Parser once over the lines;
// a repeat becomes a step with a body of its own, and an error comes back as a line number and a
// reason. The Recorder is opened first, then told what host and pad sent in the order it happened,
// since its delays count from the step before. It is closed last, when a failed write is reported.
constexpr long kMaxMs = 600000;
constexpr long kMaxRepeat = 10000;
constexpr long kMaxKeysAtOnce = 256;

struct NamedCommand {
  const char *word;
  protocol::Command command;
};
const NamedCommand kCommandWords[] = {{"entry", protocol::Command::Entry},
                                      {"open1", protocol::Command::Open1},
                                      {"open2", protocol::Command::Open2},
                                      {"close", protocol::Command::Close}};

// Takes plain digits, without sign or space. Nine of them are at most 999999999, which fits a
// 32-bit long, so strtol cannot overflow. out is set even when the range test fails.
bool number(const std::string &word, long low, long high, long &out) {
  if (word.empty() || word.size() > 9) return false;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
  }
  out = std::strtol(word.c_str(), nullptr, 10);
  return out >= low && out <= high;
}

bool hexByte(const std::string &word, uint8_t &out) {
  if (word.size() != 4 || word[0] != '0' || (word[1] != 'x' && word[1] != 'X')) return false;
  unsigned value = 0;
  for (size_t i = 2; i < 4; ++i) {
    const char c = word[i];
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value |= static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
  }
  out = static_cast<uint8_t>(value);
  return true;
}

bool namedByte(const std::string &word, uint8_t &out) {
  for (unsigned b = 0; b < 256; ++b) {
    const char *name = byteName(static_cast<unsigned char>(b));
    // byteName() gives * for every byte without a name, so a * in the text would otherwise match
    // byte 0.
    if (word == name && word != "*") {
      out = static_cast<uint8_t>(b);
      return true;
    }
  }
  return false;
}

std::string hexText(const uint8_t *bytes, size_t length) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text += std::string(i == 0 ? "" : " ") + "0x" + digits[bytes[i] >> 4] + digits[bytes[i] & 15];
  }
  return text;
}

// Reads the text in one pass. The step parsers leave a reason in why_ through no(), and run() adds
// the line number through fail(), which fills the caller's error string.
class Parser {
 public:
  explicit Parser(std::string &error) : error_(error) {}

  bool run(const std::string &text, Scenario &out) {
    // A cut line can still look whole: silent 5000 cut to silent 50 would pass as a shorter wait.
    if (!text.empty() && text.back() != '\n') {
      size_t lines = 1;
      for (char c : text) lines += c == '\n';
      return fail(static_cast<int>(lines), "the last line has no end: the file was cut off");
    }
    std::istringstream in(text);
    std::string raw;
    int line = 0;
    // A stack of the lists being filled: the bottom is the scenario itself, the top takes the next
    // step. It holds one entry more than repeatLines, which keeps where the open repeats began.
    std::vector<std::vector<Step> *> blocks = {&out.steps};
    std::vector<int> repeatLines;
    while (std::getline(in, raw)) {
      ++line;
      if (!raw.empty() && raw.back() == '\r') raw.pop_back();
      if (line == 1) {
        // Compared before comments are cut, so not even a comment may follow the version on this
        // line.
        if (raw == kVersionLine) continue;
        if (raw.compare(0, 16, "pinpad-scenario ") == 0) {
          return fail(line,
                      "version '" + raw.substr(16) + "' is not known: this reads " + kVersionLine);
        }
        return fail(line,
                    std::string("not a scenario: the first line must be '") + kVersionLine + "'");
      }
      const size_t hash = raw.find('#');
      if (hash != std::string::npos) raw.erase(hash);
      std::istringstream words(raw);
      std::vector<std::string> w;
      for (std::string word; words >> word;) w.push_back(word);
      if (w.empty()) continue;
      if (w[0] == "end") {
        if (w.size() != 1) return fail(line, "end takes nothing after it");
        if (repeatLines.empty()) return fail(line, "end without a repeat");
        if (blocks.back()->empty()) return fail(repeatLines.back(), "a repeat of nothing");
        blocks.pop_back();
        repeatLines.pop_back();
        continue;
      }
      Step step;
      step.line = line;
      if (!parseStep(w, step)) return fail(line, why_);
      if (step.kind == Step::Kind::Repeat) {
        blocks.back()->push_back(std::move(step));
        // Points into the step just stored, so the push comes first. The pointer holds because the
        // outer list does not grow until end takes this block off.
        blocks.push_back(&blocks.back()->back().body);
        repeatLines.push_back(line);
        continue;
      }
      blocks.back()->push_back(std::move(step));
    }
    if (line == 0)
      return fail(1, std::string("empty: the first line must be '") + kVersionLine + "'");
    if (!repeatLines.empty()) return fail(repeatLines.back(), "repeat without its end");
    return true;
  }

 private:
  bool fail(int line, const std::string &why) {
    error_ = std::to_string(line) + ": " + why;
    return false;
  }

  bool no(const std::string &why) {
    why_ = why;
    return false;
  }

  bool parseStep(const std::vector<std::string> &w, Step &step) {
    const std::string &verb = w[0];
    if (verb == "expect") return parseExpect(w, step);
    if (verb == "send") return parseSend(w, step);
    if (verb == "silent") {
      step.kind = Step::Kind::Silent;
      if (w.size() != 2 || !number(w[1], 0, kMaxMs, step.ms)) {
        return no("silent takes a time in milliseconds, 0 to 600000");
      }
      return true;
    }
    if (verb == "hangup") {
      step.kind = Step::Kind::HangUp;
      return w.size() == 1 || no("hangup takes nothing after it");
    }
    if (verb == "repeat") {
      step.kind = Step::Kind::Repeat;
      if (w.size() != 2 || !number(w[1], 1, kMaxRepeat, step.count)) {
        return no("repeat takes a count, 1 to 10000");
      }
      return true;
    }
    return no("unknown step '" + verb + "' (expect, send, silent, hangup, repeat, end)");
  }

  bool parseExpect(const std::vector<std::string> &w, Step &step) {
    step.kind = Step::Kind::Expect;
    step.ms = kDefaultWithinMs;
    size_t end = w.size();
    // The limit is looked for at the end, so the bytes before it stay a plain list: expect 0x1B
    // 0x49 within 500 sets ms to 500, end to 3, and leaves two bytes.
    if (end >= 3 && w[end - 2] == "within") {
      if (!number(w[end - 1], 0, kMaxMs, step.ms)) {
        return no("within takes a time in milliseconds, 0 to 600000");
      }
      end -= 2;
    }
    if (end == 1) return no("a wait without a command (entry, open1, open2, close or bytes)");
    for (const NamedCommand &c : kCommandWords) {
      if (w[1] != c.word) continue;
      if (end != 2) return no("expect " + w[1] + " takes nothing more but 'within MS'");
      // kCommands is indexed by the enum's value, so its order must follow protocol::Command.
      const protocol::CommandBytes &bytes = protocol::kCommands[static_cast<int>(c.command)];
      step.bytes.assign(bytes.bytes, bytes.bytes + bytes.length);
      step.what = bytes.name;
      return true;
    }
    for (size_t i = 1; i < end; ++i) {
      uint8_t byte = 0;
      if (!hexByte(w[i], byte)) {
        return no("'" + w[i] + "' is no command and no byte (0x00 to 0xFF)");
      }
      step.bytes.push_back(byte);
    }
    step.what = hexText(step.bytes.data(), step.bytes.size());
    return true;
  }

  bool parseSend(const std::vector<std::string> &w, Step &step) {
    step.kind = Step::Kind::Send;
    size_t i = 1;
    if (w.size() > 2 && w[1] == "after") {
      if (!number(w[2], 0, kMaxMs, step.ms)) {
        return no("after takes a time in milliseconds, 0 to 600000");
      }
      i = 3;
    }
    if (i == w.size()) return no("send without anything to send");
    for (; i < w.size(); ++i) {
      const std::string &word = w[i];
      Item item;
      long repeat = 1;
      if (word == "key") {
        item.key = true;
      } else if (word.compare(0, 4, "key*") == 0) {
        item.key = true;
        if (!number(word.substr(4), 1, kMaxKeysAtOnce, repeat)) {
          return no("key*N takes a count, 1 to 256");
        }
      } else if (!namedByte(word, item.byte) && !hexByte(word, item.byte)) {
        return no("'" + word +
                  "' is no byte: STX, ETX, BS, LF, CR, ESC, comma, caret, key, key*N or 0xHH");
      }
      // A count is spread out into single items: send after 20 STX key*4 CR gives a delay of 20
      // and six items.
      step.items.insert(step.items.end(), static_cast<size_t>(repeat), item);
    }
    return true;
  }

  std::string &error_;
  std::string why_;
};

// Counts the keys a whole replay takes, with a repeat's body counted as often as it runs: one key
// and a repeat of 3 around key*4 make 1 + 4 * 3 = 13.
size_t keysIn(const std::vector<Step> &steps) {
  size_t keys = 0;
  for (const Step &s : steps) {
    if (s.kind == Step::Kind::Send) {
      for (const Item &i : s.items) keys += i.key;
    } else if (s.kind == Step::Kind::Repeat) {
      keys += keysIn(s.body) * static_cast<size_t>(s.count);
    }
  }
  return keys;
}

}  // namespace

size_t Scenario::keysWanted() const { return keysIn(steps); }

// Empties out first. On failure the steps read before the bad line are still in it, so out is
// usable only after true.
bool parse(const std::string &text, Scenario &out, std::string &error) {
  out.steps.clear();
  Parser parser(error);
  return parser.run(text, out);
}

bool load(const std::string &path, Scenario &out, std::string &error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    error = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  if (!parse(text.str(), out, error)) {
    error = path + ":" + error;
    return false;
  }
  return true;
}

std::string itemName(uint8_t byte) {
  const char *name = byteName(byte);
  // No real name begins with *, so the first character decides: 0x0D is CR, the digit 0x35 is key.
  return name[0] == '*' ? "key" : name;
}

Recorder::~Recorder() {
  std::string ignored;
  close(ignored);
}

bool Recorder::open(const std::string &path, const char *by, std::string &error) {
  // Lines end in LF on every system: a recording plays anywhere.
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) {
    error = "cannot write " + path + ": " + strerror(errno);
    return false;
  }
  path_ = path;
  write(kVersionLine);
  write(std::string("# recorded by ") + by + "; keys are placeholders");
  return true;
}

void Recorder::write(const std::string &line) {
  if (file_ == nullptr || failed_) return;
  // Not every failure sets errno, so it is cleared first and EIO stands in when it stays 0. The
  // flush puts each line out at once, and the first failure ends the writing.
  errno = 0;
  if (std::fputs((line + "\n").c_str(), file_) < 0 || std::fflush(file_) != 0) {
    failed_ = true;
    failedErrno_ = errno != 0 ? errno : EIO;
  }
}

// Time since the step before, 0 for the first step or a clock that went back, cut to kMaxMs
// because the parser refuses more. lastMs_ moves to the true time, so a gap of 700000 is written
// as 600000 without shifting the next.
long Recorder::since(int64_t atMs) {
  const long ms = lastMs_ < 0 || atMs < lastMs_ ? 0 : static_cast<long>(atMs - lastMs_);
  lastMs_ = atMs;
  return ms < kMaxMs ? ms : kMaxMs;
}

void Recorder::fromHost(int64_t atMs, const uint8_t *bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    pending_.push_back(bytes[i]);
    const protocol::CommandBytes *command = protocol::commandOf(pending_.data(), pending_.size());
    // Waits for more while the bytes could still become a command, also across calls, as a command
    // can arrive in pieces.
    if (command == nullptr && protocol::beginsCommand(pending_.data(), pending_.size())) continue;
    // The result is not needed, but the clock must move, so that the next send counts from this
    // step.
    since(atMs);
    std::string line = "expect " + hexText(pending_.data(), pending_.size());
    for (const NamedCommand &c : kCommandWords) {
      if (command != nullptr && c.command == command->command)
        line = std::string("expect ") + c.word;
    }
    write(line);
    pending_.clear();
  }
}

void Recorder::fromPad(int64_t atMs, const uint8_t *bytes, size_t length) {
  if (length == 0) return;
  std::string line = "send after " + std::to_string(since(atMs));
  for (size_t i = 0; i < length;) {
    const std::string name = itemName(bytes[i]);
    size_t run = 1;
    // 256 is the most the parser takes for key*N; 300 keys become key*256 key*44.
    while (i + run < length && run < 256 && name == "key" && itemName(bytes[i + run]) == name)
      ++run;
    line += " " + (run > 1 ? name + "*" + std::to_string(run) : name);
    i += run;
  }
  write(line);
}

void Recorder::hungUp(int64_t atMs) {
  const long ms = since(atMs);
  if (ms > 0) write("silent " + std::to_string(ms));
  write("hangup");
}

bool Recorder::close(std::string &error) {
  if (file_ == nullptr) return true;
  const bool closed = std::fclose(file_) == 0;
  // Cleared even when fclose() fails, as the stream is gone either way; a second close(), such as
  // the destructor's, then does nothing.
  file_ = nullptr;
  if (failed_ || !closed) {
    error = "cannot write " + path_ + ": " + strerror(failed_ ? failedErrno_ : errno);
    return false;
  }
  return true;
}

}  // namespace scenario
}  // namespace pinpad
