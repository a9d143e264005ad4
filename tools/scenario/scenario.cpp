// SPDX-License-Identifier: MIT
#include "scenario.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
// read(2) and close(2): io.h has them on Windows.
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>

#include "key_text.h"
#include "scenario_file.h"

namespace pinpad {
namespace scenario {
namespace {

// Turns the text of a scenario into a flat list of steps and walks that list in the order it is
// played. load() reads the file whole and gives it to parse(), whose Parser goes line by line,
// checks the limits and links each repeat with its end by index. While it reads, it also works out
// the most keys one session can need. Cursor::next() then follows the links to play the repeats.
// The remaining functions turn bytes and commands into words, for messages and for the recorder.
struct NamedCommand {
  const char *word;
  protocol::Command command;
};
const NamedCommand kCommandWords[] = {{"entry", protocol::Command::Entry},
                                      {"open1", protocol::Command::Open1},
                                      {"open2", protocol::Command::Open2},
                                      {"close", protocol::Command::Close}};

enum class Verb { Expect, Send, Silent, HangUp, Repeat, End };
struct NamedVerb {
  const char *word;
  Verb verb;
};
const NamedVerb kVerbs[] = {{"expect", Verb::Expect}, {"send", Verb::Send},
                            {"silent", Verb::Silent}, {"hangup", Verb::HangUp},
                            {"repeat", Verb::Repeat}, {"end", Verb::End}};

template <typename T>
std::string listed(const T &table) {
  std::string text;
  for (const auto &entry : table) text += std::string(text.empty() ? "" : ", ") + entry.word;
  return text;
}

uint64_t add(uint64_t a, uint64_t b) { return std::min(kKeysCounted, a + b); }
// The division finds an overflow before it happens: with a cap of 100, 30 times 4 gives 100, since
// 4 is over 100 / 30 = 3.
uint64_t times(uint64_t a, uint64_t n) {
  return a != 0 && n > kKeysCounted / a ? kKeysCounted : std::min(kKeysCounted, a * n);
}

// The keys of a run of steps, as the player hands them out: they start
// again at the first key with each entry or key-by-key session.
struct Keys {
  bool starts = false;  // a session starts in the run
  uint64_t before = 0;  // keys before the first start (all of them, if none)
  uint64_t after = 0;   // keys after the last start
  uint64_t most = 0;    // the most of a session wholly inside

  // Joins the run b onto the end of this one. Keys on either side of the seam belong to one
  // session: an after of 3 that meets a before of 2 makes a session of 5, which b's start closes
  // and which is therefore weighed in most. Where one side has no start, its keys merely lengthen
  // the session open at the seam.
  void then(const Keys &b) {
    if (!starts && !b.starts) {
      before = add(before, b.before);
    } else if (!starts) {
      *this = {true, add(before, b.before), b.after, b.most};
    } else if (!b.starts) {
      after = add(after, b.before);
    } else {
      most = std::max({most, b.most, add(after, b.before)});
      after = b.after;
    }
  }
  // Gives n runs in a row without looping. The first keeps its before and the last its after;
  // between two runs, after and before meet. A body with before 2 and after 3, played 4 times, has
  // sessions of 5 inside; played once, it has none of those.
  Keys repeated(uint64_t n) const {
    if (!starts) return {false, times(before, n), 0, 0};
    return {true, before, after, std::max(most, n > 1 ? add(after, before) : 0)};
  }
  uint64_t needed() const { return starts ? std::max({before, after, most}) : before; }
};

// Nine digits at most, so stol cannot overflow even where long has 32 bits. Signs are refused,
// leading zeros pass. A number out of range is still stored in out, so only the result tells
// whether to use it.
bool number(const std::string &word, long low, long high, long &out) {
  if (word.empty() || word.size() > 9) return false;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
  }
  out = std::stol(word);
  return out >= low && out <= high;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes exactly four characters: 0x1B gives 1 * 16 + 11 = 27, while 0xB and 0x01B are refused.
bool hexByte(const std::string &word, uint8_t &out) {
  if (word.size() != 4 || word[0] != '0' || (word[1] != 'x' && word[1] != 'X')) return false;
  const int high = hexDigit(word[2]), low = hexDigit(word[3]);
  if (high < 0 || low < 0) return false;
  out = static_cast<uint8_t>(high * 16 + low);
  return true;
}

// A byte named as the protocol names it; "*" is how a key is shown, never
// a name.
bool namedByte(const std::string &word, uint8_t &out) {
  for (unsigned b = 0; b < 256; ++b) {
    const char *name = byteName(static_cast<unsigned char>(b));
    if (name[0] != '*' && word == name) {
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

std::string quoted(const std::string &word) { return "'" + shown(word) + "'"; }

std::vector<std::string> wordsOf(const std::string &line) {
  std::vector<std::string> words;
  size_t at = 0;
  for (;;) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string::npos) return words;
    const size_t end = line.find_first_of(" \t", at);
    words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) return words;
    at = end;
  }
}

// Each step line is checked and then appended to out_.steps; the first failure stops the run, with
// the line and the reason in error_. open_ and keys_ grow and shrink together, keys_ holding one
// entry more for the file's own level, so keys_.back() belongs to the innermost open repeat or,
// when there is none, to the file. Nothing is reset between runs, so one Parser serves one text.
class Parser {
 public:
  Parser(Scenario &out, std::string &error) : out_(out), error_(error) {}

  bool run(const std::string &given) {
    std::string text = given;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);  // a UTF-8 byte-order mark
    if (text.empty()) {
      return fail(1, std::string("empty: the first line must be '") + kVersionLine + "'");
    }
    if (text.find('\n') == std::string::npos && text.find('\r') != std::string::npos) {
      return fail(1, "its lines end in CR alone: a scenario's lines end in LF (or CR LF)");
    }
    // The loop below counts on a last LF: without it, find would give npos and `end + 1` would
    // wrap to 0, reading the text again from its start.
    if (text.back() != '\n') {
      const long lines = 1 + std::count(text.begin(), text.end(), '\n');
      return fail(static_cast<int>(lines), "the last line has no end: the file was cut off");
    }
    int line = 0;
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      std::string raw = text.substr(at, end - at);
      at = end + 1;
      ++line;
      // The limit is on the line, whichever way it ends.
      if (!raw.empty() && raw.back() == '\r') raw.pop_back();
      if (raw.size() > kMaxLineBytes) {
        return fail(line, "longer than " + std::to_string(kMaxLineBytes) + " bytes");
      }
      // Cut after the length test, so a comment counts towards the limit. A # starts a comment
      // even inside a word.
      const size_t hash = raw.find('#');
      if (hash != std::string::npos) raw.erase(hash);
      const std::vector<std::string> w = wordsOf(raw);
      // The first line is not skipped when it is blank or a comment: it has to be the version.
      if (line == 1) {
        if (!version(w)) return false;
        continue;
      }
      if (w.empty()) continue;
      if (!stepLine(line, w)) return false;
    }
    if (!open_.empty()) return fail(out_.steps[open_.back().index].line, "repeat without its end");
    if (out_.steps.empty()) return fail(line, "no steps: the scenario does nothing");
    // Each end has merged its repeat's keys into the level around it, so the single entry left
    // covers the whole file.
    out_.keysPerSession = keys_.back().needed();
    return true;
  }

 private:
  // A repeat whose end has not come yet: where it stands, and the keys and
  // steps played in its body so far.
  struct Open {
    size_t index;
    uint64_t played;
  };

  bool fail(int line, const std::string &why) {
    error_ = std::to_string(line) + ": " + why;
    return false;
  }
  bool no(const std::string &why) {
    why_ = why;
    return false;
  }

  bool version(const std::vector<std::string> &w) {
    const std::string wanted = kVersionLine;
    const std::string word = wanted.substr(0, wanted.find(' '));
    if (w.size() == 2 && w[0] == word && w[0] + " " + w[1] == wanted) return true;
    if (w.size() == 2 && w[0] == word) {
      return fail(1, "version " + quoted(w[1]) + " is not known: this reads " + kVersionLine);
    }
    return fail(1, "not a scenario: the first line must be '" + wanted + "'");
  }

  bool stepLine(int line, const std::vector<std::string> &w) {
    // Counts the steps as written, repeat and end among them; played() limits their number once
    // the repeats are multiplied out.
    if (out_.steps.size() >= kMaxSteps) {
      return fail(line, "more than " + std::to_string(kMaxSteps) + " steps");
    }
    if (hungUpAt_ != 0) {
      return fail(line, "nothing plays after the hangup of line " + std::to_string(hungUpAt_));
    }
    const NamedVerb *verb = nullptr;
    for (const NamedVerb &v : kVerbs) {
      if (w[0] == v.word) verb = &v;
    }
    if (verb == nullptr) return fail(line, "unknown step " + quoted(w[0]) + " (" + listed(kVerbs) + ")");
    Step step;
    step.line = line;
    bool good = true;
    // expect() and send() only fill in the step, which is appended below and counted as one
    // played. repeat() and end() append their own and return, since neither marker counts as a
    // played step.
    switch (verb->verb) {
      case Verb::Expect:
        good = expect(w, step);
        break;
      case Verb::Send:
        good = send(w, step);
        break;
      case Verb::Silent: {
        Silent silent;
        good = (w.size() == 2 && number(w[1], 0, kMaxMs, silent.ms)) ||
               no("silent takes a time in milliseconds, 0 to " + std::to_string(kMaxMs));
        step.what = silent;
        break;
      }
      case Verb::HangUp:
        good = w.size() == 1 || no("hangup takes nothing after it");
        if (good && !open_.empty()) good = no("a hangup ends the scenario: it cannot be repeated");
        hungUpAt_ = line;
        step.what = HangUp{};
        break;
      case Verb::Repeat:
        return repeat(line, w, step);
      case Verb::End:
        return end(line, w, step);
    }
    if (!good) return fail(line, why_);
    out_.steps.push_back(std::move(step));
    return played(line, 1);
  }

  // `count` more steps played where the reader stands.
  bool played(int line, uint64_t count) {
    // The count goes to the innermost open repeat, whose end multiplies it. Capping it at one
    // above the limit keeps the sum from overflowing and still shows that the limit was passed.
    uint64_t &here = open_.empty() ? playedTop_ : open_.back().played;
    here = std::min<uint64_t>(here + count, kMaxPlayedSteps + 1);
    if (here > kMaxPlayedSteps) {
      return fail(line, "it plays more than " + std::to_string(kMaxPlayedSteps) +
                            " steps in all, repeats counted");
    }
    return true;
  }

  bool repeat(int line, const std::vector<std::string> &w, Step &step) {
    Repeat repeat;
    if (w.size() != 2 || !number(w[1], 1, kMaxRepeat, repeat.count)) {
      return fail(line, "repeat takes a count, 1 to " + std::to_string(kMaxRepeat));
    }
    if (open_.size() >= kMaxDepth) {
      return fail(line, "repeats nest more than " + std::to_string(kMaxDepth) + " deep");
    }
    step.what = repeat;
    open_.push_back({out_.steps.size(), 0});
    keys_.emplace_back();
    out_.steps.push_back(std::move(step));
    return true;
  }

  bool end(int line, const std::vector<std::string> &w, Step &step) {
    if (w.size() != 1) return fail(line, "end takes nothing after it");
    if (open_.empty()) return fail(line, "end without a repeat");
    const Open open = open_.back();
    const int repeatLine = out_.steps[open.index].line;
    // True when nothing was appended since the repeat. Refusing this means that each body holds a
    // step to play, so Cursor::next() cannot go round without returning one.
    if (open.index + 1 == out_.steps.size()) return fail(repeatLine, "a repeat of nothing");
    Repeat &repeat = std::get<Repeat>(out_.steps[open.index].what);
    // The index the end step is about to take: a repeat at 2 with its body at 3 and 4 gets end 5,
    // and the end step points back to 2.
    repeat.end = out_.steps.size();
    // Copied now, because the append below can move the steps and leave `repeat` dangling.
    const uint64_t count = static_cast<uint64_t>(repeat.count);
    step.what = End{open.index};
    out_.steps.push_back(std::move(step));
    open_.pop_back();
    const Keys body = keys_.back().repeated(count);
    keys_.pop_back();
    keys_.back().then(body);
    // A body of 3 played steps with a count of 5 adds 15 to the level around it. The division
    // catches a product over the limit without computing it; one above the limit then fails in
    // played(), at the repeat's line.
    return played(repeatLine,
                  open.played > kMaxPlayedSteps / count ? kMaxPlayedSteps + 1 : open.played * count);
  }

  bool expect(const std::vector<std::string> &w, Step &step) {
    Expect expect;
    size_t end = w.size();
    // The time is taken off before the command is looked at, so `expect within 5` is left with one
    // word and refused as a wait without a command.
    if (end >= 3 && w[end - 2] == "within") {
      if (!number(w[end - 1], 0, kMaxMs, expect.withinMs)) {
        return no("within takes a time in milliseconds, 0 to " + std::to_string(kMaxMs));
      }
      end -= 2;
    }
    if (end == 1) return no("a wait without a command (" + listed(kCommandWords) + " or bytes)");
    const NamedCommand *named = nullptr;
    for (const NamedCommand &c : kCommandWords) {
      if (w[1] == c.word) named = &c;
    }
    if (named != nullptr) {
      if (end != 2) return no("expect " + w[1] + " takes nothing more but 'within MS'");
      const protocol::CommandBytes &c = protocol::kCommands[static_cast<int>(named->command)];
      expect.bytes.assign(c.bytes, c.bytes + c.length);
    } else {
      for (size_t i = 1; i < end; ++i) {
        uint8_t byte = 0;
        if (!hexByte(w[i], byte)) return no(quoted(w[i]) + " is no command and no byte (0x00 to 0xFF)");
        expect.bytes.push_back(byte);
      }
    }
    // Looked up from the bytes even when a word was given, so that a command spelled in hex is
    // recognised too and starts a session like the named one.
    expect.command = protocol::commandOf(expect.bytes.data(), expect.bytes.size());
    if (expect.startsSession()) keys_.back().then({true, 0, 0, 0});
    step.what = std::move(expect);
    return true;
  }

  bool send(const std::vector<std::string> &w, Step &step) {
    Send send;
    size_t i = 1;
    if (w.size() > 2 && w[1] == "after") {
      if (!number(w[2], 0, kMaxMs, send.afterMs)) {
        return no("after takes a time in milliseconds, 0 to " + std::to_string(kMaxMs));
      }
      i = 3;
    }
    if (i == w.size()) return no("send without anything to send");
    uint64_t keys = 0;
    for (; i < w.size(); ++i) {
      const std::string &word = w[i];
      Item item;
      if (word == "key") {
        item.key = true;
      } else if (word.compare(0, 4, "key*") == 0) {
        long count = 0;
        if (!number(word.substr(4), 1, kMaxKeysAtOnce, count)) {
          return no("key*N takes a count, 1 to " + std::to_string(kMaxKeysAtOnce));
        }
        item.key = true;
        item.count = static_cast<uint16_t>(count);
      } else if (!namedByte(word, item.byte) && !hexByte(word, item.byte)) {
        return no(quoted(word) + " is no byte: " + byteWords() + ", key, key*N or 0xHH");
      }
      if (item.key) keys += item.count;
      send.items.push_back(item);
    }
    // Other bytes take none of the player's keys: `key*3 0x03 key*2` adds 5 to the session open
    // here.
    keys_.back().then({false, keys, 0, 0});
    step.what = std::move(send);
    return true;
  }

  Scenario &out_;
  std::string &error_;
  std::string why_;
  std::vector<Open> open_;
  std::vector<Keys> keys_ = {Keys{}};  // one for the file, one per open repeat
  uint64_t playedTop_ = 0;
  int hungUpAt_ = 0;
};

Status cannotRead(const std::string &path, const char *why) {
  return Status::refused("cannot read " + path + ": " + why);
}

}  // namespace

std::string Expect::awaited() const {
  return command != nullptr ? std::string("the ") + command->name
                            : hexText(bytes.data(), bytes.size());
}

bool Expect::startsSession() const {
  return command != nullptr && command->command != protocol::Command::Close;
}

// Keeps a stack of loops and returns only steps to play, passing over the markers. With a count of
// 3, the end drops it to 2 and then 1, jumping back to just after the repeat each time, and at 0
// goes on. It relies on the parser's pairing: an end without its repeat would find loops_ empty.
const Step *Cursor::next() {
  while (at_ < steps_.size()) {
    const Step &step = steps_[at_];
    if (const Repeat *repeat = std::get_if<Repeat>(&step.what)) {
      loops_.push_back({at_, repeat->count});
      ++at_;
    } else if (std::holds_alternative<End>(step.what)) {
      Loop &loop = loops_.back();
      if (--loop.left > 0) {
        at_ = loop.begin + 1;
      } else {
        loops_.pop_back();
        ++at_;
      }
    } else {
      ++at_;
      return &step;
    }
  }
  return nullptr;
}

std::string commandWords() { return listed(kCommandWords); }

const char *commandWord(protocol::Command command) {
  for (const NamedCommand &c : kCommandWords) {
    if (c.command == command) return c.word;
  }
  return nullptr;
}

std::string byteWords() {
  std::string text;
  for (unsigned b = 0; b < 256; ++b) {
    const char *name = byteName(static_cast<unsigned char>(b));
    if (name[0] != '*') text += std::string(text.empty() ? "" : ", ") + name;
  }
  return text;
}

// A printable byte without a name becomes the word key, so that its value is not written; other
// unnamed bytes come out in hex, which the parser reads back.
std::string itemName(uint8_t byte) {
  const char *name = byteName(byte);
  if (name[0] != '*') return name;
  return byte >= 0x20 && byte < 0x7F ? "key" : hexText(&byte, 1);
}

// `most` counts the bytes taken, not the characters made, so the text can be longer. A space is
// shown by name or hex in angle brackets, which keeps it visible in a message.
std::string shown(const std::string &bytes, size_t most) {
  std::string text;
  const size_t length = std::min(bytes.size(), most);
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c > 0x20 && c < 0x7F) {
      text += static_cast<char>(c);
      continue;
    }
    const char *name = byteName(c);
    text += "<" + (name[0] != '*' ? std::string(name) : hexText(&c, 1)) + ">";
  }
  if (bytes.size() > most) text += "...";
  return text;
}

// Clears out first and again on failure, so that a refused text leaves an empty scenario and not
// the steps read before the error.
Status parse(const std::string &text, Scenario &out) {
  out = Scenario{};
  std::string error;
  Parser parser(out, error);
  if (parser.run(text)) return Status();
  out = Scenario{};
  return Status::refused(error);
}

// Waits before each read so that `stop` can interrupt it. `stopped` is set to true for that case
// alone, as the Status gives it like any other refusal. Until parse() runs, out keeps what it
// held.
Status load(const std::string &path, Scenario &out, Waitable stop, bool *stopped) {
  if (stopped != nullptr) *stopped = false;
  const int fd = openToRead(path);
  if (fd < 0) return cannotRead(path, strerror(errno));
  struct stat about;
  if (fstat(fd, &about) != 0 || (about.st_mode & S_IFMT) == S_IFDIR) {
    const bool folder = (about.st_mode & S_IFMT) == S_IFDIR;
    close(fd);
    return cannotRead(path, folder ? "it is a directory" : strerror(errno));
  }
  std::string text;
  char chunk[65536];
  for (;;) {
    const Wait wait = waitToRead(fd, stop);
    if (wait == Wait::Again) continue;
    if (wait == Wait::Failed) break;
    if (wait == Wait::Stopped) {
      close(fd);
      if (stopped != nullptr) *stopped = true;
      return cannotRead(path, "stopped");
    }
    const auto n = read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      const int why = errno;
      close(fd);
      return cannotRead(path, strerror(why));
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
    // Tested after each chunk, so the text passes the limit by one chunk at most before it is
    // refused.
    if (text.size() > kMaxFileBytes) {
      close(fd);
      const long line = 1 + std::count(text.begin(), text.begin() + kMaxFileBytes, '\n');
      return Status::refused(path + ":" + std::to_string(line) + ": the file is larger than " +
                             std::to_string(kMaxFileBytes >> 20) +
                             " MiB, more than a scenario ever is");
    }
  }
  close(fd);
  return parse(text, out).within(path + ":");
}

}  // namespace scenario
}  // namespace pinpad
