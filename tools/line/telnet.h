// SPDX-License-Identifier: MIT
// The telnet layer of an RFC 2217 line, without a socket: what comes from
// the server is split into data and commands, and the answers the commands
// call for are queued to go back. Options are agreed as RFC 1143 has it, so
// that neither side answers the other's answer; each option has a small
// budget of answers besides, so that no server, however it behaves, gets an
// endless stream of them. Everything here is bounded by what is fed in.
#ifndef PINPAD_LINE_TELNET_H
#define PINPAD_LINE_TELNET_H

#include <stddef.h>

#include <functional>
#include <string>

namespace pinpad {
namespace telnet {

// The commands, each after IAC: SE ends a subnegotiation SB began; WILL,
// WONT, DO and DONT name an option; IAC itself, doubled, is a 0xFF of data.
constexpr unsigned char kSe = 240, kNop = 241, kSb = 250, kWill = 251, kWont = 252, kDo = 253,
                        kDont = 254, kIac = 255;

// The options this side speaks of.
constexpr unsigned char kBinary = 0, kEcho = 1, kSuppressGoAhead = 3, kComPortOption = 44;

// "BINARY", "SUPPRESS-GO-AHEAD", ..., or "option 37".
std::string optionName(unsigned char option);

// Data as it goes out: each 0xFF doubled. Appends to `into`.
void escape(const unsigned char *data, size_t length, std::string &into);
// Of `length` data bytes escaped, `sent` went out: how many data bytes are
// gone. `cut` is set when the last of them was a 0xFF sent without its
// double: it counts as gone, and the double's second half (one 0xFF) must
// follow before anything else, or the byte is lost; sent again, it would
// reach the other side twice.
size_t escapedSent(const unsigned char *data, size_t length, size_t sent, bool &cut);
// A subnegotiation: IAC SB option body IAC SE, the body escaped.
std::string subnegotiation(unsigned char option, const std::string &body);

class Codec {
 public:
  // Whether an option is on, off, or still asked for.
  enum State : unsigned char { kOff, kAsked, kOn };
  // The longest subnegotiation body kept; the rest of a longer one is
  // read and dropped, and the body marked cut.
  static constexpr size_t kMostBody = 64;
  // Answers given for one option on one side; once spent, the server's
  // further requests for it are read and not answered.
  static constexpr int kAnswers = 4;

  // Called with each subnegotiation the server sent: option, body.
  using OnSub = std::function<void(unsigned char option, const std::string &body, bool cut)>;
  explicit Codec(OnSub onSub = nullptr) : onSub_(std::move(onSub)) {}

  // Asks to turn on `option` on this side (WILL) or the server's (DO); the
  // request is queued in answers().
  void askOurs(unsigned char option) { ask(options_[option].ours, kWill, option); }
  void askTheirs(unsigned char option) { ask(options_[option].theirs, kDo, option); }

  // Takes `length` bytes from the server; the data among them is written
  // to `data` (never more bytes than came in, so `data` may be `raw`).
  // Returns how many data bytes there were.
  size_t take(const unsigned char *raw, size_t length, unsigned char *data);

  State ours(unsigned char option) const { return options_[option].ours.state; }
  State theirs(unsigned char option) const { return options_[option].theirs.state; }
  // The server refused what this side asked for.
  bool refusedOurs(unsigned char option) const { return options_[option].ours.refused; }
  bool refusedTheirs(unsigned char option) const { return options_[option].theirs.refused; }
  // Options the server asked for and was refused, by name, in the order it
  // asked ("ECHO, option 37").
  const std::string &declined() const { return declined_; }

  // The bytes to send the server: requests and answers, in order. Taken
  // by whoever sends them.
  std::string &answers() { return answers_; }

 private:
  enum Phase : unsigned char { kData, kCommand, kVerb, kSubOption, kSubBody, kSubIac };
  // One side of an option, as RFC 1143 keeps it: its state, whether this
  // side wants it on, whether the server refused it once asked, and the
  // answers given for it.
  struct Side {
    State state = kOff;
    bool wanted = false;
    bool refused = false;
    int spent = 0;
  };
  // An option: this side's (WILL/WONT from here, DO/DONT from the server)
  // and the server's; and whether the server's asking for it was declined
  // already, so that declined() names it once.
  struct Option {
    Side ours, theirs;
    bool declined = false;
  };
  // Wants `side` on, and sends IAC verb option unless it is asked or on.
  void ask(Side &side, unsigned char verb, unsigned char option);
  void verb(unsigned char verb, unsigned char option);
  // Queues IAC verb option while the side's budget allows.
  void answer(unsigned char verb, unsigned char option, Side &side);
  void declined(unsigned char option);
  void endSub();

  OnSub onSub_;
  Phase phase_ = kData;
  unsigned char verb_ = 0;
  unsigned char subOption_ = 0;
  std::string body_;
  bool cut_ = false;
  Option options_[256];
  std::string declined_;
  std::string answers_;
};

}  // namespace telnet
}  // namespace pinpad

#endif
