#!/bin/sh
# SPDX-License-Identifier: MIT
# One case of the TLS session (tls_check.exe under Wine) against
# tls_server.py, with the certificates of make_certs.sh in a folder of its
# own:
#   wine_tls_case.sh WINE CHECK_EXE HERE MODE SERVER_CERT CLIENT_CA STATUS TEXT ARGS...
# MODE and CLIENT_CA ("-": none asked for) are tls_server.py's; the server
# shows SERVER_CERT with its key (NAME.key, or server.key where there is
# none) and speaks TLS 1.2 alone when TLS12 is set, OLD_TLS (tls1.0 or
# tls1.1) alone when that is. STATUS is the exit
# status wanted; TEXT holds texts separated by "|" that the output (and
# what the server said after it) must hold. ARGS (--ca, --cert, --key)
# name the folder's files; the server is reached as HOST (127.0.0.1
# unless set).
set -u
wine=$1 check=$2 here=$3 mode=$4 server_cert=$5 client_ca=$6 want_status=$7 want=$8
shift 8
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -z "$server_pid" ] || { kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; }
  rm -rf "$work"
}
trap cleanup EXIT
sh "$here/make_certs.sh" "$work" || exit 1
cd "$work" || exit 1
key=${server_cert%.pem}.key
[ -f "$key" ] || key=server.key
python3 "$here/tls_server.py" "$mode" "$server_cert" "$key" "$client_ca" \
  ${TLS12:+tls1.2} ${OLD_TLS:-} > port 2> server.err &
server_pid=$!
i=0
until [ -s port ]; do
  i=$((i + 1))
  [ "$i" -lt 100 ] || { echo "the server does not listen"; cat server.err; exit 1; }
  sleep 0.05
done
"$wine" "$check" "${HOST:-127.0.0.1}" "$(cat port)" "$@" > out 2>&1
status=$?
# What the server said of the client's end goes with the output: it ends
# once the client has, or is ended after a few seconds.
i=0
while kill -0 "$server_pid" 2>/dev/null && [ "$i" -lt 60 ]; do i=$((i + 1)); sleep 0.05; done
kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; server_pid=
tr -d '\r' < out > out.txt
cat server.err >> out.txt
failed=0
if [ "$status" != "$want_status" ]; then
  echo "exit status $status, not $want_status"; failed=1
fi
old_ifs=$IFS; IFS='|'
for text in $want; do
  if ! grep -qF -- "$text" out.txt; then
    echo "the output holds no '$text'"; failed=1
  fi
done
IFS=$old_ifs
[ "$failed" = 0 ] || cat out.txt
exit "$failed"
