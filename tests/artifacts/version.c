/* SPDX-License-Identifier: MIT
 * Prints the version the public header states. */
#include <stdio.h>

#include "dravoskpin.h"

int main(void) {
  printf("%d.%d.%d\n", DRAVOSKPIN_VERSION_MAJOR, DRAVOSKPIN_VERSION_MINOR,
         DRAVOSKPIN_VERSION_PATCH);
  return 0;
}
