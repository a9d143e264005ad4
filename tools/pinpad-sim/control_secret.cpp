// SPDX-License-Identifier: MIT
#include "control_secret.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "control_api.h"

namespace pinpad {
namespace control {
namespace {

// Fills `bytes` from the system's generator, whatever the number of calls
// it takes.
bool randomBytes(unsigned char *bytes, size_t length) {
  size_t got = 0;
  while (got < length) {
    const ssize_t n = getrandom(bytes + got, length - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == ENOSYS) {
      break;
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  if (got == length) return true;
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  while (got < length) {
    const ssize_t n = read(fd, bytes + got, length - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fd);
  return got == length;
}

}  // namespace

Status drawSecret(SecretText &into) {
  unsigned char bytes[kSecretBytes];
  into.clear();
  if (!randomBytes(bytes, sizeof bytes)) {
    const int error = errno;
    wipeBytes(bytes, sizeof bytes);
    return Status::failed(std::string("cannot draw the control port's secret from the system's "
                                      "random generator: ") +
                          strerror(error));
  }
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    into.append(kHex[b >> 4]);
    into.append(kHex[b & 0xf]);
  }
  wipeBytes(bytes, sizeof bytes);
  return Status();
}

Status readSecretFile(const std::string &path, SecretText &into) {
  into.clear();
  const std::string named = "--control-secret-file " + path;
  // Not blocking on a FIFO or a device: only a regular file is taken, and
  // that is known once it is open.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) {
      return Status::refused(named +
                             ": is a symbolic link, which is not followed; give the file "
                             "itself");
    }
    return Status::refused(named + ": " + strerror(errno));
  }
  struct stat st = {};
  if (fstat(fd, &st) != 0) {
    const Status failed = Status::refused(named + ": " + strerror(errno));
    close(fd);
    return failed;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return Status::refused(named + ": is not a regular file");
  }
  if ((st.st_mode & 077) != 0) {
    close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Status::refused(named + ": others than its owner may read it (mode " + mode +
                           "); chmod 600 " + path);
  }
  // One more than the longest line with its LF, to tell a longer one.
  char bytes[kMaxSecret + 2];
  size_t got = 0;
  for (;;) {
    const ssize_t n = read(fd, bytes + got, sizeof bytes - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      if (got == sizeof bytes) break;
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const Status failed = Status::refused(named + ": " + strerror(errno));
      close(fd);
      wipeBytes(bytes, sizeof bytes);
      return failed;
    }
  }
  close(fd);
  size_t length = got;
  if (length > 0 && bytes[length - 1] == '\n') --length;
  // A file that filled the buffer is longer than any line taken: nothing
  // of it is kept, and the check refuses the empty secret.
  if (got < sizeof bytes) into.assign(bytes, length);
  wipeBytes(bytes, sizeof bytes);
  const Status checked = checkSecret(into);
  if (!checked) {
    into.clear();
    return Status::refused(named + ": " + checkSecret(into).why());
  }
  return Status();
}

}  // namespace control
}  // namespace pinpad
