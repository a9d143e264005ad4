#!/bin/bash
# SPDX-License-Identifier: MIT
# Runs a shell example of the docs as it is written there: in FILE, the
# first block after the line holding MARKER (a manual page's .Bd -literal
# or a Markdown fence), its "$ " lines as commands and its other lines as
# the output they must give. pinpad-sim is the one built here (and
# pinpad-host, when PINPAD_HOST_PATH names it), run in a folder of the
# test's own, where the example makes its links.
#   shell_example.sh FILE MARKER PINPAD-SIM [EMULATOR...]
set -eu
file=$1 marker=$2 sim=$3
shift 3
emulator=("$@")
work=$(mktemp -d)
group=
# The example's own processes (a simulator it left running when it
# failed) end with it.
trap '[ -z "$group" ] || kill -- "-$group" 2>/dev/null || true; rm -rf "$work"' EXIT

block=$(awk -v marker="$marker" '
  !found && index($0, marker) { found = 1; next }
  found && !inside && (/^\.Bd -literal/ || /^```/) { inside = 1; next }
  inside && (/^\.Ed/ || /^```/) { exit }
  inside { print }' "$file")
[ -n "$block" ] || { echo "no example after '$marker' in $file"; exit 1; }
# The manual page writes a backslash as \e.
case "$file" in *.[1-9]) block=$(printf '%s\n' "$block" | sed 's/\\e/\\/g') ;; esac
# A fixed name in /tmp may be another user's: an example makes its links
# in the current folder.
if printf '%s\n' "$block" | grep -q '/tmp/'; then
  echo "the example names a fixed path in /tmp:"; printf '%s\n' "$block"; exit 1
fi

printf '%s\n' "$block" | sed -n 's/^\$ //p' > "$work/commands"
printf '%s\n' "$block" | grep -v '^\$ ' > "$work/want" || true
# shellcheck disable=SC2016 # expanded by the shell that runs the example
{
  printf 'pinpad-sim() { %s "$@"; }\n' "${emulator[*]:-} '$sim'"
  if [ -n "${PINPAD_HOST_PATH:-}" ]; then
    printf 'pinpad-host() { %s "$@"; }\n' "${emulator[*]:-} '$PINPAD_HOST_PATH'"
  fi
  echo 'set -e'
  cat "$work/commands"
} > "$work/example.sh"
cd "$work"
setsid timeout 20 bash "$work/example.sh" > "$work/got" 2> "$work/err" &
group=$!
wait "$group" || {
  echo "the example failed:"; cat "$work/example.sh" "$work/got" "$work/err"; exit 1
}
if ! diff -u "$work/want" "$work/got"; then
  echo "the example, as run:"; cat "$work/example.sh" "$work/err"; exit 1
fi
# A simulator on a loaded machine may take a while to go.
for _ in $(seq 100); do [ -e "$work/pad" ] || break; sleep 0.1; done
[ ! -e "$work/pad" ] || { echo "the link outlived the simulator"; exit 1; }
echo "ok: $(wc -l < "$work/commands") commands of $file"
