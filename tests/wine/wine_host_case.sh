#!/bin/sh
# SPDX-License-Identifier: MIT
# One case of pinpad-host.exe under Wine against the native pinpad-sim, on
# the COM port that the setup mapped to a link of this case's own:
#   wine_host_case.sh WINE HOST_EXE SIM LINK STATUS OUT ERR 'SIM ARGS' HOST_ARGS...
# STATUS is the exit status wanted; OUT the whole standard output (line ends
# without CR), or "contains:TEXT" for a text it must hold; ERR texts,
# separated by "|", that standard error must hold. OUT, ERR and SIM ARGS may be "-": nothing (no
# check, no simulator). FORBID, when set, holds texts separated by "|" that
# may appear in neither output (a key, or what a build does not have).
# KEEP_SPEED, when set, is a speed the line is set to before the host runs
# and must have again after it: the line's own settings come back. RECORD,
# when set, is the file the host records to, which must hold RECORD_HOLDS
# (and nothing of FORBID). SER2NET, when set to rfc2217 or tcp, puts ser2net
# in front of the simulator's line on a free loopback port, and NETPORT in
# the host's arguments stands for that port; rfc2217+tls and tcp+tls put
# the same inside ser2net's TLS, with make_certs.sh's server certificate.
# CERTS in the host's arguments stands for the folder of make_certs.sh's
# certificates, made where it is.
set -u
wine=$1 host=$2 sim=$3 link=$4 want_status=$5 want_out=$6 want_err=$7 sim_args=$8
shift 8
[ "$want_out" != "-" ] || want_out=
[ "$want_err" != "-" ] || want_err=
[ "$sim_args" != "-" ] || sim_args=
work=$(mktemp -d)
sim_pid=
server_pid=
cleanup() {
  [ -z "$server_pid" ] || { kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; }
  [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

if [ -n "$sim_args" ]; then
  rm -f "$link"
  # shellcheck disable=SC2086 # the simulator's arguments hold no spaces
  "$sim" $sim_args --link "$link" > "$work/sim.out" 2> "$work/sim.err" &
  sim_pid=$!
  i=0
  while [ ! -L "$link" ]; do
    i=$((i + 1))
    [ "$i" -lt 100 ] || { echo "the simulator made no link"; cat "$work/sim.err"; exit 1; }
    sleep 0.05
  done
fi

case "$* ${SER2NET:-}" in
  *CERTS*|*+tls*)
    mkdir "$work/certs" && sh "$(dirname "$0")/make_certs.sh" "$work/certs" || exit 1
    args=
    for a in "$@"; do args="$args $(printf '%s' "$a" | sed "s|CERTS|Z:$work/certs|")"; done
    # shellcheck disable=SC2086 # the host's arguments hold no spaces here
    set -- $args ;;
esac

if [ -n "${SER2NET:-}" ]; then
  ser2net=$(command -v ser2net || echo /usr/sbin/ser2net)
  [ -x "$ser2net" ] || { echo "ser2net is not installed"; exit 77; }
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  accepter="tcp(nodelay),127.0.0.1,$port"
  case $SER2NET in
    *+tls) accepter="ssl(key=$work/certs/server.key,cert=$work/certs/server.pem),$accepter" ;;
  esac
  [ "${SER2NET%+tls}" = tcp ] || accepter="telnet(rfc2217),$accepter"
  printf 'connection: &pad\n  accepter: %s\n  connector: serialdev,%s,9600n81,local\n  options:\n    chardelay: false\n' \
    "$accepter" "$link" > "$work/ser2net.yaml"
  "$ser2net" -n -u -c "$work/ser2net.yaml" -P "$work/ser2net.pid" > "$work/ser2net.log" 2>&1 &
  server_pid=$!
  hex=$(printf ':%04X ' "$port")
  i=0
  until grep -q "$hex.* 0A " /proc/net/tcp; do
    i=$((i + 1))
    [ "$i" -lt 100 ] || { echo "ser2net does not listen"; cat "$work/ser2net.log"; exit 1; }
    sleep 0.05
  done
  args=
  for a in "$@"; do args="$args $(printf '%s' "$a" | sed "s/NETPORT/$port/")"; done
  # shellcheck disable=SC2086 # the host's arguments hold no spaces here
  set -- $args
fi

[ -z "${KEEP_SPEED:-}" ] || stty -F "$link" "$KEEP_SPEED"
"$wine" "$host" "$@" > "$work/out" 2> "$work/err"
status=$?
tr -d '\r' < "$work/out" > "$work/out.txt"
tr -d '\r' < "$work/err" > "$work/err.txt"
failed=0
if [ -n "${KEEP_SPEED:-}" ] && [ "$(stty -F "$link" speed)" != "$KEEP_SPEED" ]; then
  echo "the line was left at $(stty -F "$link" speed) baud, not $KEEP_SPEED"; failed=1
fi
if [ "$status" != "$want_status" ]; then
  echo "exit status $status, not $want_status"; failed=1
fi
case "$want_out" in
  contains:*)
    if ! grep -qF -- "${want_out#contains:}" "$work/out.txt"; then
      echo "standard output holds no '${want_out#contains:}':"; cat "$work/out.txt"; failed=1
    fi ;;
  *)
    if [ "$(cat "$work/out.txt")" != "$want_out" ]; then
      echo "standard output was:"; cat "$work/out.txt"; echo "not:"; echo "$want_out"; failed=1
    fi ;;
esac
old_ifs=$IFS; IFS='|'
for text in $want_err; do
  if ! grep -qF -- "$text" "$work/err.txt"; then
    echo "standard error holds no '$text':"; cat "$work/err.txt"; failed=1
  fi
done
IFS=$old_ifs
checked="$work/out.txt $work/err.txt"
if [ -n "${RECORD:-}" ]; then
  checked="$checked $RECORD"
  if ! grep -qF -- "${RECORD_HOLDS:-}" "$RECORD"; then
    echo "the recording holds no '${RECORD_HOLDS:-}':"; cat "$RECORD"; failed=1
  fi
fi
if [ -n "${FORBID:-}" ]; then
  old_ifs=$IFS; IFS='|'
  for forbidden in $FORBID; do
    # shellcheck disable=SC2086 # the file names hold no spaces
    if grep -qF -- "$forbidden" $checked; then
      echo "'$forbidden' shows in the output:"; cat $checked; failed=1
    fi
  done
  IFS=$old_ifs
fi
[ "$failed" = 0 ] && echo "ok: $*"
exit "$failed"
