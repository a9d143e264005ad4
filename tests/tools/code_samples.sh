#!/bin/bash
# SPDX-License-Identifier: MIT
# Compiles every C sample of the docs as a reader copies it: each ```c
# block of each FILE, alone, as C99 with every warning an error, against
# the public header in INCLUDE. A sample for Windows (one that includes
# <windows.h>) is compiled by WINCC (mingw-w64), and said to be left out
# where that is "".
#   code_samples.sh INCLUDE CC WINCC FILE...
set -eu
include=$1 cc=$2 wincc=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
compiled=0
for doc in "$@"; do
  # Each block into a file of its own, named by the line it starts on.
  awk -v work="$work" '
    !inside && /^```c$/ { inside = 1; out = work "/" NR ".c"; printf "" > out; next }
    inside && /^```/ { inside = 0; close(out); next }
    inside { print > out }
    END { if (inside) { print "a ```c block is never closed"; exit 1 } }' "$doc"
  for sample in "$work"/*.c; do
    [ -e "$sample" ] || continue
    where="$doc:$(basename "$sample" .c)"
    compiler=$cc
    if grep -q '^#include <windows.h>' "$sample"; then
      compiler=$wincc
      if [ -z "$compiler" ]; then
        echo "$where: a Windows sample, not compiled: no mingw-w64 compiler here"
        rm "$sample"
        continue
      fi
    fi
    if ! "$compiler" -std=c99 -pedantic-errors -Wall -Wextra -Wshadow -Werror -fsyntax-only \
        -I "$include" "$sample" 2> "$work/said"; then
      echo "$where: the sample does not compile as C99 ($compiler):"
      cat "$work/said"
      exit 1
    fi
    compiled=$((compiled + 1))
    rm "$sample"
  done
done
[ "$compiled" -gt 0 ] || { echo "no C sample in $*"; exit 1; }
echo "ok: $compiled C samples compiled"
