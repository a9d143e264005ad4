// SPDX-License-Identifier: MIT
// The file a recording goes to, as a tool takes a file named on its command
// line: never through a symbolic link, only a regular file (made when it is
// missing), held for exclusive use so that a second recorder is refused,
// and emptied only once the work it records has started. One file per
// platform implements it: record_file_posix.cpp, record_file_windows.cpp.
#ifndef PINPAD_TOOLS_RECORD_FILE_H
#define PINPAD_TOOLS_RECORD_FILE_H

#include <string>

namespace pinpad {

class RecordFile {
 public:
  RecordFile() = default;
  ~RecordFile();
  RecordFile(const RecordFile &) = delete;
  RecordFile &operator=(const RecordFile &) = delete;

  // Takes the file, leaving what it holds as it is; false with `error`
  // naming it and saying why.
  bool claim(const std::string &path, std::string &error);
  // Empties it, to be written from its start.
  bool begin(std::string &error);
  // All of `text`, or false with `error`.
  bool write(const std::string &text, std::string &error);
  // Lets it go (a file it made for a recording that never began is
  // removed); false when what was written may not all be there.
  bool close(std::string &error);
  bool isOpen() const;
  const std::string &path() const { return path_; }

 private:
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
