// SPDX-License-Identifier: MIT
// What the record file is on every platform, around the calls of
// record_file_posix.cpp and record_file_windows.cpp.
#include "record_file.h"

namespace pinpad {

RecordFile::~RecordFile() { static_cast<void>(close()); }

Status RecordFile::cannot(const std::string &why) const {
  return Status::failed("cannot write " + path_ + ": " + why);
}

}  // namespace pinpad
