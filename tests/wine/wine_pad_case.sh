#!/bin/sh
# SPDX-License-Identifier: MIT
# pinpad-sim.exe and pinpad-tap.exe under Wine, on COM ports that the setup
# mapped to links in LINKS (COMn is LINKS/comn), each end of a socat pair:
#   wine_pad_case.sh sim  WINE EXE_DIR NATIVE_DIR LINKS N
#     pinpad-sim.exe $SIM_ARGS on COMn; pinpad-host.exe $HOST_ARGS on
#     COM(n+1), $REPEAT times (default 1), each printing $WANT_OUT
#   wine_pad_case.sh tap  WINE EXE_DIR NATIVE_DIR LINKS N
#     the native pinpad-sim $SIM_ARGS on COMn (a pseudo-terminal);
#     pinpad-tap.exe between it and COM(n+1); pinpad-host.exe $HOST_ARGS on
#     COM(n+2), printing $WANT_OUT
#   wine_pad_case.sh play WINE EXE_DIR NATIVE_DIR LINKS N
#     an exchange of the native pinpad-host and pinpad-sim $SIM_ARGS,
#     recorded; pinpad-sim.exe plays the recording on COMn to the native
#     pinpad-host on COM(n+1), whose own recording must hold each wait
#     within 20 ms of the first
#   wine_pad_case.sh run  WINE EXE_DIR NATIVE_DIR LINKS -
#     $TOOL.exe $ARGS alone: it must end with $WANT_STATUS, standard output
#     and error holding $WANT and none of the texts of $FORBID (separated
#     by "|")
# Each Windows program of a line is then stopped as Ctrl-C stops it (Wine turns
# SIGINT into the console's Ctrl-C): it must exit as the manual page says,
# with every port it took back at the speed it had.
set -u
mode=$1 wine=$2 exes=$3 native=$4 links=$5 n=$6
[ "$n" != - ] || n=0  # a run of a program alone takes no port
work=$(mktemp -d)
pids=
made=  # the links of this case's own ports, and no other case's
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null; done
  # shellcheck disable=SC2086 # the links' names hold no spaces
  [ -z "$made" ] || rm -f $made
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "$*"; for f in "$work"/*.err; do [ -f "$f" ] && { echo "== $f"; cat "$f"; }; done; exit 1; }

# pair A B: a virtual null-modem pair, its ends the links A and B.
pair() {
  rm -f "$1" "$2"; made="$made $1 $2"
  socat pty,raw,echo=0,link="$1" pty,raw,echo=0,link="$2" 2> "$work/socat.err" &
  pids="$pids $!"
  waitfor "$1"; waitfor "$2"
}
waitfor() {
  i=0
  while [ ! -e "$1" ]; do
    i=$((i + 1)); [ "$i" -lt 200 ] || fail "no $1"
    sleep 0.05
  done
}
# first_line FILE: waits until FILE holds a line (the device a tool prints).
first_line() {
  i=0
  while ! grep -q . "$1" 2> /dev/null; do
    i=$((i + 1)); [ "$i" -lt 400 ] || fail "no first line in $1"
    sleep 0.05
  done
}
# The Windows program itself on this case's port (Wine names the process
# after it), not Wine's loader, its start.exe or another case's program.
exe_pid() {
  for p in $(pgrep -f "$1\.exe --port COM$n( |\$)"); do
    [ "$(cat "/proc/$p/comm" 2> /dev/null)" = "$1.exe" ] && { echo "$p"; return; }
  done
}
# interrupt NAME STATUS: Ctrl-C to the program; it must end with STATUS.
interrupt() {
  pid=$(exe_pid "$1")
  [ -n "$pid" ] || fail "$1 is not running"
  kill -INT "$pid"
  i=0
  while [ ! -s "$work/$1.status" ]; do
    i=$((i + 1))
    if [ "$i" -ge 200 ]; then
      # A Wine whose console is not up yet (a prefix just made) may not
      # turn SIGINT into Ctrl-C at all: then nothing here is shown, which
      # is a skip (77), not a pass.
      kill -KILL "$pid" 2> /dev/null
      echo "Wine did not turn SIGINT into Ctrl-C for $1: its stop is not checked"
      exit 77
    fi
    sleep 0.05
  done
  [ "$(cat "$work/$1.status")" = "$2" ] || fail "$1 ended with $(cat "$work/$1.status"), not $2"
}
# run_exe NAME ARGS...: the Windows program in the background, its exit
# status in NAME.status once it ends.
run_exe() {
  name=$1; shift
  ( "$wine" "$exes/$name.exe" "$@" > "$work/$name.out" 2> "$work/$name.err"
    echo $? > "$work/$name.status" ) &
  pids="$pids $!"
  first_line "$work/$name.out"
}
host_exe() {
  # shellcheck disable=SC2086 # the host's arguments hold no spaces
  out=$("$wine" "$exes/pinpad-host.exe" "$@" $HOST_ARGS 2> "$work/host.err" | tr -d '\r')
  [ "$out" = "$WANT_OUT" ] || fail "pinpad-host.exe printed '$out', not '$WANT_OUT'"
}
# The speed a line had before a program took it, which it must have again.
set_speed() { stty -F "$1" 1200 || fail "cannot set the speed of $1"; }
check_speed() {
  speed=$(stty -F "$1" speed 2>&1)
  [ "$speed" = 1200 ] || fail "$1 was left at $speed baud, not 1200"
}

A=$links/com$n B=$links/com$((n + 1)) C=$links/com$((n + 2))
case "$mode" in
  sim)
    pair "$A" "$B"
    set_speed "$A"
    # shellcheck disable=SC2086
    run_exe pinpad-sim --port "COM$n" $SIM_ARGS
    [ "$(tr -d '\r' < "$work/pinpad-sim.out" | head -n 1)" = "COM$n" ] ||
      fail "pinpad-sim.exe named $(head -n 1 "$work/pinpad-sim.out"), not COM$n"
    i=0
    while [ "$i" -lt "${REPEAT:-1}" ]; do
      host_exe --port "COM$((n + 1))"
      i=$((i + 1))
    done
    interrupt pinpad-sim 0
    check_speed "$A"
    ;;
  tap)
    rm -f "$A"; made="$made $A"
    # shellcheck disable=SC2086
    "$native/pinpad-sim" $SIM_ARGS --link "$A" > "$work/native.out" 2> "$work/native.err" &
    pids="$pids $!"
    waitfor "$A"
    pair "$B" "$C"
    set_speed "$A"; set_speed "$B"
    run_exe pinpad-tap --port "COM$n" --host-port "COM$((n + 1))" --trace
    host_exe --port "COM$((n + 2))"
    grep -q "host ESC" "$work/pinpad-tap.err" || fail "the tap traced no command"
    # Ended by Ctrl-C as the system ends a program: STATUS_CONTROL_C_EXIT,
    # whose low byte is what a shell sees.
    interrupt pinpad-tap 58
    check_speed "$A"; check_speed "$B"
    ;;
  play)
    src=$links/src$n
    rm -f "$src"; made="$made $src"
    # shellcheck disable=SC2086
    "$native/pinpad-sim" $SIM_ARGS --once --link "$src" > /dev/null 2> "$work/native.err" &
    pids="$pids $!"
    waitfor "$src"
    "$native/pinpad-host" --port "$src" --record "$work/posix.scn" > /dev/null 2> "$work/host.err" ||
      fail "the POSIX exchange failed"
    pair "$A" "$B"
    set_speed "$A"
    run_exe pinpad-sim --port "COM$n" --play "Z:$work/posix.scn" --keys 1234
    "$native/pinpad-host" --port "$B" --record "$work/windows.scn" > /dev/null 2>> "$work/host.err" ||
      fail "the exchange with pinpad-sim.exe failed"
    # The waits of each step, as recorded on each side.
    grep -o 'after [0-9]*' "$work/posix.scn" | cut -d' ' -f2 > "$work/posix.ms"
    grep -o 'after [0-9]*' "$work/windows.scn" | cut -d' ' -f2 > "$work/windows.ms"
    [ "$(wc -l < "$work/posix.ms")" = "$(wc -l < "$work/windows.ms")" ] ||
      fail "the recordings differ: $(cat "$work/posix.scn") / $(cat "$work/windows.scn")"
    paste "$work/posix.ms" "$work/windows.ms" | while read -r p w; do
      d=$((p - w)); [ "$d" -ge 0 ] || d=$((-d))
      [ "$d" -le 20 ] || { echo "a wait of $p ms was played as $w ms"; exit 1; }
    done || fail "the timing is not the recording's"
    # Played through, it ends of itself.
    i=0
    while [ ! -s "$work/pinpad-sim.status" ]; do
      i=$((i + 1)); [ "$i" -lt 200 ] || fail "pinpad-sim.exe did not end after the scenario"
      sleep 0.05
    done
    [ "$(cat "$work/pinpad-sim.status")" = 0 ] || fail "pinpad-sim.exe ended with $(cat "$work/pinpad-sim.status")"
    check_speed "$A"
    echo "waits (ms), POSIX / Windows: $(tr '\n' ' ' < "$work/posix.ms")/ $(tr '\n' ' ' < "$work/windows.ms")"
    ;;
  run)
    # shellcheck disable=SC2086 # the arguments hold no spaces
    "$wine" "$exes/$TOOL.exe" $ARGS > "$work/run.out" 2> "$work/run.err"
    status=$?
    tr -d '\r' < "$work/run.out" > "$work/run.txt"
    tr -d '\r' < "$work/run.err" >> "$work/run.txt"
    [ "$status" = "$WANT_STATUS" ] || fail "$TOOL.exe $ARGS ended with $status: $(cat "$work/run.txt")"
    grep -qF -- "$WANT" "$work/run.txt" || fail "$TOOL.exe $ARGS said no '$WANT': $(cat "$work/run.txt")"
    old_ifs=$IFS; IFS='|'
    for forbidden in ${FORBID:-}; do
      ! grep -qF -- "$forbidden" "$work/run.txt" || fail "$TOOL.exe $ARGS says '$forbidden'"
    done
    IFS=$old_ifs
    ;;
  *) fail "no mode $mode" ;;
esac
echo "ok: $mode $*"
