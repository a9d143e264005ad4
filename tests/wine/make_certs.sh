#!/bin/sh
# SPDX-License-Identifier: MIT
# The certificates of the TLS cases, made with openssl in DIR (a private
# folder the case removes):
#   ca.pem ca.key        "Site CA", the authority the cases trust with --ca
#   other.pem            "Other CA", which signed nothing of these
#   server.pem/.key      "pad-server", for 127.0.0.1 and localhost
#   old.pem future.pem   the same key, expired and not valid yet
#   chain.pem            server.pem with ca.pem after it, as a server sends
#                        its whole chain
#   elsewhere.pem        the same key, for 127.0.0.2 and pad.invalid alone
#   long.pem             the same key, under a chain of twelve authorities
#   client.pem/.key      "pad-host", a client certificate Site CA signed
#   ec.key               an EC key (PKCS#8)
#   ec1.key              an EC key in openssl's traditional form
#   client1.key          client.key in openssl's traditional form (PKCS#1)
#   make_certs.sh DIR
set -eu
cd "$1"
q() { "$@" > /dev/null 2>&1 || { echo "openssl failed: $*"; "$@"; exit 1; }; }
q openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj "/CN=Site CA" -days 30
q openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -subj "/CN=Other CA" -days 30
q openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=pad-server"
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n' > server.ext
q openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 30 \
  -extfile server.ext -out server.pem
q openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 3 -days -1 \
  -extfile server.ext -out old.pem
cat server.pem ca.pem > chain.pem
printf 'subjectAltName=IP:127.0.0.2,DNS:pad.invalid\n' > elsewhere.ext
q openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 5 -days 30 \
  -extfile elsewhere.ext -out elsewhere.pem
# long.pem: pad-server (server.key) through twelve authorities under Site
# CA, each signed by the one before, as one server sends them.
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign\n' > authority.ext
issuer=ca
for n in 1 2 3 4 5 6 7 8 9 10 11 12; do
  q openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "link$n.key" \
    -out "link$n.csr" -subj "/CN=Link $n"
  q openssl x509 -req -in "link$n.csr" -CA "$issuer.pem" -CAkey "$issuer.key" -set_serial "1$n" \
    -days 30 -extfile authority.ext -out "link$n.pem"
  issuer=link$n
done
q openssl x509 -req -in server.csr -CA link12.pem -CAkey link12.key -set_serial 6 -days 30 \
  -extfile server.ext -out long.pem
for n in 12 11 10 9 8 7 6 5 4 3 2 1; do cat "link$n.pem" >> long.pem; done
mkdir db && : > db/index.txt
printf '[ca]\ndefault_ca=d\n[d]\ndatabase=db/index.txt\nnew_certs_dir=db\ndefault_md=sha256\npolicy=p\nrand_serial=yes\n[p]\ncommonName=supplied\n' > ca.cnf
q openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in server.csr -out future.pem \
  -startdate 20990101000000Z -enddate 20991231000000Z -extfile server.ext -notext
q openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj "/CN=pad-host"
q openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -set_serial 4 -days 30 -out client.pem
q openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key
q openssl pkey -in client.key -traditional -out client1.key
q openssl ecparam -name prime256v1 -genkey -noout -out ec1.key
chmod 600 ./*.key
