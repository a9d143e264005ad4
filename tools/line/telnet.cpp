// SPDX-License-Identifier: MIT
#include "telnet.h"

namespace pinpad {
namespace telnet {

std::string optionName(unsigned char option) {
  switch (option) {
    case kBinary:
      return "BINARY";
    case kEcho:
      return "ECHO";
    case kSuppressGoAhead:
      return "SUPPRESS-GO-AHEAD";
    case kComPortOption:
      return "COM-PORT-OPTION";
    default:
      return "option " + std::to_string(option);
  }
}

void escape(const unsigned char *data, size_t length, std::string &into) {
  for (size_t i = 0; i < length; ++i) {
    into.push_back(static_cast<char>(data[i]));
    if (data[i] == kIac) into.push_back(static_cast<char>(kIac));
  }
}

// Walks the data, counting a 0xFF as two bytes on the wire and the rest as one. For 41 FF 42,
// which goes out as 41 FF FF 42, `sent` 2 gives 2 with `cut` set, and `sent` 3 gives 2 with it
// clear. `sent` must not exceed the escaped length, or the result would be length + 1.
size_t escapedSent(const unsigned char *data, size_t length, size_t sent, bool &cut) {
  size_t taken = 0, at = 0;
  while (taken < length) {
    const size_t width = data[taken] == kIac ? 2 : 1;
    if (at + width > sent) break;
    at += width;
    ++taken;
  }
  cut = at < sent;
  return cut ? taken + 1 : taken;
}

std::string subnegotiation(unsigned char option, const std::string &body) {
  std::string out = {static_cast<char>(kIac), static_cast<char>(kSb), static_cast<char>(option)};
  escape(reinterpret_cast<const unsigned char *>(body.data()), body.size(), out);
  out.push_back(static_cast<char>(kIac));
  out.push_back(static_cast<char>(kSe));
  return out;
}

void Codec::ask(Side &side, unsigned char verb, unsigned char option) {
  // Kept even when nothing is sent, since verb() accepts a later offer by it.
  side.wanted = true;
  if (side.state != kOff) return;
  side.state = kAsked;
  answers_ += {static_cast<char>(kIac), static_cast<char>(verb), static_cast<char>(option)};
}

void Codec::answer(unsigned char verb, unsigned char option, Side &side) {
  if (side.spent >= kAnswers) return;
  ++side.spent;
  answers_ += {static_cast<char>(kIac), static_cast<char>(verb), static_cast<char>(option)};
}

void Codec::declined(unsigned char option) {
  // One flag serves both sides of an option, so declined_ holds at most 256 names.
  if (options_[option].declined) return;
  options_[option].declined = true;
  if (!declined_.empty()) declined_ += ", ";
  declined_ += optionName(option);
}

// RFC 1143's rules, for a side that never turns an option off by itself.
void Codec::verb(unsigned char verb, unsigned char option) {
  // WILL and WONT speak of the server's side and are answered with DO or DONT; DO and DONT speak
  // of this side.
  const bool theirSide = verb == kWill || verb == kWont;
  const bool on = verb == kWill || verb == kDo;
  Side &side = theirSide ? options_[option].theirs : options_[option].ours;
  const unsigned char yes = theirSide ? kDo : kWill;
  const unsigned char no = theirSide ? kDont : kWont;
  if (on) {
    // The reply to ask()'s request: nothing goes back, as an answer here could be answered in
    // turn.
    if (side.state == kAsked) {
      side.state = kOn;
    } else if (side.state == kOff && side.wanted) {
      // Reached when the server refused first and offers later: after DO 0 and WONT 0, a WILL 0
      // queues DO 0.
      side.state = kOn;
      answer(yes, option, side);
    } else if (side.state == kOff) {
      declined(option);
      answer(no, option, side);
    }
  } else {
    if (side.state == kAsked) {
      side.state = kOff;
      side.refused = true;
    } else if (side.state == kOn) {
      side.state = kOff;
      answer(no, option, side);
    }
  }
}

void Codec::endSub() {
  // The callback gets body_ itself, emptied once it returns, so it must copy what it keeps.
  if (onSub_) onSub_(subOption_, body_, cut_);
  body_.clear();
  cut_ = false;
}

// The phase and the body outlive the call, so a command split between two reads resumes at its
// next byte. `out` never passes `i`, which lets `data` be `raw`: 41 FF FF 42 becomes 41 FF 42, and
// 3 is returned.
size_t Codec::take(const unsigned char *raw, size_t length, unsigned char *data) {
  size_t out = 0;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = raw[i];
    switch (phase_) {
      case kData:
        if (c == kIac) {
          phase_ = kCommand;
        } else {
          data[out++] = c;
        }
        break;
      case kCommand:
        if (c == kIac) {
          data[out++] = c;
          phase_ = kData;
        } else if (c >= kWill) {
          verb_ = c;
          phase_ = kVerb;
        } else if (c == kSb) {
          phase_ = kSubOption;
        } else {
          phase_ = kData;  // NOP, GA, DM, BRK and the rest: nothing to do
        }
        break;
      case kVerb:
        verb(verb_, c);
        phase_ = kData;
        break;
      case kSubOption:
        subOption_ = c;
        body_.clear();
        cut_ = false;
        phase_ = kSubBody;
        break;
      case kSubBody:
        if (c == kIac) {
          phase_ = kSubIac;
        } else if (body_.size() < kMostBody) {
          body_.push_back(static_cast<char>(c));
        } else {
          cut_ = true;
        }
        break;
      case kSubIac:
        if (c == kIac) {
          // The limit counts the body unescaped: a doubled 0xFF takes one place.
          if (body_.size() < kMostBody) {
            body_.push_back(static_cast<char>(c));
          } else {
            cut_ = true;
          }
          phase_ = kSubBody;
        } else if (c == kSe) {
          endSub();
          phase_ = kData;
        } else {
          // A subnegotiation left open: it is dropped, and the byte is a
          // command of its own.
          body_.clear();
          cut_ = false;
          phase_ = kCommand;
          // The loop's ++i brings the same byte back under kCommand, even from i = 0, where the
          // unsigned index wraps round and returns. IAC SB 44 1 IAC WILL 1 thus reaches verb() as
          // WILL 1, without a call to onSub_.
          --i;
        }
        break;
    }
  }
  return out;
}

}  // namespace telnet
}  // namespace pinpad
