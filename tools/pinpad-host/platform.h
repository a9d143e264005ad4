// SPDX-License-Identifier: MIT
// What the reference host needs of its platform besides its serial line
// (serial_line.h): loading the module, the console and signals, and the
// simulated pad where there is one. One file per platform implements it
// (platform_posix.cpp, platform_windows.cpp); host.cpp, the rest of the
// host, is the same for all.
#ifndef PINPAD_HOST_PLATFORM_H
#define PINPAD_HOST_PLATFORM_H

#include <memory>
#include <string>

#include "dravoskpin.h"
#include "key_text.h"
#include "status.h"

namespace pinpad {
class StatusLine;

namespace host {

// The program's whole run, given its arguments as UTF-8 (platform files
// hold main and call it).
int hostMain(int argc, char **argv);

// A message of the program's on standard error, UTF-8 whatever the console.
void complain(const std::string &text);

bool standardInputIsTerminal();
bool standardErrorIsTerminal();

// What the help says of this build: where the module is looked for by
// default, and what a serial line is called.
extern const char *const kDefaultModuleText;
extern const char *const kPortExample;

// The module beside the program (or installed beside it), and loading one:
// a path without a folder is taken in the current folder. The failure
// names the path and the reason.
std::string defaultModule();
Status loadModule(const std::string &path, AddDeviceFn &addDevice);

// The simulated pad, for as long as the object lives.
class Simulation {
 public:
  virtual ~Simulation() = default;
  virtual const std::string &device() const = 0;
};
// Whether this platform has one; if not, why not, for a usage error.
extern const bool kSimulation;
extern const char *const kNoSimulation;
// The pad sends `keys`, or the keys the person types when `typed`.
Status simulate(SecretText keys, bool typed, bool keyMode, StatusLine &status,
                std::unique_ptr<Simulation> &simulation);

}  // namespace host
}  // namespace pinpad

#endif
