// SPDX-License-Identifier: MIT
// How every call in the tools that can fail says so: it returns a Status
// (a value it makes goes out through a reference), as libserialport's
// calls return an sp_return beside their message. A Status is ok, or a
// failure of one kind with its message:
//   Failed   the system, a file or a peer failed: exit status 1
//   HungUp   the other end of a line went away: a line's reads and
//            writes say so, and a tool decides what it means
//   Refused  what the tool was given is not usable (a value, a file with a
//            mistake): exit status 2
// The message is whole: the thing it names, the reason and, where there is
// one, what to do, as it goes after the program's name on standard error.
// A call that adds its own context puts it before: "scenario.txt: " + why.
// A message never holds a key: it names bytes by byteName() (key_text.h).
// What cannot fail (a read that found nothing yet) is no failure: a count
// of 0 beside an ok Status.
#ifndef PINPAD_SYSTEM_STATUS_H
#define PINPAD_SYSTEM_STATUS_H

#include <string>
#include <utility>

namespace pinpad {

class [[nodiscard]] Status {
 public:
  enum class Code { Ok, Failed, HungUp, Refused };

  Status() = default;
  static Status failed(std::string why) { return Status(Code::Failed, std::move(why)); }
  static Status hungUp(std::string why) { return Status(Code::HungUp, std::move(why)); }
  static Status refused(std::string why) { return Status(Code::Refused, std::move(why)); }

  bool ok() const { return code_ == Code::Ok; }
  explicit operator bool() const { return ok(); }
  Code code() const { return code_; }
  bool isHangUp() const { return code_ == Code::HungUp; }
  const std::string &why() const { return why_; }
  // The same failure with `context` before its message.
  Status within(const std::string &context) const {
    return ok() ? *this : Status(code_, context + why_);
  }

 private:
  Status(Code code, std::string why) : code_(code), why_(std::move(why)) {}

  Code code_ = Code::Ok;
  std::string why_;
};

}  // namespace pinpad

#endif
