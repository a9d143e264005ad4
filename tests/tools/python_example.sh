#!/bin/bash
# SPDX-License-Identifier: MIT
# Runs the Python example of a doc as it is written there: the first
# ```python block after the line holding MARKER, with the tools built here
# first on PATH, in a folder of the test's own. It passes when the script
# ends with status 0 (its asserts hold).
#   python_example.sh FILE MARKER TOOLS-FOLDER
set -eu
file=$1 marker=$2 tools=$3
work=$(mktemp -d)
group=
# The example's own processes (a simulator it left running when an assert
# failed) end with it.
trap '[ -z "$group" ] || kill -- "-$group" 2>/dev/null || true; rm -rf "$work"' EXIT
awk -v marker="$marker" '
  !found && index($0, marker) { found = 1; next }
  found && !inside && /^```python/ { inside = 1; next }
  inside && /^```/ { exit }
  inside { print }' "$file" > "$work/example.py"
[ -s "$work/example.py" ] || { echo "no Python example after '$marker' in $file"; exit 1; }
cd "$work"
# A proxy of the environment must not stand between the example and the
# simulator's port.
setsid env -u http_proxy -u HTTP_PROXY -u all_proxy -u ALL_PROXY PATH="$tools:$PATH" \
  timeout 30 python3 "$work/example.py" &
group=$!
wait "$group" || { echo "the example failed:"; cat -n "$work/example.py"; exit 1; }
echo "ok: the Python example of $file"
