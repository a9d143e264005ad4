// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <io.h>

#include "scenario_file.h"

namespace pinpad {
namespace scenario {

int openToRead(const std::string &path) { return _open(path.c_str(), _O_RDONLY | _O_BINARY); }

// A file on Windows is read through without waiting.
Wait waitToRead(int, Waitable) { return Wait::Ready; }

}  // namespace scenario
}  // namespace pinpad
