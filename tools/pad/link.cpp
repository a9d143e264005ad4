// SPDX-License-Identifier: MIT
#include "link.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "restore_posix.h"

namespace pinpad {
namespace {

// Puts a symbolic link at a fixed path for the terminal device it is given, and takes it away
// again. Making it first looks at what is at the path and refuses anything that may belong to
// someone else, then creates the link under a temporary name and renames it into place. Removal
// compares the link's target with the device again, so both calls need the same device string.
bool startsWith(const std::string &s, const char *prefix) {
  return s.compare(0, strlen(prefix), prefix) == 0;
}

std::string linkTarget(const std::string &path) {
  char target[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  // readlink adds no terminating NUL, so the length it returns sizes the string. A failure gives
  // an empty string, which makeLink refuses as a link to something else.
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

}  // namespace

Status makeLink(const std::string &path, const std::string &device) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      return Status::failed(path + " exists and is not a link: not replacing it");
    }
    const std::string target = linkTarget(path);
    if (!startsWith(target, "/dev/pts/")) {
      return Status::failed(path + " is a link to something else: not replacing it");
    }
    // An old link to /dev/pts/5 is replaced when /dev/pts/5 is also the new device, although it
    // exists; one to /dev/pts/3 only when that is gone.
    if (target != device && access(target.c_str(), F_OK) == 0) {
      return Status::failed(path + " is a link to " + target +
                            ", which is in use: not replacing it");
    }
  } else if (errno != ENOENT) {
    return Status::failed("cannot use " + path + ": " + strerror(errno));
  }
  // Made beside it and renamed over it, so that the link is never missing
  // or half made.
  const std::string temporary = path + ".pinpad-link." + std::to_string(getpid());
  if (symlink(device.c_str(), temporary.c_str()) != 0) {
    return Status::failed("cannot make the link " + path + ": " + strerror(errno));
  }
  restore::linkMade(temporary.c_str());
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    // The message is built before unlink, which may change errno.
    const Status failed = Status::failed("cannot make the link " + path + ": " + strerror(errno));
    unlink(temporary.c_str());
    restore::linkRemoved();
    return failed;
  }
  restore::linkMade(path.c_str());
  return Status();
}

void removeLink(const std::string &path, const std::string &device) {
  restore::linkRemoved();
  // Someone may have put their own link there since.
  if (linkTarget(path) == device) unlink(path.c_str());
}

}  // namespace pinpad
