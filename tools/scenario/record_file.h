// SPDX-License-Identifier: MIT
// The file a recording goes to, as a tool takes a file named on its command
// line: never through a symbolic link, only a regular file (made when it is
// missing), held for exclusive use so that a second recorder is refused,
// and emptied only once the work it records has started. One file per
// platform takes, empties, writes and lets it go: record_file_posix.cpp,
// record_file_windows.cpp; record_file.cpp holds what they share.
// Each failure is Failed, "cannot write PATH: " and the reason.
#ifndef PINPAD_TOOLS_RECORD_FILE_H
#define PINPAD_TOOLS_RECORD_FILE_H

#include <string>

#include "status.h"

namespace pinpad {

class RecordFile {
 public:
  RecordFile() = default;
  ~RecordFile();
  RecordFile(const RecordFile &) = delete;
  RecordFile &operator=(const RecordFile &) = delete;

  // Takes the file, leaving what it holds as it is.
  Status claim(const std::string &path);
  // Empties it, to be written from its start.
  Status begin();
  // All of `text`.
  Status write(const std::string &text);
  // Lets it go (a file it made for a recording that never began is
  // removed); failed when what was written may not all be there.
  Status close();
  bool isOpen() const;
  const std::string &path() const { return path_; }

 private:
  // "cannot write PATH: why"
  Status cannot(const std::string &why) const;

  std::string path_;
  bool created_ = false, begun_ = false;
#if defined(_WIN32)
  void *handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

}  // namespace pinpad

#endif
