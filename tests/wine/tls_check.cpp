// SPDX-License-Identifier: MIT
// The TLS session of this build against a server that tls_server.py plays:
//   tls_check HOST PORT [--ca FILE] [--cert FILE --key FILE] [--flood]
// connects, shakes hands (within 3 s), prints what was agreed, sends a
// line and reads it back a byte at a time, waiting on the socket only when
// the session holds nothing (held()), as a line's loop does; with
// --flood, sends 64 MiB instead, each 64 KiB within a second. A failure is
// printed after "tls_check: " with exit status 1; a usage error is 2.
#include <stdio.h>

#include <memory>
#include <string>

#include "clock.h"
#include "socket.h"
#include "tls.h"

using namespace pinpad;

namespace {

int failed(const std::string &why) {
  fprintf(stderr, "tls_check: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  net::TlsSettings settings;
  settings.on = true;
  bool flood = false;
  for (int i = 3; i < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--flood") {
      flood = true;
      --i;
      continue;
    }
    if (i + 1 == argc) return 2;
    if (option == "--ca") {
      settings.ca = argv[i + 1];
    } else if (option == "--cert") {
      settings.cert = argv[i + 1];
    } else if (option == "--key") {
      settings.key = argv[i + 1];
    } else {
      return 2;
    }
  }
  std::unique_ptr<net::TlsSession> session;
  const Status made = net::makeTlsSession(settings, session);
  if (!made) return failed(made.why());
  net::Address address{argv[1], argv[2]};
  net::Socket socket;
  const Status connected = socket.connect(address, 5000);
  if (!connected) return failed(connected.why());
  const int64_t start = nowMs();
  const Status shook = session->start(socket, argv[1], start + 3000);
  if (!shook) {
    fprintf(stderr, "after %lld ms\n", static_cast<long long>(nowMs() - start));
    return failed(shook.why());
  }
  printf("agreed: %s\n", session->agreed().c_str());
  if (flood) {
    // To a server that reads nothing: the send that finds no room in
    // time fails, and says so.
    const std::string piece(65536, 'x');
    for (int i = 0; i < 1024; ++i) {
      if (session->send(reinterpret_cast<const unsigned char *>(piece.data()), piece.size(),
                        1000) != static_cast<long>(piece.size())) {
        return failed("send: " + session->failure().why());
      }
    }
    printf("all of 64 MiB sent\n");
    return 0;
  }
  const std::string line = "hello, pad\n";
  if (session->send(reinterpret_cast<const unsigned char *>(line.data()), line.size(), 1000) !=
      static_cast<long>(line.size())) {
    return failed("send: " + session->failure().why());
  }
  std::string back;
  const int64_t deadline = nowMs() + 5000;
  while (back.size() < line.size()) {
    const int64_t left = deadline - nowMs();
    if (left <= 0) return failed("no echo within 5 s; " + std::to_string(back.size()) + " bytes");
    if (!session->held()) socket.waitReadable(static_cast<int>(left));
    unsigned char byte;
    const long n = session->receive(&byte, 1);
    if (n < 0) return failed(session->failure().why());
    if (n == 1) back += static_cast<char>(byte);
  }
  printf("echo: %s", back.c_str());
  session->end();
  socket.closeInOrder(1000);
  return back == line ? 0 : failed("the echo differs");
}
