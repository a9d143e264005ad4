// SPDX-License-Identifier: MIT
#include "control_server.h"

#include <errno.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <utility>
#include <vector>

#include "clock.h"

namespace pinpad {
namespace control {

// An event stream's reader that has had nothing for this long is sent a
// comment: a reader that has gone is found, and its place freed.
constexpr auto kKeepAlive = std::chrono::seconds(15);

struct Server::Stream {
  Server *server;
  std::string backlog;  // events not yet written
  bool dropped = false; // its reader fell too far behind
};

struct Server::KeysRequest {
  SecretText keys;
  long taken = 0;
  bool done = false;
};

// What a request has sent so far.
struct Server::Pending {
  bool tooLarge = false;
  SecretText body;
};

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

MHD_Result queue(MHD_Connection *connection, int status, const std::string &body,
                 const char *type = "application/json", const char *allow = nullptr) {
  MHD_Response *response = MHD_create_response_from_buffer(
      body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  if (allow != nullptr) MHD_add_response_header(response, "Allow", allow);
  return sent(connection, static_cast<unsigned>(status), response, type);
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

MHD_Result eachArgument(void *into, MHD_ValueKind, const char *key, const char *value) {
  auto *query = static_cast<std::vector<std::pair<std::string, std::string>> *>(into);
  // A request has no business with more than a few.
  if (query->size() >= 8) return MHD_NO;
  query->emplace_back(key != nullptr ? key : "", value != nullptr ? value : "");
  return MHD_YES;
}

std::string systemError(const std::string &what) { return what + ": " + strerror(errno); }

}  // namespace

struct Glue {
  static MHD_Result access(void *self, MHD_Connection *connection, const char *url,
                           const char *method, const char *, const char *upload,
                           size_t *uploadSize, void **state) {
    auto *pending = static_cast<Server::Pending *>(*state);
    if (pending == nullptr) {
      *state = pending = new Server::Pending;
      // A body announced too large is refused before it is sent.
      const char *length = header(connection, "Content-Length");
      if (length != nullptr && (strlen(length) > 9 || strtoul(length, nullptr, 10) > kMaxBody)) {
        pending->tooLarge = true;
        return queue(connection, 413,
                     errorJson("the body is larger than " + std::to_string(kMaxBody) + " bytes"));
      }
      return MHD_YES;
    }
    if (*uploadSize > 0) {
      if (pending->body.size() + *uploadSize > kMaxBody) {
        // A body that goes on and on: the connection is dropped.
        pending->body.clear();
        return MHD_NO;
      }
      for (size_t i = 0; i < *uploadSize; ++i) pending->body.append(upload[i]);
      wipeBytes(const_cast<char *>(upload), *uploadSize);
      *uploadSize = 0;
      return MHD_YES;
    }
    if (pending->tooLarge) return MHD_NO;
    return static_cast<MHD_Result>(
        static_cast<Server *>(self)->respond(connection, *pending, url, method));
  }

  static void completed(void *, MHD_Connection *, void **state, MHD_RequestTerminationCode) {
    delete static_cast<Server::Pending *>(*state);
    *state = nullptr;
  }

  static ssize_t readStream(void *cls, uint64_t, char *into, size_t max) {
    auto *stream = static_cast<Server::Stream *>(cls);
    Server &server = *stream->server;
    std::unique_lock<std::mutex> lock(server.mutex_);
    const auto ready = [&] {
      return !stream->backlog.empty() || stream->dropped || server.stopping_;
    };
    if (!server.changed_.wait_for(lock, kKeepAlive, ready)) {
      static const char kComment[] = ":\n\n";
      const size_t n = std::min(max, sizeof kComment - 1);
      memcpy(into, kComment, n);
      return static_cast<ssize_t>(n);
    }
    if (stream->dropped) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (stream->backlog.empty()) return MHD_CONTENT_READER_END_OF_STREAM;
    const size_t n = std::min(max, stream->backlog.size());
    memcpy(into, stream->backlog.data(), n);
    stream->backlog.erase(0, n);
    return static_cast<ssize_t>(n);
  }

  static void freeStream(void *cls) {
    auto *stream = static_cast<Server::Stream *>(cls);
    {
      std::lock_guard<std::mutex> lock(stream->server->mutex_);
      stream->server->streams_.remove(stream);
    }
    delete stream;
  }
};

bool Server::start(const Settings &settings, std::string &error) {
  settings_ = settings;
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
  listen_ = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_ < 0) return error = systemError(where), false;
  const int on = 1;
  setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(listen_, reinterpret_cast<sockaddr *>(&address), size) != 0 || listen(listen_, 64) != 0) {
    error = systemError(where);
    close(listen_);
    listen_ = -1;
    return false;
  }
  if (getsockname(listen_, reinterpret_cast<sockaddr *>(&address), &size) == 0) {
    settings_.listening.port =
        ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port
                 : reinterpret_cast<sockaddr_in *>(&address)->sin_port);
  }
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = systemError("cannot make the control server's pipe");
    close(listen_);
    listen_ = -1;
    return false;
  }
  // The server's threads take no signal: the program's own thread does,
  // and puts back what it changed.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  daemon_ = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL, 0, nullptr,
      nullptr, &Glue::access, this, MHD_OPTION_LISTEN_SOCKET, listen_,
      MHD_OPTION_CONNECTION_LIMIT, kMaxConnections, MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(16 * 1024),
      MHD_OPTION_THREAD_STACK_SIZE, static_cast<size_t>(256 * 1024), MHD_OPTION_NOTIFY_COMPLETED,
      &Glue::completed, this, MHD_OPTION_END);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (daemon_ == nullptr) {
    error = where + ": the HTTP server did not start";
    close(listen_);
    listen_ = -1;
    return false;
  }
  return true;
}

std::string Server::url() const { return "http://" + hostOf(settings_.listening) + "/"; }

void Server::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);  // closes the listening socket
  daemon_ = nullptr;
  listen_ = -1;
  for (int &fd : wake_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

std::string Server::stateNow() const { return stateJson(status_, nowMs(), settings_.playing); }

void Server::broadcast(const std::string &json) {
  const std::string event = "data: " + json + "\n\n";
  for (Stream *stream : streams_) {
    if (stream->dropped) continue;
    if (stream->backlog.size() + event.size() > kMaxStreamBacklog) {
      stream->dropped = true;
      std::string().swap(stream->backlog);
      continue;
    }
    stream->backlog += event;
  }
}

void Server::show(const PadStatus &status) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    if (!streams_.empty()) broadcast(stateNow());
  }
  changed_.notify_all();
}

void Server::passed(bool fromHost, const unsigned char *bytes, size_t length) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (streams_.empty()) return;
    broadcast(burstJson(fromHost, bytes, length));
  }
  changed_.notify_all();
}

void Server::takeKeys(const Taker &take) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    char drained[64];
    while (read(wake_[0], drained, sizeof drained) > 0) {
    }
    for (KeysRequest *request : requests_) {
      request->taken = take(request->keys);
      request->keys.clear();
      request->done = true;
    }
    requests_.clear();
  }
  changed_.notify_all();
}

int Server::respond(MHD_Connection *connection, Pending &pending, const char *url,
                    const char *method) {
  Request request;
  request.method = method;
  request.path = url;
  if (MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &eachArgument,
                                &request.query) < 0 ||
      request.query.size() >= 8) {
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
  Route route = control::route(request, settings_.listening);
  switch (route.action) {
    case Action::Answer:
      return queue(connection, route.status, route.body, "application/json", route.allow);
    case Action::State: {
      std::lock_guard<std::mutex> lock(mutex_);
      return queue(connection, 200, stateNow());
    }
    case Action::WaitState:
      return waitState(connection, route);
    case Action::Keys:
      return keys(connection, route);
    case Action::Events:
      return events(connection);
    case Action::Asset:
      return queueAsset(connection, *route.asset);
  }
  return MHD_NO;
}

int Server::waitState(MHD_Connection *connection, const Route &route) {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool reached =
      changed_.wait_for(lock, std::chrono::milliseconds(route.timeoutMs),
                        [&] { return status_.session == route.until || stopping_; });
  if (reached && status_.session == route.until) return queue(connection, 200, stateNow());
  return queue(connection, 408,
               errorJson(std::string("the session was not ") + sessionWord(route.until) +
                         " within " + std::to_string(route.timeoutMs) + " ms"));
}

int Server::keys(MHD_Connection *connection, Route &route) {
  if (!settings_.noTyping.empty()) return queue(connection, 409, errorJson(settings_.noTyping));
  KeysRequest request;
  request.keys = std::move(route.keys);
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) return queue(connection, 503, errorJson("the pad is stopping"));
  requests_.push_back(&request);
  const char wake = 1;
  if (write(wake_[1], &wake, 1) < 0 && errno != EAGAIN) {
    // The pad is woken by what is already in the pipe.
  }
  changed_.wait_for(lock, std::chrono::milliseconds(kKeysWaitMs),
                    [&] { return request.done || stopping_; });
  if (!request.done) {
    for (auto it = requests_.begin(); it != requests_.end(); ++it) {
      if (*it == &request) {
        requests_.erase(it);
        break;
      }
    }
    return queue(connection, 503, errorJson("the pad did not take the keys"));
  }
  if (request.taken < 0) return queue(connection, 409, errorJson("no session is open to type in"));
  return queue(connection, 200, "{\"sent\":" + std::to_string(request.taken) + "}");
}

int Server::events(MHD_Connection *connection) {
  auto *stream = new Stream{this, std::string(), false};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (streams_.size() >= kMaxStreams) {
      delete stream;
      return queue(connection, 429,
                   errorJson("already " + std::to_string(kMaxStreams) + " event streams"));
    }
    stream->backlog = "data: " + stateNow() + "\n\n";
    streams_.push_back(stream);
  }
  // What the system holds for a reader that does not read is bounded too,
  // not left to grow to the megabytes a socket may buffer.
  if (const MHD_ConnectionInfo *info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
    const int size = static_cast<int>(kMaxStreamBacklog / 2);
    setsockopt(info->connect_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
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
