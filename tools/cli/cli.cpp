// SPDX-License-Identifier: MIT
#include "cli.h"

#include <errno.h>
#include <string.h>

#include <cstdio>

#include "args.h"
#include "dravoskpin.h"

namespace pinpad {
namespace {

// An error of 0 means that no reason is known, as when the stream failed at an earlier write; EIO
// stands in for it.
Status outputFailed(int error) {
  return Status::failed(std::string("cannot write to standard output: ") +
                        strerror(error != 0 ? error : EIO));
}

void toStandardError(const std::string &text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

// program_ keeps the pointer and not a copy, so the name must outlive the Cli.
Cli::Cli(const char *program, std::string help, void (*say)(const std::string &))
    : program_(program), help_(std::move(help)), say_(say != nullptr ? say : toStandardError) {}

void Cli::sayLine(const std::string &why) const { say_(std::string(program_) + ": " + why + "\n"); }

int Cli::usageError(const std::string &why) const {
  say_(std::string(program_) + ": " + why + "\n" + usageReminder(program_, help_.c_str()));
  return kUsageError;
}

// Refused returns from inside the switch; Failed and HungUp break out of it to share the flush and
// kFailed below.
int Cli::end(const Status &status) const {
  switch (status.code()) {
    case Status::Code::Ok:
      return kDone;
    case Status::Code::Refused:
      sayLine(status.why());
      return kUsageError;
    case Status::Code::Failed:
    case Status::Code::HungUp:
      break;
  }
  std::fflush(stdout);
  sayLine(status.why());
  return kFailed;
}

int Cli::help() const {
  // A help longer than the stream's buffer is flushed on the way, and the
  // reason of a write that fails then is gone by the flush at the end.
  errno = 0;
  if (std::fputs(help_.c_str(), stdout) < 0) return end(outputFailed(errno));
  return end(written());
}

// The result of printf is not looked at: a failed write sets the stream's error flag, which
// written() checks.
int Cli::version() const {
  std::printf("%s %d.%d.%d\n", program_, DRAVOSKPIN_VERSION_MAJOR, DRAVOSKPIN_VERSION_MINOR,
              DRAVOSKPIN_VERSION_PATCH);
  return end(written());
}

// status is set only when this returns true, and may then be kFailed if the answer could not be
// written.
bool Cli::answered(const std::string &option, int &status) const {
  if (option == "--help" || option == "-h") {
    status = help();
  } else if (option == "--version") {
    status = version();
  } else {
    return false;
  }
  return true;
}

Status Cli::written() const {
  errno = 0;
  // The error flag stays set after a failed write, so a flush that succeeds with nothing left to
  // write does not hide an earlier loss.
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return Status();
  return outputFailed(errno);
}

}  // namespace pinpad
