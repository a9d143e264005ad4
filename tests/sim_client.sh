#!/bin/sh
# SPDX-License-Identifier: MIT
# A client that is no part of the project: the shell, stty and dd, talking
# to pinpad-sim as to any serial device.
#   sim_client.sh [EMULATOR...] PINPAD-SIM
set -eu
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT

"$@" --keys 1234 --once --link "$work/pad" > "$work/out" &
pid=$!
i=0
while [ ! -e "$work/pad" ]; do
  i=$((i + 1)); [ "$i" -lt 100 ] || { echo "no link"; exit 1; }
  sleep 0.05
done

exec 3<>"$work/pad"
stty -F "$work/pad" raw -echo 9600
printf '\033I' >&3
reply=$(timeout 5 dd bs=1 count=6 <&3 2>/dev/null | od -An -tx1 | tr -d ' \n')
exec 3<&-
[ "$reply" = "023132333403" ] || { echo "reply was '$reply'"; exit 1; }

wait "$pid"
[ ! -e "$work/pad" ] || { echo "the link is still there"; exit 1; }
case "$(head -n 1 "$work/out")" in /dev/pts/*) ;; *) echo "no device line"; exit 1 ;; esac
echo ok
