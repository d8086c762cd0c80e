#pragma once
// The HTTP client every gateway request and download goes out through
// (libcurl underneath, one transfer per send, no connection reuse).
//
// A client holds settings only: the total timeout, the proxy decision and, for
// downloads, the pinned addresses of one host. Each send builds a fresh
// transfer. The response body is read as the request's BodyPolicy decides once
// the status and headers are known, so a caller can drop a body unread, cap
// it, or stream it.
//
// Usage, from a coroutine command body (lib/async.h):
//   LUMIDRA_CO_TRY(HttpClient client, build_http_client(30, services.net));
//   Request req = make_request("POST", endpoint_url(base, "/v1/tasks"));
//   add_header(req, "Authorization", "Bearer " + token, true);
//   req.body = json_text;
//   req.body_policy = [](const ResponseHead& head) { return BodyPlan::buffer(kCap); };
//   SendResult r = co_await client.send_async(req);          // no thread held meanwhile
//   SendResult f = co_await send_with_direct_fallback_async(client, req, 15);
// Streaming a body to a file: BodyPlan::stream(sink), where the sink gets each
// piece as it arrives (on a task thread, so keep it short: an fd write) and
// returns false to stop. send() is the same transfer driven on the calling
// thread, for callers that may block.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "gateway/net.h"
#include "gateway/url.h"
#include "lib/task_runtime.h"

namespace lumidra::gateway {

struct HttpHeader {
  std::string name;
  std::string value;
  bool sensitive = false;  // never shown in any diagnostic output
};

struct ResponseHead {
  int status = 0;
  std::vector<HttpHeader> headers;              // in arrival order, names as sent
  std::optional<std::uint64_t> content_length;  // declared before any data
  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct BodyPlan {
  enum class Kind { kBuffer, kDiscard, kStream };
  Kind kind = Kind::kBuffer;
  std::uint64_t cap = UINT64_MAX;                 // kBuffer: bytes kept at most
  std::function<bool(std::string_view)> sink;     // kStream: false stops the transfer

  static BodyPlan buffer(std::uint64_t cap = UINT64_MAX) { return {Kind::kBuffer, cap, {}}; }
  static BodyPlan discard() { return {Kind::kDiscard, 0, {}}; }
  static BodyPlan stream(std::function<bool(std::string_view)> sink) {
    return {Kind::kStream, UINT64_MAX, std::move(sink)};
  }
};
using BodyPolicy = std::function<BodyPlan(const ResponseHead&)>;

enum class BodyState { kComplete, kDiscarded, kOverCap, kReadError, kSinkStopped };

struct Response : ResponseHead {
  std::string url;
  std::string body;
  BodyState body_state = BodyState::kComplete;
  std::string body_error;  // the transport's text when kReadError
  bool idle_timed_out = false;  // the body was silent for longer than the request's idle_limit
};

// A failed send or a request that could not be built.
struct HttpError {
  enum class Kind { kBuilder, kRequest };
  Kind kind = Kind::kRequest;
  bool connect = false;  // failed while setting up the connection (DNS, TCP, proxy, TLS)
  bool timeout = false;  // a time limit fired
  std::string url;
  std::vector<std::string> causes;  // outermost first

  // "error sending request for url (URL)" or "builder error".
  std::string text() const;
};

class SendResult {
 public:
  SendResult(Response r) : v_(std::move(r)) {}  // NOLINT: implicit by design
  SendResult(HttpError e) : v_(std::move(e)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  Response& response() { return std::get<0>(v_); }
  const Response& response() const { return std::get<0>(v_); }
  HttpError& error() { return std::get<1>(v_); }
  const HttpError& error() const { return std::get<1>(v_); }

 private:
  std::variant<Response, HttpError> v_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;  // in memory; the request can be copied
  // A streaming body; such a request cannot be copied for a second send.
  std::function<std::size_t(char*, std::size_t)> body_stream;
  std::optional<std::uint64_t> body_stream_length;
  // Set when building the request failed (an invalid header value); a send
  // then fails at once with a builder error and nothing goes out.
  std::optional<std::string> build_error;
  BodyPolicy body_policy;  // default: read the whole body
  // The longest silence allowed between two pieces of the body once the
  // headers are in (zero: no limit). Passing it ends the transfer with
  // Response::idle_timed_out set; it is judged about once a second.
  std::chrono::milliseconds idle_limit{0};

  bool copyable() const { return !body_stream; }
};

Request make_request(std::string method, std::string url);
// Adds a header after checking name and value: a value with CR, LF, NUL or
// another control byte (tab excepted) marks the request as failed to build.
void add_header(Request& request, std::string name, std::string value, bool sensitive = false);
bool is_valid_header_value(std::string_view value);

// The proxy rule a client installs from the environment.
struct ProxyRule {
  Url proxy;
  // Local targets go direct (localhost, 10/8, 127/8, 172.16/12, 192.168/16,
  // 0.0.0.0, :: and ::1); everything else through the proxy.
  std::optional<std::string> proxy_for_url(const Url& target) const;
  // The proxy URL with its port always explicit (SOCKS defaults to 1080).
  std::string proxy_text() const;
};

// Reads the proxy variables as the automatic selection would when the client
// installs no rule of its own (https targets only: HTTPS_PROXY/https_proxy,
// then ALL_PROXY/all_proxy; NO_PROXY/no_proxy exclusions).
struct AutoProxy {
  std::optional<Url> proxy;
  std::vector<std::string> no_proxy;
  bool no_proxy_all = false;
  static AutoProxy from_environment();
  std::optional<std::string> proxy_for_url(const Url& target) const;
};

class HttpClient;

class ClientBuilder {
 public:
  ClientBuilder(std::uint64_t timeout_s, NetworkEnvironment env);
  ClientBuilder& proxy_rule(ProxyRule rule);
  ClientBuilder& auto_proxy(AutoProxy selection);
  // Every proxy off: neither a rule of our own nor the environment.
  ClientBuilder& no_proxy();
  // Connections to `host` go only to these addresses; no other peer is dialled.
  ClientBuilder& pin(std::string host, std::vector<SocketAddress> addresses);
  ClientBuilder& timeout(std::uint64_t timeout_s);
  Result<HttpClient> build() const;

 private:
  friend class HttpClient;
  std::uint64_t timeout_s_;
  NetworkEnvironment env_;
  std::optional<ProxyRule> rule_;
  std::optional<AutoProxy> auto_;
  bool proxies_off_ = false;
  std::string pinned_host_;
  std::vector<SocketAddress> pins_;
};

class HttpClient {
 public:
  // The request (and the client) must outlive the wait: co_await at once.
  lib::Async<SendResult> send_async(const Request& request) const;
  SendResult send(const Request& request) const;
  // A builder with this client's environment (for the direct fallback).
  const NetworkEnvironment& environment() const { return settings_.env_; }
  std::uint64_t timeout_s() const { return settings_.timeout_s_; }

 private:
  friend class ClientBuilder;
  explicit HttpClient(ClientBuilder settings) : settings_(std::move(settings)) {}
  ClientBuilder settings_;
};

// Base settings: connect within 15 s, the whole exchange within `timeout_s`,
// redirects never followed, https only, the environment's trust store.
ClientBuilder new_client_builder(std::uint64_t timeout_s, const NetworkEnvironment& env);

// A gateway client with the proxy from the environment, or
// "创建网络客户端失败：{}".
Result<HttpClient> build_http_client(std::uint64_t timeout_s, const NetworkEnvironment& env);

// Sends; on a connection failure of a copyable request, sends the copy once
// more on a fresh client with every proxy off and `fallback_timeout_s`.
lib::Async<SendResult> send_with_direct_fallback_async(const HttpClient& client, const Request& request,
                                                       std::uint64_t fallback_timeout_s);
SendResult send_with_direct_fallback(const HttpClient& client, const Request& request,
                                     std::uint64_t fallback_timeout_s);

// The standard reason phrase of a status code, or "<unknown status code>".
std::string_view reason_phrase(int status);
// "404 Not Found".
std::string status_text(int status);

}  // namespace lumidra::gateway
