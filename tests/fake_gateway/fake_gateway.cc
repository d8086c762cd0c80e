/*
 * Stands in for the gateway over real TLS on loopback, and supplies the network environment that
 * leads a client to it. A client's host name goes through TestResolver to a made-up address,
 * AddressTable turns that address into a loopback port, and the server there shows a certificate
 * from a test CA whose file the environment names. Each request is recorded, shown to the observer
 * and then matched to a scripted reply, which may be slow, cut short or streamed. The server runs
 * on its own thread, so scripts, log and observer are shared under one mutex.
 */
#include "fake_gateway/fake_gateway.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fake_gateway/listen_backlog.h"
#include "fake_gateway/test_ca.h"
#include "gateway/host_check.h"

namespace lumidra::test {

using gateway::IpAddress;
using gateway::SocketAddress;

namespace {

// ASCII header names compare without case. The casts matter: tolower on a negative char is
// undefined.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Matches 192.0.2.x, 198.51.100.x, 203.0.113.x and 2001:db8::/32, ranges reserved for examples, so
// no real host should be behind them.
bool is_documentation(const IpAddress& ip) {
  const auto& b = ip.bytes;
  if (!ip.v6)
    return (b[0] == 192 && b[1] == 0 && b[2] == 2) || (b[0] == 198 && b[1] == 51 && b[2] == 100) ||
           (b[0] == 203 && b[1] == 0 && b[2] == 113);
  return b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8;
}

// For IPv4 the whole 127.x.x.x block counts; for IPv6 only ::1 does.
bool is_loopback(const IpAddress& ip) {
  if (!ip.v6) return ip.bytes[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (ip.bytes[i] != 0) return false;
  return ip.bytes[15] == 1;
}

IpAddress loopback_like(const IpAddress& ip) {
  return ip.v6 ? *IpAddress::parse("::1") : *IpAddress::parse("127.0.0.1");
}

}  // namespace

FakeReply FakeReply::json(int status, std::string body) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

FakeReply FakeReply::text(int status, std::string body, std::string content_type) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

// Each piece is sent as its own write after its own delay, so a test decides where the stream is
// split.
FakeReply FakeReply::event_stream(std::vector<Piece> pieces) {
  FakeReply r;
  r.status = 200;
  r.content_type = "text/event-stream";
  r.pieces = std::move(pieces);
  return r;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// A malformed address aborts the test program at once. An empty list is stored as a successful
// answer with no addresses, which is not the same as fail.
void TestResolver::set(const std::string& host, std::vector<std::string> addresses) {
  std::vector<IpAddress> ips;
  for (const auto& a : addresses) {
    auto ip = IpAddress::parse(a);
    if (!ip) {
      std::fprintf(stderr, "TestResolver: not an address: %s\n", a.c_str());
      std::abort();
    }
    ips.push_back(*ip);
  }
  std::lock_guard lock(mu_);
  table_[host] = std::move(ips);
}

// With no table entry, resolve returns its lookup error, just as for a host never set. A delay set
// for the host still applies.
void TestResolver::fail(const std::string& host) {
  std::lock_guard lock(mu_);
  table_.erase(host);
}

void TestResolver::delay(const std::string& host, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delays_[host] = delay;
}

int TestResolver::calls() const {
  std::lock_guard lock(mu_);
  return total_;
}

int TestResolver::calls_for(const std::string& host) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(host);
  return it == calls_.end() ? 0 : it->second;
}

// Counts the call before the outcome is known, so failed lookups are counted too. The answer is
// copied under the lock and the sleep comes after it, so a slow host does not block lookups of
// others.
Result<std::vector<IpAddress>> TestResolver::resolve(const std::string& host) {
  std::chrono::milliseconds wait{0};
  std::optional<std::vector<IpAddress>> answer;
  {
    std::lock_guard lock(mu_);
    ++total_;
    ++calls_[host];
    if (auto it = delays_.find(host); it != delays_.end()) wait = it->second;
    if (auto it = table_.find(host); it != table_.end()) answer = it->second;
  }
  if (wait.count() > 0) std::this_thread::sleep_for(wait);
  if (!answer) return make_error("failed to lookup address information: Name or service not known");
  return *answer;
}

// The address is parsed and printed again so that the key has the same spelling translate looks
// up. It must be a valid address.
void AddressTable::route(const std::string& ip, std::uint16_t loopback_port) {
  std::lock_guard lock(mu_);
  routes_[IpAddress::parse(ip)->to_string()] = loopback_port;
}

std::optional<SocketAddress> AddressTable::translate(const SocketAddress& peer) const {
  std::lock_guard lock(mu_);
  peers_.push_back(peer);
  if (auto it = routes_.find(peer.ip.to_string()); it != routes_.end()) {
    ++translations_;
    return SocketAddress{loopback_like(peer.ip), it->second};
  }
  if (is_loopback(peer.ip)) return peer;
  if (is_documentation(peer.ip)) {
    ++translations_;
    return SocketAddress{loopback_like(peer.ip), default_port_};
  }
  return std::nullopt;
}

std::vector<SocketAddress> AddressTable::peers() const {
  std::lock_guard lock(mu_);
  return peers_;
}

int AddressTable::translations() const {
  std::lock_guard lock(mu_);
  return translations_;
}

// Gives a port where a connection should be refused: the kernel picks a free one, nothing ever
// listens on it, and it is released again. Another process could take it later, so use it soon.
std::uint16_t closed_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

namespace {

// The two download hosts here are also the default extra names in the server certificate; a host
// missing from either side would fail at lookup or at the TLS name check.
std::shared_ptr<TestResolver> default_resolver() {
  auto resolver = std::make_shared<TestResolver>();
  resolver->set(FakeGateway::gateway_host(), {FakeGateway::kGatewayAddress});
  resolver->set("dl.example.net", {"203.0.113.10"});
  resolver->set("downloads.example.net", {"203.0.113.11"});
  return resolver;
}

gateway::NetworkEnvironment environment_of(std::shared_ptr<TestResolver> resolver,
                                           std::shared_ptr<AddressTable> table, const std::string& ca_file) {
  gateway::NetworkEnvironment env;
  env.resolver = std::move(resolver);
  env.ca_file = ca_file;
  // The lambda owns a share of the table, so an environment can outlive whoever made it.
  env.translate = [table](const SocketAddress& peer) { return table->translate(peer); };
  return env;
}

}  // namespace

// Each call builds a fresh resolver and table, so nothing set on one environment shows in another.
gateway::NetworkEnvironment loopback_environment(std::uint16_t port, const std::string& ca_file) {
  return environment_of(default_resolver(), std::make_shared<AddressTable>(port), ca_file);
}

struct FakeGateway::Impl {
  std::unique_ptr<httplib::SSLServer> server;
  std::unique_ptr<ListenBacklog> backlog;
  std::thread thread;
  mutable std::mutex mu;
  std::map<std::string, std::vector<FakeReply>> routes;
  // Replies already handed out per route; script sets it back to 0.
  std::map<std::string, std::size_t> served;
  std::vector<RecordedRequest> log;
  std::function<void(const RecordedRequest&)> observer;

  std::optional<FakeReply> next_reply(const std::string& method, const std::string& path) {
    std::lock_guard lock(mu);
    const std::string key = method + " " + path;
    std::string chosen;
    if (routes.count(key)) {
      chosen = key;
    } else {
      for (const auto& [route, replies] : routes) {
        if (route.empty() || route.back() != '*') continue;
        std::string prefix = route.substr(0, route.size() - 1);
        if (key.compare(0, prefix.size(), prefix) == 0 && prefix.size() > chosen.size()) chosen = route;
      }
    }
    if (chosen.empty()) return std::nullopt;
    auto& replies = routes[chosen];
    if (replies.empty()) return std::nullopt;
    std::size_t& i = served[chosen];
    // The index stops at the last reply: with three replies, five requests get 0, 1, 2, 2, 2.
    FakeReply reply = replies[std::min(i, replies.size() - 1)];
    ++i;
    return reply;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    std::size_t q = req.target.find('?');
    // Without a query q is npos, and substr then takes the whole target.
    rec.path = req.target.substr(0, q);
    rec.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      // cpp-httplib files the socket's addresses among the headers.
      if (iequals(k, "REMOTE_ADDR") || iequals(k, "REMOTE_PORT") || iequals(k, "LOCAL_ADDR") ||
          iequals(k, "LOCAL_PORT"))
        continue;
      rec.headers.emplace_back(k, v);
    }
    rec.body = req.body;
    rec.at = std::chrono::steady_clock::now();
    if (req.ssl) {
      const char* sni = SSL_get_servername(req.ssl, TLSEXT_NAMETYPE_host_name);
      if (sni) rec.sni = sni;
    }
    std::function<void(const RecordedRequest&)> notify;
    {
      std::lock_guard lock(mu);
      log.push_back(rec);
      // The observer is copied and called without the lock, so it may call back into the gateway.
      // A script it sets there already applies to this request, whose reply is chosen afterwards.
      notify = observer;
    }
    if (notify) notify(rec);

    auto reply = next_reply(rec.method, rec.path);
    if (!reply) {
      res.status = 404;
      res.set_content(R"({"error":{"code":"NOT_FOUND","message":"no scripted reply"}})", "application/json");
      return;
    }
    if (reply->delay.count() > 0) std::this_thread::sleep_for(reply->delay);
    if (!reply->wait_for_file.empty()) {
      // Lets a test hold the reply until it creates the file. After 60 seconds the reply goes out
      // anyway, so a failed test cannot hang the server for good.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      std::error_code ec;
      while (!std::filesystem::exists(reply->wait_for_file, ec) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (reply->drop) {
      // Shutting the socket beneath TLS means the 500 set below cannot reach the client, which
      // sees the connection end instead.
      if (req.ssl) shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
      res.status = 500;
      return;
    }
    res.status = reply->status;
    for (const auto& [k, v] : reply->headers) res.set_header(k, v);
    // The first of these body modes that is set wins. The providers run after this handler has
    // returned, so whatever they read is held by shared_ptr or copied into them.
    if (reply->shared_body) {
      auto body = reply->shared_body;
      res.set_content_provider(body->size(), reply->content_type,
                               [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 sink.write(body->data() + offset, std::min(length, body->size() - offset));
                                 return true;
                               });
    } else if (reply->total_length) {
      auto head = std::make_shared<std::string>(reply->body);
      const std::uint64_t total = *reply->total_length;
      // Makes a body of any size without storing it: the real bytes first, then filler. With a
      // 10-byte body and a total of 100000 the writes are 10, 65536 and 34454 bytes.
      auto provide = [head, total](std::size_t offset, httplib::DataSink& sink) {
        static const std::string filler(1 << 16, 'v');
        if (offset >= total) return false;
        if (offset < head->size()) {
          sink.write(head->data() + offset, std::min<std::size_t>(head->size() - offset, total - offset));
        } else {
          sink.write(filler.data(), static_cast<std::size_t>(std::min<std::uint64_t>(filler.size(), total - offset)));
        }
        return true;
      };
      if (reply->chunked) {
        res.set_chunked_content_provider(reply->content_type, [provide, total](std::size_t offset, httplib::DataSink& sink) {
          // A chunked body has no length to end it, so the end must be told with done; a false
          // return would break it off.
          if (offset >= total) {
            sink.done();
            return true;
          }
          return provide(offset, sink);
        });
      } else {
        res.set_content_provider(static_cast<std::size_t>(total), reply->content_type,
                                 [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   return provide(offset, sink);
                                 });
      }
    } else if (!reply->pieces.empty()) {
      auto stream = std::make_shared<FakeReply>(*reply);
      // The provider's offset counts bytes, not pieces, so the position in the list is kept apart.
      auto next = std::make_shared<std::size_t>(0);
      res.set_chunked_content_provider(stream->content_type, [stream, next](std::size_t, httplib::DataSink& sink) {
        if (*next < stream->pieces.size()) {
          const auto& piece = stream->pieces[(*next)++];
          if (piece.delay.count() > 0) std::this_thread::sleep_for(piece.delay);
          // An empty piece writes nothing and serves as a pause.
          if (!piece.bytes.empty()) return sink.write(piece.bytes.data(), piece.bytes.size());
          return true;
        }
        // Keeps the stream open and silent after the last piece, before it either ends or breaks
        // off.
        if (stream->hold_after.count() > 0) std::this_thread::sleep_for(stream->hold_after);
        if (stream->cut_after) return false;  // no closing chunk: the body breaks off
        sink.done();
        return true;
      });
    } else if (reply->chunked) {
      auto body = std::make_shared<std::string>(reply->body);
      auto content_type = reply->content_type;
      // At least one byte a time, or a chunk size of 0 would never reach the end. A 10-byte body
      // with chunk size 4 goes out as 4, 4 and 2, with the pause before each.
      const std::size_t chunk = std::max<std::size_t>(1, reply->chunk_size);
      const auto pause = reply->chunk_delay;
      res.set_chunked_content_provider(content_type, [body, chunk, pause](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= body->size()) {
          sink.done();
          return true;
        }
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
        std::size_t n = std::min<std::size_t>(chunk, body->size() - offset);
        sink.write(body->data() + offset, n);
        return true;
      });
    } else if (reply->declared_length) {
      // For a Content-Length that is larger than the body: with 100 declared and 40 present, the
      // client gets 40 bytes and then a broken transfer.
      auto body = std::make_shared<std::string>(reply->body);
      res.set_content_provider(*reply->declared_length, reply->content_type,
                               [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 if (offset >= body->size()) return false;  // the declared rest never comes
                                 std::size_t n = std::min(length, body->size() - offset);
                                 sink.write(body->data() + offset, n);
                                 return true;
                               });
    } else {
      res.set_content(reply->body, reply->content_type.c_str());
    }
  }
};

// Taken from the built-in URL, so the certificate and the resolver follow when that changes. Empty
// if the URL does not parse.
std::string FakeGateway::gateway_host() {
  auto url = gateway::parse_https_url(config::builtin_gateway_url());
  return url.ok() ? url->host->bare() : "";
}

FakeGateway::FakeGateway(std::size_t handler_threads)
    : FakeGateway({"dl.example.net", "downloads.example.net"}, handler_threads) {}

// The order matters: the certificate must exist before the TLS server, the handlers and task queue
// must be in place before the thread listens, and the port is known only after the bind. The
// constructor returns once the server is running, so a client may connect at once.
FakeGateway::FakeGateway(std::vector<std::string> extra_names, std::size_t handler_threads)
    : impl_(std::make_unique<Impl>()) {
  std::vector<std::string> names{gateway_host()};
  names.insert(names.end(), extra_names.begin(), extra_names.end());
  ca_ = std::make_unique<TestCa>(names);

  char dir_template[] = "/tmp/lumidra-fake-gateway-XXXXXX";
  if (!mkdtemp(dir_template)) std::abort();
  ca_dir_ = dir_template;
  ca_file_ = ca_dir_ + "/ca.pem";
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // client is given its path.
  std::ofstream(ca_file_) << ca_->ca_pem();

  impl_->server = std::make_unique<httplib::SSLServer>(ca_->server_cert(), ca_->server_key());
  if (!impl_->server->is_valid()) {
    std::fprintf(stderr, "fake gateway: TLS set-up failed\n");
    std::abort();
  }
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  impl_->server->Get(".*", handler);
  impl_->server->Post(".*", handler);
  impl_->server->Put(".*", handler);
  impl_->server->Delete(".*", handler);
  impl_->server->Patch(".*", handler);
  impl_->server->Options(".*", handler);
  // One request per connection, so each request makes its own TLS handshake and records its own
  // SNI.
  impl_->server->set_keep_alive_max_count(1);
  impl_->backlog = std::make_unique<ListenBacklog>(*impl_->server);
  // Zero keeps the library's own pool. A handler thread stays busy through a reply's delays, so
  // this number limits how many slow replies can overlap.
  if (handler_threads > 0)
    impl_->server->new_task_queue = [handler_threads] { return new httplib::ThreadPool(handler_threads); };
  int port = impl_->server->bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "fake gateway: cannot listen on loopback\n");
    std::abort();
  }
  port_ = static_cast<std::uint16_t>(port);
  impl_->backlog->widen();
  impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  resolver_ = default_resolver();
  addresses_ = std::make_shared<AddressTable>(port_);
}

// The server thread must end before impl_ goes, because its handlers use it. The CA file is
// removed too, so an environment kept longer names a path that is gone.
FakeGateway::~FakeGateway() {
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  std::error_code ec;
  std::filesystem::remove_all(ca_dir_, ec);
}

const std::string& FakeGateway::ca_pem() const { return ca_->ca_pem(); }

// Replaces the route's list and starts it from the first reply, even if the earlier list was
// partly served.
void FakeGateway::script(const std::string& route, std::vector<FakeReply> replies) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[route] = std::move(replies);
  impl_->served[route] = 0;
}

void FakeGateway::clear_script() {
  std::lock_guard lock(impl_->mu);
  impl_->routes.clear();
  impl_->served.clear();
}

std::vector<RecordedRequest> FakeGateway::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::size_t FakeGateway::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log.size();
}

// Empties only the log; routes keep their place in their reply lists.
void FakeGateway::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

void FakeGateway::set_observer(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lock(impl_->mu);
  impl_->observer = std::move(observer);
}

// Shares this gateway's resolver and address table, so later changes to them also reach
// environments already handed out.
gateway::NetworkEnvironment FakeGateway::environment() const {
  return environment_of(resolver_, addresses_, ca_file_);
}

}  // namespace lumidra::test
