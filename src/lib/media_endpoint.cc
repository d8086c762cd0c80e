#include "lib/media_endpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/hex.h"
#include "common/io.h"
#include "common/random.h"
#include "common/unique_fd.h"
#include "lib/http_answer.h"
#include "lib/manifest.h"
#include "lib/z85.h"

namespace lumidra::lib {
namespace {
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Fields keep their order and their duplicates, which lets route notice a repeated Host. The views
// returned by all() and first() point into this object and must not outlive it.
struct Request {
  std::string method;
  std::string target;
  bool http10 = false;
  std::vector<std::pair<std::string, std::string>> headers;

  std::vector<std::string_view> all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : headers) {
      if (http_iequals(k, name)) out.push_back(v);
    }
    return out;
  }
  std::string_view first(std::string_view name) const {
    auto v = all(name);
    return v.empty() ? std::string_view() : v.front();
  }
};

// The request line and header fields; nullopt for anything malformed
// (folded lines, a field without a colon, an unknown protocol).
std::optional<Request> parse_request(std::string_view text) {
  // Takes the text up to and including the blank line, as read_request delivers it; a line without
  // its CRLF is refused.
  Request r;
  std::size_t eol = text.find("\r\n");
  if (eol == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(0, eol);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are allowed: "GET /a b HTTP/1.1" has three and is refused rather than
  // guessed at.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return std::nullopt;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view version = line.substr(sp2 + 1);
  if (version == "HTTP/1.0") {
    r.http10 = true;
  } else if (version != "HTTP/1.1") {
    return std::nullopt;
  }
  if (r.method.empty() || r.target.empty()) return std::nullopt;
  text.remove_prefix(eol + 2);
  while (!text.empty()) {
    eol = text.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    line = text.substr(0, eol);
    text.remove_prefix(eol + 2);
    if (line.empty()) break;  // the blank line that ends the headers
    if (line.front() == ' ' || line.front() == '\t') return std::nullopt;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view name = line.substr(0, colon);
    // "Host : x" would otherwise be stored under "Host " with the space, and lookups for "Host"
    // would miss it.
    if (name.back() == ' ' || name.back() == '\t') return std::nullopt;
    r.headers.emplace_back(std::string(name), std::string(trim_ows(line.substr(colon + 1))));
  }
  return r;
}

// Matches whole list items without regard to case: "keep-alive, Close" contains "close", "closed"
// does not.
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    if (http_iequals(trim_ows(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Keeps the descriptor out of programs this process executes; an inherited copy would hold the
// port or connection open after it is closed here.
void set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

class Connection;

}  // namespace

// The token, host, base and port are written before the thread starts and only read afterwards.
// The scope is held by reference.
struct MediaEndpoint::Impl {
  Impl(const AssetScope& s, MediaEndpointOptions o) : scope(s), options(o) {}

  const AssetScope& scope;
  MediaEndpointOptions options;
  std::string token;
  std::string host;  // "127.0.0.1:PORT", what every request's Host must say
  std::string base;
  std::uint16_t port = 0;
  // Declared before the I/O context: connections still owned by its handlers
  // leave this set when the context is destroyed.
  std::unordered_set<Connection*> live;
  bool stopping = false;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_retry{io};
  std::thread thread;

  void accept();
  void stop_all();
  HttpAnswer route(const Request& req) const;
};

namespace {

// Owned by the handlers of its pending operations, each holding a shared_ptr; once none is
// pending, the object is destroyed. `live` holds raw pointers that own nothing. One exchange runs
// read_request, on_headers, send, send_chunk until the file part is sent, then finish, with one
// timer guarding whichever phase is active.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(MediaEndpoint::Impl& server, tcp::socket socket)
      : server_(server),
        socket_(std::move(socket)),
        timer_(server.io),
        in_(server.options.max_header_bytes),
        chunk_(server.options.chunk_bytes) {}
  ~Connection() { server_.live.erase(this); }

  // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
  // object.
  void start() {
    server_.live.insert(this);
    read_request(server_.options.header_timeout);
  }

  // May be called repeatedly. Operations still pending complete later with an error and keep the
  // object alive until then, so each handler tests closed_ before it does anything.
  void close() {
    if (closed_) return;
    closed_ = true;
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
    file_.reset();
    server_.live.erase(this);
  }

 private:
  // One deadline for the phase now starting; when it passes, the connection goes.
  void arm(std::chrono::milliseconds d) {
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this()](std::error_code ec) {
      if (ec || self->closed_) return;
      // Re-arming cancels a waiting timer, but a wait that had already expired and was queued
      // still arrives without an error. An expiry in the future shows that it belongs to an
      // earlier phase.
      if (self->timer_.expiry() > Clock::now()) return;  // re-armed meanwhile
      self->close();
    });
  }

  void read_request(std::chrono::milliseconds deadline) {
    if (closed_) return;
    arm(deadline);
    asio::async_read_until(socket_, in_, "\r\n\r\n", [self = shared_from_this()](std::error_code ec, std::size_t n) {
      self->on_headers(ec, n);
    });
  }

  void on_headers(std::error_code ec, std::size_t n) {
    if (closed_) return;
    // in_ is limited to max_header_bytes, and a full buffer without a blank line is reported as
    // not_found.
    if (ec == asio::error::not_found) {  // the headers outgrew the buffer
      head_request_ = false;
      keep_alive_ = false;
      drain_after_ = true;
      return send(status_answer(431));
    }
    if (ec) return close();
    std::string text(asio::buffers_begin(in_.data()), asio::buffers_begin(in_.data()) + static_cast<std::ptrdiff_t>(n));
    // The read may have fetched bytes past the blank line. Only the n header bytes are removed, so
    // the start of a following request stays in in_ for the next read_request.
    in_.consume(n);
    std::optional<Request> req = parse_request(text);
    if (!req) {
      head_request_ = false;
      keep_alive_ = false;
      drain_after_ = true;
      return send(status_answer(400));
    }
    // Request bodies are never read: a request that has one is answered and
    // the connection ends, so its bytes cannot be taken for a next request.
    bool has_body = !req->all("Transfer-Encoding").empty() ||
                    (!req->first("Content-Length").empty() && req->first("Content-Length") != "0");
    head_request_ = req->method == "HEAD";
    // HTTP/1.0 requests end the connection whatever their Connection header says.
    keep_alive_ = !req->http10 && !has_body && !has_token(req->first("Connection"), "close");
    drain_after_ = has_body;
    send(server_.route(*req));
  }

  void send(HttpAnswer answer) {
    if (closed_) return;
    remaining_ = 0;
    if (answer.file && !head_request_) {
      // The file may have changed since the scope check: stream only what is
      // still there, from the file that was checked.
      auto opened = open_regular_file(answer.file->path);
      // The 404 replaces the whole answer, including its range headers and its file, so remaining_
      // stays 0 and no chunk follows. HEAD skips this block and reports the slice's length without
      // opening the file.
      if (!opened.ok() || opened->size() < answer.file->offset + answer.file->length) {
        answer = status_answer(404);
      } else {
        file_ = std::move(opened->fd);
        offset_ = answer.file->offset;
        remaining_ = answer.file->length;
      }
    }
    // Must be taken before the body is moved out below, or the length would be 0. For HEAD it is
    // the length a GET would have.
    std::uint64_t length = answer.body_size();
    head_.clear();
    head_ += "HTTP/1.1 " + std::to_string(answer.status) + " " + status_reason(answer.status) + "\r\n";
    for (const auto& [k, v] : answer.headers) head_ += k + ": " + v + "\r\n";
    head_ += "Content-Length: " + std::to_string(length) + "\r\n";
    head_ += "Access-Control-Allow-Origin: " + std::string(manifest::kPageOrigin) + "\r\n";
    head_ += "X-Content-Type-Options: nosniff\r\n";
    head_ += keep_alive_ ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    // Only `body` and `file` are sent: static_body would count in the length but not be written.
    // The answers route returns do not set it.
    body_ = head_request_ || answer.file ? std::string() : std::move(answer.body);
    arm(server_.options.write_timeout);
    // The buffers only point at head_ and body_, so both must be members that stay unchanged until
    // the write completes.
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(body_)};
    asio::async_write(socket_, buffers, [self = shared_from_this()](std::error_code ec, std::size_t) {
      if (self->closed_) return;
      if (ec) return self->close();
      self->send_chunk();
    });
  }

  // One chunk is in flight at a time, so a file of any size needs just chunk_ as memory. A pread
  // shorter than asked for is fine: the next round continues from the new offset.
  void send_chunk() {
    if (remaining_ == 0) return finish();
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, chunk_.size()));
    ssize_t got;
    do {
      got = ::pread(file_.get(), chunk_.data(), want, static_cast<off_t>(offset_));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return close();  // shrunk under us: the client sees a short body
    // The deadline restarts with each chunk, so a long download may take any time as long as every
    // single chunk gets through in time.
    arm(server_.options.write_timeout);
    asio::async_write(socket_, asio::buffer(chunk_.data(), static_cast<std::size_t>(got)),
                      [self = shared_from_this()](std::error_code ec, std::size_t n) {
                        if (self->closed_) return;
                        if (ec) return self->close();
                        self->offset_ += n;
                        self->remaining_ -= n;
                        self->send_chunk();
                      });
  }

  void finish() {
    // Released before waiting for the next request, so an idle connection holds no file open.
    file_.reset();
    body_.clear();
    // The idle deadline covers both the wait and the arrival of the complete next header block.
    if (keep_alive_) return read_request(server_.options.idle_timeout);
    if (!drain_after_) return close();
    // Closing with unread request bytes would reset the connection and could
    // destroy the answer on its way: stop sending, read what is left for a
    // moment, then close.
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    // Armed once and not renewed by drain(), so a client that keeps sending is still cut off after
    // one second.
    arm(std::chrono::milliseconds(1000));
    drain();
  }

  // The bytes read overwrite chunk_ and are discarded; the loop ends when the client closes, on an
  // error or at the deadline.
  void drain() {
    socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](std::error_code ec, std::size_t) {
      if (self->closed_) return;
      if (ec) return self->close();
      self->drain();
    });
  }

  MediaEndpoint::Impl& server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  asio::streambuf in_;
  std::vector<char> chunk_;
  std::string head_;
  std::string body_;
  UniqueFd file_;
  std::uint64_t offset_ = 0;
  std::uint64_t remaining_ = 0;
  bool head_request_ = false;
  bool keep_alive_ = false;
  bool drain_after_ = false;
  bool closed_ = false;
};

}  // namespace

HttpAnswer MediaEndpoint::Impl::route(const Request& req) const {
  auto hosts = req.all("Host");
  // The comparison is exact: a missing or repeated Host gets 403, and so does "localhost" with the
  // right port.
  if (hosts.size() != 1 || hosts.front() != host) return status_answer(403);
  std::string_view target = req.target;
  if (target.empty() || target.front() != '/') return status_answer(400);
  if (auto q = target.find_first_of("?#"); q != std::string_view::npos) target = target.substr(0, q);
  // A wrong token gets the same answer as a name that does not exist: the
  // caller learns nothing, not even that the files behind it are guarded.
  std::size_t slash = target.find('/', 1);
  if (slash == std::string_view::npos || !keys_equal(target.substr(1, slash - 1), token)) return status_answer(404);
  std::string path;
  // "/TOKEN/%2Ftmp%2Fa.png" leaves "%2Ftmp%2Fa.png" here, decoded to "/tmp/a.png". Decoding comes
  // after the query is cut off, so an encoded "%3F" remains part of the file name.
  if (!percent_decode(target.substr(slash + 1), path)) return status_answer(400);
  return answer_local_file(scope, path, req.method, req.first("Range"));
}

// Keeps a single accept pending and renews it from its own handler; the paths that return without
// doing so are stopping and the error cases, where the retry timer takes over.
void MediaEndpoint::Impl::accept() {
  acceptor.async_accept([this](std::error_code ec, tcp::socket socket) {
    if (stopping) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Out of descriptors or similar: try again shortly rather than spin.
      accept_retry.expires_after(std::chrono::milliseconds(50));
      accept_retry.async_wait([this](std::error_code e) {
        if (!e && !stopping) accept();
      });
      return;
    }
    set_cloexec(socket.native_handle());
    // Above the limit the socket is accepted and closed at once without an HTTP answer, so the
    // client does not hang in the backlog.
    if (live.size() >= options.max_connections) {
      std::error_code ignored;
      socket.close(ignored);
    } else {
      // The temporary shared_ptr ends with this statement; the handlers registered by start() hold
      // the connection from then on.
      std::make_shared<Connection>(*this, std::move(socket))->start();
    }
    accept();
  });
}

void MediaEndpoint::Impl::stop_all() {
  stopping = true;
  std::error_code ignored;
  acceptor.close(ignored);
  accept_retry.cancel();
  // close() erases from `live`, which would invalidate an iterator over it, so the loop walks a
  // copy.
  std::vector<Connection*> all(live.begin(), live.end());
  for (Connection* c : all) c->close();
}

// The scope is kept by reference and must outlive the endpoint. Any failure returns an error
// before the thread exists.
Result<std::unique_ptr<MediaEndpoint>> MediaEndpoint::start(const AssetScope& scope, MediaEndpointOptions options) {
  auto impl = std::make_unique<Impl>(scope, options);
  std::array<std::uint8_t, 16> raw{};
  if (auto r = fill_random(raw); !r.ok()) return make_error(r.message());
  // 16 random bytes become 32 hex digits, new at every start, so URLs from an earlier endpoint
  // stop working.
  impl->token = hex_lower(raw);

  std::error_code ec;
  // Port 0 lets the system pick a free one, which is why it is read back with local_endpoint. Each
  // step runs only if those before it succeeded, so `ec` still holds the first failure at the
  // single check.
  tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(loopback.protocol(), ec);
  if (!ec) set_cloexec(impl->acceptor.native_handle());
  if (!ec) impl->acceptor.bind(loopback, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint bound;
  if (!ec) bound = impl->acceptor.local_endpoint(ec);
  if (ec) return make_error("cannot listen on 127.0.0.1: " + ec.message());
  impl->port = bound.port();
  impl->host = "127.0.0.1:" + std::to_string(impl->port);
  impl->base = "http://" + impl->host + "/" + impl->token + "/";
  // Must come before the thread starts: run() returns at once when the context has no work.
  impl->accept();
  // The Impl stays at the same address when its unique_ptr is moved, so the thread's pointer
  // remains valid.
  Impl* p = impl.get();
  impl->thread = std::thread([p] { p->io.run(); });
  return std::unique_ptr<MediaEndpoint>(new MediaEndpoint(std::move(impl)));
}

MediaEndpoint::MediaEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MediaEndpoint::~MediaEndpoint() {
  Impl* p = impl_.get();
  // Posted rather than called, because the sockets and `live` belong to the I/O thread. The
  // destructor then blocks until that thread ends, so it must not run on it.
  asio::post(p->io, [p] { p->stop_all(); });
  // Every handler sees its connection closed and starts nothing new, so the
  // loop runs out of work and returns.
  if (p->thread.joinable()) p->thread.join();
}

// Fixed before start() returns, so it can be read from any thread without a lock; the same holds
// for base_url().
std::uint16_t MediaEndpoint::port() const { return impl_->port; }

const std::string& MediaEndpoint::base_url() const { return impl_->base; }

}  // namespace lumidra::lib
