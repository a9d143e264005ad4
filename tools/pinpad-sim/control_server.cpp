// SPDX-License-Identifier: MIT
#include "control_server.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <utility>

#include "clock.h"

namespace pinpad {
namespace control {

// A connection, from its opening to its close.
struct Server::Slot {
  int fd = -1;
  int64_t deadline = 0;         // on nowMs(): its request must be whole by then; 0 while it is
  uint64_t receivedBefore = 0;  // bytes it had sent when its last request was answered
  bool answered = false;        // its request has had its answer, which ends it
};

// A connection suspended until something happens, or its time is up.
struct Server::Waiter {
  enum Kind { kPoll, kKeys, kStream };
  explicit Waiter(Kind k) : kind(k) {}
  Kind kind;
  uint64_t id = 0;
  MHD_Connection *connection = nullptr;
  int fd = -1;
  bool suspended = false;  // under mutex_: in suspended_
  int64_t deadline = 0;    // woken then, on nowMs(); 0 never
  bool gone = false;       // its client closed it
  bool timedOut = false;
  bool stopping = false;
};

// A request, from its first line to its answer.
struct Server::Pending : Server::Waiter {
  Pending() : Waiter(kPoll) {}
  bool started = false;  // its headers were checked
  bool rawNul = false;   // "%00" in its path or query
  bool tooLarge = false;
  bool refused = false;  // answered on its headers alone
  size_t discarded = 0;  // of a body too large, after its answer
  bool waiting = false;  // suspended once, answered when woken
  Slot *slot = nullptr;
  // The path in libmicrohttpd's buffer for the connection, which may hold
  // the control port's secret: wiped once the request is done with.
  char *path = nullptr;
  SecretText body;
  // A long poll: the session awaited, the state once it came.
  PadSession until = PadSession::None;
  bool anyChange = false;  // the state the pad shows first
  long timeoutMs = 0;
  bool done = false;
  std::string state;
  // A keys request: what the pad took, -1 with no session.
  SecretText keys;
  long taken = 0;
};

struct Server::Stream : Server::Waiter {
  Stream() : Waiter(Waiter::kStream) {}
  Server *server = nullptr;
  std::string backlog;   // events not yet written
  bool dropped = false;  // its reader fell too far behind
  int64_t keepAliveAt = 0;
};

// How long a state asked for before the pad has shown one waits for it.
constexpr int kFirstStateMs = 1000;

// How long a connection told 408 is kept, for its client to read it.
constexpr int kToldMs = 1000;

// What is read and let go of a body too large, after its answer.
constexpr size_t kMaxDiscarded = 64 * 1024;

namespace {

// Every answer: its type, never cached nor sniffed; queued, and let go
// of (the connection holds it until it is sent).
MHD_Result sent(MHD_Connection *connection, unsigned status, MHD_Response *response,
                const char *type) {
  MHD_add_response_header(response, "Content-Type", type);
  MHD_add_response_header(response, "Cache-Control", "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Response *bodyOf(const std::string &body) {
  return MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()),
                                         MHD_RESPMEM_MUST_COPY);
}

MHD_Result queue(MHD_Connection *connection, int status, const std::string &body,
                 const char *type = "application/json", const char *allow = nullptr) {
  MHD_Response *response = bodyOf(body);
  if (response == nullptr) return MHD_NO;
  if (allow != nullptr) MHD_add_response_header(response, "Allow", allow);
  return sent(connection, static_cast<unsigned>(status), response, type);
}

// An answer after which nothing more is read from the connection: what
// follows a request that cannot be trusted to end where it says is no
// request of its own.
MHD_Result refuse(MHD_Connection *connection, int status, const std::string &why,
                  const char *retryAfter = nullptr) {
  MHD_Response *response = bodyOf(errorJson(why));
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, "Connection", "close");
  if (retryAfter != nullptr) MHD_add_response_header(response, "Retry-After", retryAfter);
  return sent(connection, static_cast<unsigned>(status), response, "application/json");
}

MHD_Result queueAsset(MHD_Connection *connection, const Asset &asset) {
  MHD_Response *response = MHD_create_response_from_buffer(
      asset.size, const_cast<unsigned char *>(asset.bytes), MHD_RESPMEM_PERSISTENT);
  if (response == nullptr) return MHD_NO;
  // Another site may neither frame the page (to trick a click) nor be
  // reached from it.
  MHD_add_response_header(response, "Content-Security-Policy",
                          "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
                          "form-action 'none'");
  MHD_add_response_header(response, "X-Frame-Options", "DENY");
  MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  return sent(connection, MHD_HTTP_OK, response, asset.type);
}

const char *header(MHD_Connection *connection, const char *name) {
  return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

int fdOf(MHD_Connection *connection) {
  const MHD_ConnectionInfo *info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  return info != nullptr ? info->connect_fd : -1;
}

MHD_Result eachArgument(void *into, MHD_ValueKind, const char *key, const char *value) {
  auto *query = static_cast<std::vector<std::pair<std::string, std::string>> *>(into);
  // A request has no business with more than a few.
  if (query->size() >= 8) return MHD_NO;
  query->emplace_back(key != nullptr ? key : "", value != nullptr ? value : "");
  return MHD_YES;
}

// What the header block holds that decides where the request ends.
struct Framing {
  size_t bytes = 0;
  unsigned lengths = 0, encodings = 0;
  std::set<std::string> seen;
  std::string twice;  // a header given twice that is taken once
  bool lengthsDiffer = false, transferEncoding = false;
  // A coding but chunked, which libmicrohttpd would take as a body that
  // ends with the connection.
  bool otherCoding = false;
  // A name with a blank or another byte no name has ("Content-Length :"):
  // a proxy before the server may read it as the header it resembles.
  bool badName = false;
  std::string length;
};

bool tokenName(const std::string &name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

std::string trimmed(const std::string &text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

MHD_Result eachHeader(void *into, MHD_ValueKind, const char *key, const char *value) {
  auto *f = static_cast<Framing *>(into);
  const std::string name = key != nullptr ? key : "", text = value != nullptr ? value : "";
  f->bytes += name.size() + text.size() + 4;  // "name: value\r\n"
  if (!tokenName(name)) f->badName = true;
  // Read once each: a second would be seen by a proxy in front, or a
  // check here, that the other did not see.
  for (const char *single : {"Host", "Origin", "Content-Type"}) {
    if (strcasecmp(name.c_str(), single) == 0 && f->seen.insert(single).second == false) {
      f->twice = single;
    }
  }
  if (strcasecmp(name.c_str(), "Content-Length") == 0) {
    if (f->lengths++ > 0 && text != f->length) f->lengthsDiffer = true;
    f->length = text;
  } else if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
    f->transferEncoding = true;
    ++f->encodings;
    if (strcasecmp(trimmed(text).c_str(), "chunked") != 0) f->otherCoding = true;
  }
  return MHD_YES;
}

// What the client has sent on the connection so far, in bytes.
uint64_t receivedOn(int fd) {
  tcp_info info = {};
  socklen_t size = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return 0;
  }
  return info.tcpi_bytes_received;
}

// A refusal written onto the socket itself, where libmicrohttpd will not
// queue one: with the headers of every answer, and the connection closed.
std::string rawRefusal(unsigned status, const std::string &why) {
  const std::string body = errorJson(why);
  return "HTTP/1.1 " + std::to_string(status) + " " + MHD_get_reason_phrase_for(status) +
         "\r\nConnection: close\r\nContent-Type: application/json\r\n"
         "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A request not whole in time is told so, rather than cut without a word:
// the client learns why. Not when nothing of a request came (an idle
// connection ends unsaid), nor when an answer is still on its way out,
// which this one would break into.
void tellTooSlow(int fd) {
  int queued = 0;
  if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued != 0) return;
  const std::string answer =
      rawRefusal(408, "the request was not whole within " + std::to_string(kRequestMs) + " ms");
  (void)!send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::string systemError(const std::string &what) { return what + ": " + strerror(errno); }

std::string eventOf(uint64_t id, const std::string &json) {
  return "id: " + std::to_string(id) + "\ndata: " + json + "\n\n";
}

}  // namespace

struct Glue {
  static void *uriLog(void *, const char *uri, MHD_Connection *) {
    auto *pending = new Server::Pending;
    // Unescaped, a NUL would cut the path or the value short unseen.
    pending->rawNul = uri != nullptr && strstr(uri, "%00") != nullptr;
    return pending;
  }

  static MHD_Result access(void *self, MHD_Connection *connection, const char *url,
                           const char *method, const char *, const char *upload, size_t *uploadSize,
                           void **state) {
    Server &server = *static_cast<Server *>(self);
    auto *pending = static_cast<Server::Pending *>(*state);
    if (pending == nullptr) return MHD_NO;
    if (pending->waiting) return static_cast<MHD_Result>(server.answerWaited(connection, *pending));
    if (!pending->started) {
      pending->started = true;
      pending->path = const_cast<char *>(url);
      pending->fd = fdOf(connection);
      if (const MHD_ConnectionInfo *info =
              MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT)) {
        pending->slot = static_cast<Server::Slot *>(info->socket_context);
      }
      const MHD_Result head = checkHead(server, connection, *pending);
      if (pending->refused && pending->slot != nullptr) {
        std::lock_guard<std::mutex> lock(server.mutex_);
        pending->slot->answered = true;
      }
      return head;
    }
    if (*uploadSize > 0) {
      if (pending->tooLarge) {
        // What comes after the answer is read and let go, so that the
        // close does not cut the answer short; a body that goes on is cut.
        pending->discarded += *uploadSize;
        wipeBytes(const_cast<char *>(upload), *uploadSize);
        *uploadSize = 0;
        return pending->discarded > kMaxDiscarded ? MHD_NO : MHD_YES;
      }
      if (pending->body.size() + *uploadSize > kMaxBody) {
        // A body of chunks past the limit: answered as it comes.
        // libmicrohttpd queues no answer before the body is whole, so this
        // one is written on the connection as it stands, and the
        // connection's own side of it closed.
        pending->body.clear();
        pending->tooLarge = true;
        tooLargeNow(connection);
        if (pending->slot != nullptr) {
          std::lock_guard<std::mutex> lock(server.mutex_);
          pending->slot->answered = true;
        }
        pending->discarded = *uploadSize;
        wipeBytes(const_cast<char *>(upload), *uploadSize);
        *uploadSize = 0;
        return MHD_YES;
      }
      for (size_t i = 0; i < *uploadSize; ++i) pending->body.append(upload[i]);
      wipeBytes(const_cast<char *>(upload), *uploadSize);
      *uploadSize = 0;
      return MHD_YES;
    }
    if (pending->tooLarge) return MHD_NO;
    {
      std::lock_guard<std::mutex> lock(server.mutex_);
      if (pending->slot != nullptr) pending->slot->deadline = 0;  // whole
    }
    return static_cast<MHD_Result>(server.respond(connection, *pending, url, method));
  }

  static void tooLargeNow(MHD_Connection *connection) {
    const std::string answer =
        rawRefusal(413, "the body is larger than " + std::to_string(kMaxBody) + " bytes");
    const int fd = fdOf(connection);
    if (fd < 0) return;
    // Far less than an empty socket's buffer: written whole, or not at all.
    if (send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
      shutdown(fd, SHUT_WR);
    }
  }

  // The headers, before any of the body is read: an answer now is the last
  // thing on the connection.
  static MHD_Result checkHead(Server &server, MHD_Connection *connection,
                              Server::Pending &pending) {
    bool busy = false;
    {
      std::lock_guard<std::mutex> lock(server.mutex_);
      busy = server.open_ > server.maxConnections_;
    }
    if (busy) {
      return pending.refused = true,
             refuse(connection, 503,
                    "the server is busy: more than " + std::to_string(server.maxConnections_) +
                        " connections; ask again",
                    "1");
    }
    Framing framing;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &eachHeader, &framing);
    if (framing.bytes > kMaxHeaderBytes) {
      return pending.refused = true,
             refuse(connection, 431,
                    "the headers are larger than " + std::to_string(kMaxHeaderBytes) + " bytes");
    }
    if (framing.badName) {
      return pending.refused = true,
             refuse(connection, 400, "a header's name holds a blank or a separator");
    }
    if (!framing.twice.empty()) {
      return pending.refused = true,
             refuse(connection, 400, framing.twice + " is given more than once");
    }
    if (framing.encodings > 1)
      return pending.refused = true, refuse(connection, 400, "Transfer-Encoding is given twice");
    if (framing.otherCoding) {
      return pending.refused = true,
             refuse(connection, 501, "the only Transfer-Encoding taken is chunked");
    }
    if (framing.lengthsDiffer)
      return pending.refused = true,
             refuse(connection, 400, "Content-Length is given twice, differing");
    if (framing.lengths > 0 && framing.transferEncoding) {
      return pending.refused = true,
             refuse(connection, 400, "Content-Length and Transfer-Encoding are both given");
    }
    if (pending.rawNul)
      return pending.refused = true,
             refuse(connection, 400, "the path or the query holds a NUL (%00)");
    // A path not under the secret is answered as a path not served, before
    // anything of its body is asked for (no 100 Continue), waited for or
    // measured; the body, should it come, is let go as a body too large is.
    const bool body =
        framing.transferEncoding ||
        (framing.lengths > 0 && framing.length.find_first_not_of('0') != std::string::npos);
    if (body && !server.secret_.empty() &&
        !control::underSecret(pending.path, strlen(pending.path), server.secret_)) {
      pending.tooLarge = true;
      return pending.refused = true, refuse(connection, 404, "no such path");
    }
    // A body announced too large is refused before it is sent.
    if (framing.lengths > 0 &&
        (framing.length.size() > 9 || strtoul(framing.length.c_str(), nullptr, 10) > kMaxBody)) {
      pending.tooLarge = true;
      return pending.refused = true,
             refuse(connection, 413,
                    "the body is larger than " + std::to_string(kMaxBody) + " bytes");
    }
    return MHD_YES;
  }

  static void completed(void *self, MHD_Connection *connection, void **state,
                        MHD_RequestTerminationCode) {
    Server &server = *static_cast<Server *>(self);
    auto *pending = static_cast<Server::Pending *>(*state);
    {
      std::lock_guard<std::mutex> lock(server.mutex_);
      if (pending != nullptr) {
        if (pending->path != nullptr) wipeBytes(pending->path, strlen(pending->path));
        if (pending->suspended) server.suspended_.erase(pending->id);
        auto &r = server.requests_;
        r.erase(std::remove(r.begin(), r.end(), pending), r.end());
      }
      // The next request on the connection is timed from now.
      if (const MHD_ConnectionInfo *info =
              MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT)) {
        if (auto *slot = static_cast<Server::Slot *>(info->socket_context)) {
          slot->deadline = nowMs() + kRequestMs;
          slot->receivedBefore = receivedOn(slot->fd);
        }
      }
    }
    delete pending;
    *state = nullptr;
  }

  static void connection(void *self, MHD_Connection *connection, void **context,
                         MHD_ConnectionNotificationCode code) {
    Server &server = *static_cast<Server *>(self);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto *slot = new Server::Slot;
      slot->fd = fdOf(connection);
      slot->deadline = nowMs() + kRequestMs;
      {
        std::lock_guard<std::mutex> lock(server.mutex_);
        server.slots_.insert(slot);
        ++server.open_;
      }
      *context = slot;
      server.nudgeWatcher();
      return;
    }
    auto *slot = static_cast<Server::Slot *>(*context);
    if (slot == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(server.mutex_);
      server.slots_.erase(slot);
      --server.open_;
    }
    delete slot;
    *context = nullptr;
  }

  static ssize_t readStream(void *cls, uint64_t, char *into, size_t max) {
    auto *stream = static_cast<Server::Stream *>(cls);
    Server &server = *stream->server;
    std::unique_lock<std::mutex> lock(server.mutex_);
    if (stream->gone || stream->dropped) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (!stream->backlog.empty()) {
      const size_t n = std::min(max, stream->backlog.size());
      memcpy(into, stream->backlog.data(), n);
      stream->backlog.erase(0, n);
      stream->keepAliveAt = nowMs() + kKeepAliveMs;
      return static_cast<ssize_t>(n);
    }
    if (server.stopping_) return MHD_CONTENT_READER_END_OF_STREAM;
    // Nothing to send: the stream waits as a suspended connection, woken by
    // the next event, its keep-alive or its reader's leaving. Suspended
    // under the lock, so that no event comes unseen in between.
    MHD_suspend_connection(stream->connection);
    server.park(*stream, stream->keepAliveAt);
    lock.unlock();
    server.nudgeWatcher();
    return 0;
  }

  static void freeStream(void *cls) {
    auto *stream = static_cast<Server::Stream *>(cls);
    {
      std::lock_guard<std::mutex> lock(stream->server->mutex_);
      if (stream->suspended) stream->server->suspended_.erase(stream->id);
      stream->server->streams_.erase(stream);
    }
    delete stream;
  }
};

Status Server::start(const Settings &settings, SecretText secret) {
  settings_ = settings;
  secret_ = std::move(secret);
  const Listening &l = settings.listening;
  const bool v6 = l.address.find(':') != std::string::npos;
  const std::string where = "cannot listen on " + hostOf(l);
  sockaddr_storage address = {};
  socklen_t size = 0;
  if (v6) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(l.port));
    inet_pton(AF_INET6, l.address.c_str(), &a->sin6_addr);
    size = sizeof *a;
  } else {
    auto *a = reinterpret_cast<sockaddr_in *>(&address);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(l.port));
    inet_pton(AF_INET, l.address.c_str(), &a->sin_addr);
    size = sizeof *a;
  }
  // Room for every connection, and for the pad's own files: as much as the
  // system allows, and fewer connections if it allows less.
  const rlim_t others = 64;
  rlimit files = {};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    const rlim_t wanted = kMaxConnections + kSpareConnections + others;
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < wanted) {
      files.rlim_cur = files.rlim_max == RLIM_INFINITY ? wanted : std::min(files.rlim_max, wanted);
      setrlimit(RLIMIT_NOFILE, &files);
      getrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < wanted) {
      const rlim_t room = files.rlim_cur > others + kSpareConnections + 16
                              ? files.rlim_cur - others - kSpareConnections
                              : 16;
      maxConnections_ = static_cast<unsigned>(room);
    }
  }
  // The socket is bound here and handed to libmicrohttpd, not bound by
  // it: when it cannot bind, MHD_start_daemon() says only that it did not
  // start (its log has the reason in words of its own, on its own stream),
  // and "cannot listen on 127.0.0.1:8080: Address already in use" needs
  // the system's reason at the moment bind() or listen() failed.
  listen_ = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_ < 0) return Status::failed(systemError(where));
  const int on = 1;
  setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(listen_, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
      listen(listen_, 1024) != 0) {
    const Status failed = Status::failed(systemError(where));
    close(listen_);
    listen_ = -1;
    return failed;
  }
  if (getsockname(listen_, reinterpret_cast<sockaddr *>(&address), &size) == 0) {
    settings_.listening.port = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port
                                        : reinterpret_cast<sockaddr_in *>(&address)->sin_port);
  }
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(watcher_, O_CLOEXEC | O_NONBLOCK) != 0) {
    const Status failed = Status::failed(systemError("cannot make the control server's pipe"));
    close(listen_);
    listen_ = -1;
    return failed;
  }
  // The server's threads take no signal: the program's own thread does,
  // and puts back what it changed.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  daemon_ =
      MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME,
                       0, nullptr, nullptr, &Glue::access, this, MHD_OPTION_LISTEN_SOCKET, listen_,
                       MHD_OPTION_CONNECTION_LIMIT, maxConnections_ + kSpareConnections,
                       // One second more than the watcher's own time for a request: a
                       // request cut short is the watcher's to answer 408, not cut unsaid
                       // by libmicrohttpd at the same moment.
                       MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds + 1,
                       // A header block of kMaxHeaderBytes and more fits, to be answered 431.
                       MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(32 * 1024),
                       MHD_OPTION_URI_LOG_CALLBACK, &Glue::uriLog, this,
                       MHD_OPTION_NOTIFY_COMPLETED, &Glue::completed, this,
                       MHD_OPTION_NOTIFY_CONNECTION, &Glue::connection, this, MHD_OPTION_END);
  if (daemon_ != nullptr) watcherThread_ = std::thread([this] { watch(); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (daemon_ == nullptr) {
    close(listen_);
    listen_ = -1;
    return Status::failed(where + ": the HTTP server did not start");
  }
  return Status();
}

SecretText Server::url() const {
  const std::string root = "http://" + hostOf(settings_.listening) + "/";
  SecretText url;
  url.assign(root.data(), root.size());
  if (!secret_.empty()) {
    url.append(secret_);
    url.append('/');
  }
  return url;
}

std::string Server::where() const {
  return "http://" + hostOf(settings_.listening) + "/" +
         (secret_.empty() ? "" : " (under a secret)");
}

void Server::stop() {
  std::vector<MHD_Connection *> resume;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    std::vector<Waiter *> all;
    for (const auto &w : suspended_) all.push_back(w.second);
    for (Waiter *w : all) {
      w->stopping = true;
      wake(*w, resume);
    }
  }
  nudgeWatcher();
  if (watcherThread_.joinable()) watcherThread_.join();
  // No connection may be left suspended when the server stops.
  resumeAll(resume);
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);  // closes the listening socket
  daemon_ = nullptr;
  listen_ = -1;
  for (int *pipe : {wake_, watcher_}) {
    for (int i = 0; i < 2; ++i) {
      if (pipe[i] >= 0) close(pipe[i]);
      pipe[i] = -1;
    }
  }
  secret_.clear();
}

void Server::park(Waiter &waiter, int64_t deadline) {
  waiter.id = ++nextId_;
  waiter.deadline = deadline;
  waiter.suspended = true;
  waiter.timedOut = false;
  suspended_[waiter.id] = &waiter;
}

void Server::wake(Waiter &waiter, std::vector<MHD_Connection *> &resume) {
  if (!waiter.suspended) return;
  waiter.suspended = false;
  suspended_.erase(waiter.id);
  if (waiter.kind == Waiter::kKeys) {
    requests_.erase(std::remove(requests_.begin(), requests_.end(), &waiter), requests_.end());
  }
  resume.push_back(waiter.connection);
}

// Never under mutex_: libmicrohttpd takes a lock of its own, and holds it
// while it tells of a connection's close.
void Server::resumeAll(const std::vector<MHD_Connection *> &resume) {
  for (MHD_Connection *connection : resume) MHD_resume_connection(connection);
}

void Server::nudgeWatcher() {
  const char nudge = 1;
  if (watcher_[1] >= 0 && write(watcher_[1], &nudge, 1) < 0 && errno != EAGAIN) {
    // Already nudged: the pipe is not empty.
  }
}

// The one thread that waits for the suspended: their clients' leaving,
// their time-outs and keep-alives, and the requests not whole in time.
void Server::watch() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      fds.assign(1, pollfd{watcher_[0], POLLIN, 0});
      ids.assign(1, 0);
      int64_t next = INT64_MAX;
      for (const auto &w : suspended_) {
        // A client that has gone shows as its end of the connection closed.
        fds.push_back(pollfd{w.second->fd, POLLRDHUP, 0});
        ids.push_back(w.first);
        if (w.second->deadline != 0) next = std::min(next, w.second->deadline);
      }
      for (const Slot *slot : slots_) {
        if (slot->deadline != 0) next = std::min(next, slot->deadline);
      }
      if (next != INT64_MAX) {
        timeout =
            static_cast<int>(std::min<int64_t>(std::max<int64_t>(next - nowMs(), 0), INT_MAX));
      }
    }
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
    std::vector<MHD_Connection *> resume;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (fds[0].revents != 0) {
        char drained[256];
        while (read(watcher_[0], drained, sizeof drained) > 0) {
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
        const auto it = suspended_.find(ids[i]);
        if (it == suspended_.end()) continue;
        it->second->gone = true;
        wake(*it->second, resume);
      }
      const int64_t now = nowMs();
      std::vector<Waiter *> due;
      for (const auto &w : suspended_) {
        if (w.second->deadline != 0 && w.second->deadline <= now) due.push_back(w.second);
      }
      for (Waiter *w : due) {
        w->timedOut = true;
        if (w->kind == Waiter::kStream) static_cast<Stream *>(w)->backlog += ":\n\n";
        wake(*w, resume);
      }
      for (Slot *slot : slots_) {
        if (slot->deadline == 0 || slot->deadline > now) continue;
        if (!slot->answered && receivedOn(slot->fd) > slot->receivedBefore) {
          // Its 408 first, with a moment to read it before the cut: a cut
          // with bytes unread may reset the connection, and lose it.
          tellTooSlow(slot->fd);
          shutdown(slot->fd, SHUT_WR);
          slot->answered = true;
          slot->deadline = now + kToldMs;
          continue;
        }
        // libmicrohttpd finds the connection ended, and closes it.
        shutdown(slot->fd, SHUT_RDWR);
        slot->deadline = 0;
      }
    }
    resumeAll(resume);
  }
}

std::string Server::stateNow() const { return stateJson(status_, nowMs(), settings_.playing); }

void Server::broadcast(const std::string &json, std::vector<MHD_Connection *> &resume) {
  const std::string event = eventOf(eventId_, json);
  for (Stream *stream : streams_) {
    if (stream->dropped) continue;
    if (stream->backlog.size() + event.size() > kMaxStreamBacklog) {
      stream->dropped = true;
      std::string().swap(stream->backlog);
    } else {
      stream->backlog += event;
    }
    wake(*stream, resume);
  }
}

void Server::show(const PadStatus &status) {
  std::vector<MHD_Connection *> resume;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    shown_ = true;
    // Counted whether anyone follows or not: a reader back with the id it
    // saw last is not to be told this state is the one it saw.
    ++eventId_;
    if (!streams_.empty()) broadcast(stateNow(), resume);
    std::vector<Waiter *> reached;
    for (const auto &w : suspended_) {
      if (w.second->kind == Waiter::kPoll &&
          (static_cast<Pending *>(w.second)->anyChange ||
           static_cast<Pending *>(w.second)->until == status.session)) {
        reached.push_back(w.second);
      }
    }
    for (Waiter *w : reached) {
      auto *poll = static_cast<Pending *>(w);
      poll->done = true;
      poll->state = stateNow();
      wake(*poll, resume);
    }
  }
  resumeAll(resume);
}

void Server::passed(bool fromHost, const unsigned char *bytes, size_t length) {
  std::vector<MHD_Connection *> resume;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++eventId_;
    if (streams_.empty()) return;
    broadcast(burstJson(fromHost, bytes, length), resume);
  }
  resumeAll(resume);
}

void Server::takeKeys(const Taker &take) {
  std::vector<MHD_Connection *> resume;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    char drained[64];
    while (read(wake_[0], drained, sizeof drained) > 0) {
    }
    std::vector<Pending *> batch;
    batch.swap(requests_);
    for (Pending *request : batch) {
      // A key-by-key session never sends a NUL: it is not typed there, nor
      // counted among the keys sent.
      if (status_.session == PadSession::Keys &&
          request->keys.view().find('\0') != std::string::npos) {
        SecretText kept;
        for (size_t i = 0; i < request->keys.size(); ++i) {
          if (request->keys[i] != 0) kept.append(static_cast<char>(request->keys[i]));
        }
        request->keys = std::move(kept);
      }
      request->taken = take(request->keys);
      request->keys.clear();
      request->done = true;
      wake(*request, resume);
    }
  }
  resumeAll(resume);
}

int Server::respond(MHD_Connection *connection, Pending &pending, const char *url,
                    const char *method) {
  Request request;
  request.method = method;
  request.path = url;
  // A query is measured under the secret alone: any other path is answered
  // by the route as a path not served, whatever it asks.
  if ((MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &eachArgument, &request.query) <
           0 ||
       request.query.size() >= 8) &&
      (secret_.empty() ||
       control::underSecret(request.path.data(), request.path.size(), secret_))) {
    return queue(connection, 400, errorJson("too many query arguments"));
  }
  const struct {
    const char *name;
    bool &has;
    std::string &value;
  } headers[] = {{"Host", request.hasHost, request.host},
                 {"Origin", request.hasOrigin, request.origin},
                 {"Content-Type", request.hasContentType, request.contentType}};
  for (const auto &h : headers) {
    const char *value = header(connection, h.name);
    h.has = value != nullptr;
    if (value != nullptr) h.value = value;
  }
  request.body = std::move(pending.body);
  Route route =
      control::route(request, settings_.listening, secret_.empty() ? nullptr : &secret_);
  // The path holds the secret, or a guess at it: neither is left in freed
  // memory.
  wipeBytes(&request.path[0], request.path.size());
  switch (route.action) {
    case Action::Answer:
      return queue(connection, route.status, route.body, "application/json", route.allow);
    case Action::State: {
      std::lock_guard<std::mutex> lock(mutex_);
      if (shown_ || stopping_) return queue(connection, 200, stateNow());
      // Asked as soon as the URL is out, before the pad has shown a
      // state: the state it shows first is the answer.
      pending.kind = Waiter::kPoll;
      pending.anyChange = true;
      pending.connection = connection;
      pending.waiting = true;
      MHD_suspend_connection(connection);
      park(pending, nowMs() + kFirstStateMs);
      break;
    }
    case Action::WaitState: {
      std::lock_guard<std::mutex> lock(mutex_);
      if (shown_ && status_.session == route.until) return queue(connection, 200, stateNow());
      if (stopping_) return queue(connection, 503, errorJson("the pad is stopping"));
      pending.kind = Waiter::kPoll;
      pending.until = route.until;
      pending.timeoutMs = route.timeoutMs;
      pending.connection = connection;
      pending.waiting = true;
      MHD_suspend_connection(connection);
      park(pending, nowMs() + route.timeoutMs);
      break;
    }
    case Action::Keys: {
      if (!settings_.noTyping.empty()) return queue(connection, 409, errorJson(settings_.noTyping));
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return queue(connection, 503, errorJson("the pad is stopping"));
      pending.kind = Waiter::kKeys;
      pending.keys = std::move(route.keys);
      pending.connection = connection;
      pending.waiting = true;
      MHD_suspend_connection(connection);
      park(pending, nowMs() + kKeysWaitMs);
      requests_.push_back(&pending);
      const char wake = 1;
      if (write(wake_[1], &wake, 1) < 0 && errno != EAGAIN) {
        // The pad is woken by what is already in the pipe.
      }
      break;
    }
    case Action::Events:
      return events(connection, request.method == "HEAD");
    case Action::Asset:
      return queueAsset(connection, *route.asset);
  }
  nudgeWatcher();
  return MHD_YES;
}

int Server::answerWaited(MHD_Connection *connection, Pending &pending) {
  // Its client has closed its side: gone, or only done sending (as
  // "nc -N" is), which no one can tell apart without writing. It is told
  // why it has no answer; to a client that has gone, that is lost.
  if (pending.gone) {
    return refuse(connection, 400,
                  "the client closed its side of the connection before the answer; "
                  "keep it open to wait");
  }
  if (pending.stopping) return queue(connection, 503, errorJson("the pad is stopping"));
  if (pending.kind == Waiter::kPoll) {
    if (pending.done) return queue(connection, 200, pending.state);
    if (pending.anyChange) {
      std::lock_guard<std::mutex> lock(mutex_);
      return queue(connection, 200, stateNow());
    }
    return queue(connection, 408,
                 errorJson(std::string("the session was not ") + sessionWord(pending.until) +
                           " within " + std::to_string(pending.timeoutMs) + " ms"));
  }
  if (!pending.done) return queue(connection, 503, errorJson("the pad did not take the keys"));
  if (pending.taken < 0) return queue(connection, 409, errorJson("no session is open to type in"));
  return queue(connection, 200, "{\"sent\":" + std::to_string(pending.taken) + "}");
}

int Server::events(MHD_Connection *connection, bool head) {
  if (head) return queue(connection, 200, "", "text/event-stream");
  auto *stream = new Stream;
  stream->server = this;
  stream->connection = connection;
  stream->fd = fdOf(connection);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (streams_.size() >= kMaxStreams) {
      delete stream;
      return queue(connection, 429,
                   errorJson("already " + std::to_string(kMaxStreams) + " event streams"));
    }
    // The state at once, whatever the reader saw before it came (back):
    // the state is all there is to know.
    stream->backlog = "retry: " + std::to_string(kRetryMs) + "\n" + eventOf(eventId_, stateNow());
    stream->keepAliveAt = nowMs() + kKeepAliveMs;
    streams_.insert(stream);
  }
  // What the system holds for a reader that does not read is bounded too,
  // not left to grow to the megabytes a socket may buffer.
  if (stream->fd >= 0) {
    const int size = static_cast<int>(kMaxStreamBacklog / 2);
    setsockopt(stream->fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  MHD_Response *response = MHD_create_response_from_callback(
      MHD_SIZE_UNKNOWN, 1024, &Glue::readStream, stream, &Glue::freeStream);
  if (response == nullptr) {
    Glue::freeStream(stream);
    return MHD_NO;
  }
  return sent(connection, MHD_HTTP_OK, response, "text/event-stream");
}

}  // namespace control
}  // namespace pinpad
