// SPDX-License-Identifier: MIT
#include <windows.h>

#include "record_file.h"
#include "windows_text.h"

namespace pinpad {

// Holds the recording's file through one Win32 handle, from claim() to close(). claim() checks the
// opened handle, not the path, and notes whether it made the file. begin() empties the file and
// has to come before write(), which goes on from the file pointer. close() uses what both noted to
// decide whether the file stays.
bool RecordFile::isOpen() const { return handle_ != nullptr; }

Status RecordFile::claim(const std::string &path) {
  path_ = path;
  // Shared for reading only: a second recorder cannot open it to write. A
  // reparse point (a link) is opened as itself, and refused.
  SetLastError(0);
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD why = GetLastError();
    return cannot(why == ERROR_SHARING_VIOLATION ? "another recording is writing it"
                                                 : systemMessage(why));
  }
  // OPEN_ALWAYS tells an existing file from a new one only by the last error, so it is read before
  // another call can change it.
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  BY_HANDLE_FILE_INFORMATION about;
  if (!GetFileInformationByHandle(h, &about) || GetFileType(h) != FILE_TYPE_DISK ||
      (about.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    CloseHandle(h);
    return cannot((about.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
                      ? "it is a link, which is not followed"
                      : "it is no regular file");
  }
  created_ = !existed;
  handle_ = h;
  return Status();
}

Status RecordFile::begin() {
  begun_ = true;
  if (SetFilePointer(handle_, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
      !SetEndOfFile(handle_)) {
    return cannot(systemMessage(GetLastError()));
  }
  return Status();
}

Status RecordFile::write(const std::string &text) {
  // WriteFile may take less than asked, so each turn goes on from the first byte not yet written.
  // A success that took nothing would repeat without end, and counts as a failure.
  for (size_t done = 0; done < text.size();) {
    DWORD n = 0;
    if (!WriteFile(handle_, text.data() + done, static_cast<DWORD>(text.size() - done), &n,
                   nullptr) ||
        n == 0) {
      return cannot(systemMessage(GetLastError()));
    }
    done += n;
  }
  return Status();
}

Status RecordFile::close() {
  if (handle_ == nullptr) return Status();
  // The handle goes first: it does not share deletion, so DeleteFileW would be refused while it is
  // open.
  const BOOL closed = CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
  // A file made for a recording that never began is taken away again.
  if (created_ && !begun_) DeleteFileW(widen(path_).c_str());
  return closed ? Status() : cannot(systemMessage(GetLastError()));
}

}  // namespace pinpad
