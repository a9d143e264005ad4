// SPDX-License-Identifier: MIT
// The reference host on POSIX: the module loaded with dlopen, signals, the
// terminal, and the simulated pad on a pseudo-terminal (its line is
// serial_line_posix.cpp).
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <utility>

#include "keyboard.h"
#include "pad.h"
#include "platform.h"
#include "program.h"
#include "restore.h"

namespace pinpad {
namespace host {
namespace {

// The pad served on its own thread while the module drives it.
class PadSimulation : public Simulation {
 public:
  PadSimulation(PadSettings settings, bool typed)
      : pad_(withKeyboard(std::move(settings), typed ? &keyboard_ : nullptr)) {}
  ~PadSimulation() override {
    if (thread_.joinable()) {
      ssize_t ignored = write(stop_[1], "", 1);
      (void)ignored;
      thread_.join();
    }
    for (int fd : stop_) {
      if (fd >= 0) close(fd);
    }
    keyboard_.stop();
  }
  Status start(bool typed) {
    const Status opened = pad_.open();
    if (!opened) return opened;
    if (pipe(stop_) != 0) {
      const Status failed =
          Status::failed(std::string("cannot start the simulated pad: ") + strerror(errno));
      stop_[0] = stop_[1] = -1;
      return failed;
    }
    if (typed) {
      const Status keyboard = keyboard_.start();
      if (!keyboard) return keyboard;
    }
    thread_ = std::thread([this] {
      Pad::End end;
      const Status served = pad_.serve(stop_[0], end);
      if (!served) error_ = served.why();
    });
    return Status();
  }
  const std::string &device() const override { return pad_.device(); }

 private:
  static PadSettings withKeyboard(PadSettings settings, Keyboard *keyboard) {
    settings.keyboard = keyboard;
    return settings;
  }

  Keyboard keyboard_;  // before the pad, which uses it
  Pad pad_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::string error_;
};

}  // namespace

const bool kSimulation = true;
const char *const kNoSimulation = "";
const char *const kDefaultModuleText =
    "dravoskpin.so beside this program or, installed, " PINPAD_HOST_MODULE_DIR
    "/dravoskpin.so of its prefix";
const char *const kPortExample = "/dev/ttyUSB0";

void complain(const std::string &text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

bool standardInputIsTerminal() { return inputIsTerminal(); }
bool standardErrorIsTerminal() { return errorTakesStatusLine(); }

// The module built beside this program, or, once installed, the one in the
// plug-in folder of the same prefix.
std::string defaultModule() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "./dravoskpin.so";
  std::string self(path, static_cast<size_t>(n));
  const std::string folder = self.substr(0, self.rfind('/') + 1);
  const std::string beside = folder + "dravoskpin.so";
  if (access(beside.c_str(), F_OK) == 0) return beside;
  return folder + PINPAD_HOST_INSTALLED_MODULE;
}

Status loadModule(const std::string &given, AddDeviceFn &addDevice) {
  // dlopen looks a bare name up on the library path; a person means the
  // file in the current folder.
  const std::string path = given.find('/') == std::string::npos ? "./" + given : given;
  void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    // dlerror names the path itself: once is enough.
    std::string why = dlerror();
    if (why.compare(0, path.size() + 2, path + ": ") == 0) why.erase(0, path.size() + 2);
    return Status::failed("cannot load " + path + ": " + why);
  }
  addDevice = reinterpret_cast<AddDeviceFn>(dlsym(module, "addDevice"));
  if (addDevice == nullptr) return Status::failed("cannot use " + path + ": it has no addDevice");
  return Status();
}

Status simulate(SecretText keys, bool typed, bool keyMode, StatusLine &status,
                std::unique_ptr<Simulation> &simulation) {
  PadSettings settings;
  settings.keys = std::move(keys);
  settings.status = &status;
  settings.prompt = std::string("Simulated pad: type the ") + (keyMode ? "keys" : "PIN") +
                    " (Backspace clears the entry), then Enter.";
  std::unique_ptr<PadSimulation> pad(new PadSimulation(std::move(settings), typed));
  const Status started = pad->start(typed);
  if (started) simulation = std::move(pad);
  return started;
}

}  // namespace host
}  // namespace pinpad

PINPAD_TOOL_MAIN(pinpad::host::hostMain)
