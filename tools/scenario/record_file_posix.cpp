// SPDX-License-Identifier: MIT
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "record_file.h"

namespace pinpad {

bool RecordFile::isOpen() const { return fd_ >= 0; }

Status RecordFile::claim(const std::string &path) {
  path_ = path;
  // Not blocking: a FIFO without a reader is refused, not waited on.
  const int flags = O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags);
  created_ = fd < 0 && errno == ENOENT;
  if (created_) fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
  if (fd < 0) {
    if (errno == ELOOP) return cannot("it is a symbolic link, which is not followed");
    if (errno == ENXIO) return cannot("it is no regular file");
    if (errno == EISDIR) return cannot("it is a directory");
    return cannot(strerror(errno));
  }
  struct stat about;
  if (fstat(fd, &about) != 0) {
    const int why = errno;
    ::close(fd);
    return cannot(strerror(why));
  }
  if (!S_ISREG(about.st_mode)) {
    ::close(fd);
    return cannot(S_ISDIR(about.st_mode) ? "it is a directory" : "it is no regular file");
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int why = errno;
    ::close(fd);
    return cannot(why == EWOULDBLOCK ? "another recording is writing it" : strerror(why));
  }
  // A regular file: writes may block as on any file.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  fd_ = fd;
  return Status();
}

Status RecordFile::begin() {
  begun_ = true;
  if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) {
    return cannot(strerror(errno));
  }
  return Status();
}

Status RecordFile::write(const std::string &text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return cannot(strerror(n < 0 ? errno : EIO));
    done += static_cast<size_t>(n);
  }
  return Status();
}

Status RecordFile::close() {
  if (fd_ < 0) return Status();
  // A file made for a recording that never began is taken away again, if
  // it is still the one made.
  struct stat made, there;
  if (created_ && !begun_ && fstat(fd_, &made) == 0 && lstat(path_.c_str(), &there) == 0 &&
      made.st_dev == there.st_dev && made.st_ino == there.st_ino) {
    unlink(path_.c_str());
  }
  const int result = ::close(fd_);
  fd_ = -1;
  return result == 0 ? Status() : cannot(strerror(errno));
}

}  // namespace pinpad
