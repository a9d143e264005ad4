// SPDX-License-Identifier: MIT
// How load() (scenario.h) opens a scenario's file and waits on it, one file
// per platform: scenario_file_posix.cpp waits on a pipe or a device beside
// the stop; scenario_file_windows.cpp reads a file through.
#ifndef PINPAD_SCENARIO_SCENARIO_FILE_H
#define PINPAD_SCENARIO_SCENARIO_FILE_H

#include <string>

#include "wait.h"

namespace pinpad {
namespace scenario {

// A descriptor read with read(2), or -1 with errno.
int openToRead(const std::string &path);

enum class Wait {
  Ready,    // bytes may be read (or the end is there)
  Stopped,  // `stop` is ready
  Again,    // a signal broke the wait: wait again
  Failed,   // the wait itself failed: read no further
};
// Waits until `fd` can be read or `stop` (kNothing for none) is ready.
Wait waitToRead(int fd, Waitable stop);

}  // namespace scenario
}  // namespace pinpad

#endif
