// SPDX-License-Identifier: MIT
// What a case needs of the machine it runs on, said at its start. Where the
// emulator the suite runs under (qemu-user on some machines) cannot start a
// thread or fork, a case that does either is skipped there rather than left
// to hang; the build finds that out (DRAVOSKPIN_THREADS_WORK).
#ifndef DRAVOSKPIN_TESTS_NEEDS_H
#define DRAVOSKPIN_TESTS_NEEDS_H

#include <gtest/gtest.h>

#ifndef DRAVOSKPIN_THREADS_WORK
#define DRAVOSKPIN_THREADS_WORK 1
#endif

// For cases that start a thread (pinpad-host --simulate runs its pad on
// one) or fork (a shell on a terminal).
#define NEEDS_THREADS()                                                  \
  do {                                                                   \
    if (!DRAVOSKPIN_THREADS_WORK)                                        \
      GTEST_SKIP() << "the emulator cannot start a thread or fork here"; \
  } while (0)

#endif
