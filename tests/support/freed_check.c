/* SPDX-License-Identifier: MIT */
/* Loaded into a tool with LD_PRELOAD: every block the program frees (or
 * that realloc moves) is searched for the text in FREED_NEEDLE before it
 * goes back to the heap, and the count of blocks that still held any eight
 * bytes of it in a row (a piece at a multiple of eight) is written to
 * standard error at exit, as "freed-check: N". Key text must be wiped
 * before its memory is let go: N must be 0. */
#define _GNU_SOURCE
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern void __libc_free(void *);
extern void *__libc_realloc(void *, size_t);

static char needle[256];
static size_t needleLength;
static long found;

enum { kPiece = 8 };

static int holdsNeedle(void *block) {
  if (block == NULL) return 0;
  const size_t size = malloc_usable_size(block);
  for (size_t at = 0; at + kPiece <= needleLength; at += kPiece) {
    if (memmem(block, size, needle + at, kPiece) != NULL) return 1;
  }
  return 0;
}

void free(void *block) {
  if (holdsNeedle(block)) ++found;
  __libc_free(block);
}

void *realloc(void *block, size_t size) {
  const int held = holdsNeedle(block);
  void *moved = __libc_realloc(block, size);
  if (held && moved != block && (moved != NULL || size == 0)) ++found;
  return moved;
}

__attribute__((constructor)) static void start(void) {
  const char *text = getenv("FREED_NEEDLE");
  if (text == NULL) return;
  needleLength = strlen(text) < sizeof needle ? strlen(text) : sizeof needle - 1;
  memcpy(needle, text, needleLength);
}

__attribute__((destructor)) static void report(void) {
  fprintf(stderr, "freed-check: %ld\n", found);
}
