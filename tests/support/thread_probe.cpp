// SPDX-License-Identifier: MIT
// Can the emulator the tests run under start a thread ("thread"), or fork a
// child that runs another program ("fork")? Each is tried in a process of
// its own, as the tests use them. Seen to fail when the target's loader and
// C library came from two different builds.
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "thread") == 0) {
    std::thread thread([] {});
    thread.join();
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "fork") == 0) {
    const pid_t child = fork();
    if (child == 0) {
      execl("/bin/true", "true", static_cast<char *>(nullptr));
      _exit(127);
    }
    int status = 1;
    return child > 0 && waitpid(child, &status, 0) == child && status == 0 ? 0 : 1;
  }
  return 2;
}
