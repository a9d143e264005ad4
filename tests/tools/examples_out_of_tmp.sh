#!/bin/bash
# SPDX-License-Identifier: MIT
# A reader copies the examples of every page, not only those the suite
# runs: none may make a link, a line or a file under a fixed name in /tmp,
# which may be another user's (a simulator refuses to replace it, or a
# host opens someone else's line). Checked are the fenced blocks of the
# Markdown pages, their code spans that make a link, and the literal
# blocks of the manual pages; each offence is named by FILE:LINE.
#   examples_out_of_tmp.sh FILE...
set -u
found=0
for doc in "$@"; do
  awk -v doc="$doc" '
    inside && (/^```/ || /^\.Ed/) { inside = 0; next }
    !inside && (/^```/ || /^\.Bd -literal/) { inside = 1; next }
    inside && /\/tmp\// { print doc ":" NR ": " $0; bad = 1; next }
    # A code span that makes a link (--link, or socat link=) out of a block.
    !inside {
      line = $0
      while (match(line, /`[^`]*`/)) {
        span = substr(line, RSTART, RLENGTH)
        if (span ~ /link/ && span ~ /\/tmp\//) { print doc ":" NR ": " span; bad = 1 }
        line = substr(line, RSTART + RLENGTH)
      }
    }
    END { exit bad }' "$doc" || found=1
done
[ "$found" -eq 0 ] || echo "examples above use a fixed name in /tmp: make it in the current folder"
exit "$found"
