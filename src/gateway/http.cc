/*
 * Sends one https request through libcurl and reports either a response or a classified error. A
 * builder collects timeout, proxy choice, pinned addresses and environment, and build() freezes
 * them into a client. For each send, a Transfer on the coroutine's frame is shared with the
 * libcurl callbacks: the socket callback approves the peer, the header callback fills the head and
 * asks the body policy for a plan, and the body callback carries the plan out. Afterwards the
 * flags left in the Transfer, read together with libcurl's result code, tell a deliberate stop
 * from a real failure. The error's connect flag then decides whether the fallback sender tries
 * again without a proxy.
 */
#include "gateway/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/utf8.h"
#include "gateway/curl_multi.h"
#include "lib/async.h"

namespace lumidra::gateway {
namespace {

// Folds ASCII letters by hand, so the result does not depend on the process locale as tolower
// would.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also matches the terminating zero of its string, so c == 0 has to be excluded
  // separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// curl_global_init must run once before other libcurl use. build() calls this before it creates a
// client, so no client's transfer can start ahead of it.
void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::uint16_t> proxy_default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  if (scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" || scheme == "socks5h") return 1080;
  return std::nullopt;
}

std::string proxy_url_text(const Url& proxy) {
  // Under the URL Standard a value like "proxy:8080" parses as scheme "proxy" with no host. Its
  // href is the same text, which libcurl reads as host and port.
  if (!proxy.host || proxy.host->kind == UrlHost::Kind::kEmpty) return proxy.href();
  std::string out = proxy.scheme + "://";
  if (!proxy.username.empty() || !proxy.password.empty()) {
    out += proxy.username;
    if (!proxy.password.empty()) out += ":" + proxy.password;
    out += "@";
  }
  out += proxy.host->serialize();
  auto port = proxy.port ? proxy.port : proxy_default_port(proxy.scheme);
  if (port) out += ":" + std::to_string(*port);
  return out;
}

// The proxy value as the standard-error line shows it: any user information
// before the host is masked, since it may hold a password.
std::string redact_proxy_value(const std::string& value) {
  std::size_t start = value.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  std::size_t end = value.find_first_of("/?#", start);
  if (end == std::string::npos) end = value.size();
  std::size_t at = value.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return value;
  return value.substr(0, start) + "***" + value.substr(at);
}

// A variable that is set but empty gives an empty string, not nothing. The two callers that look
// for a proxy differ here: AutoProxy::from_environment moves on to the next name, while
// build_http_client stops at it.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Ports are converted from network to host byte order, so the result compares directly with a pin.
// An address family other than IPv4 or IPv6 leaves the default value.
SocketAddress from_sockaddr(const sockaddr* sa) {
  SocketAddress out;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(out.ip.bytes.data(), &in->sin_addr, 4);
    out.port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    out.ip.v6 = true;
    std::memcpy(out.ip.bytes.data(), &in6->sin6_addr, 16);
    out.port = ntohs(in6->sin6_port);
  }
  return out;
}

// Overwrites in place the address libcurl is about to connect to. Returning false makes
// on_open_socket refuse the connection.
bool write_sockaddr(const SocketAddress& to, curl_sockaddr* address) {
  if (to.ip.v6 != (address->family == AF_INET6)) return false;  // family stays as curl chose it
  if (!to.ip.v6) {
    auto* in = reinterpret_cast<sockaddr_in*>(&address->addr);
    std::memcpy(&in->sin_addr, to.ip.bytes.data(), 4);
    in->sin_port = htons(to.port);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address->addr);
    std::memcpy(&in6->sin6_addr, to.ip.bytes.data(), 16);
    in6->sin6_port = htons(to.port);
  }
  return true;
}

// Builds a CURLOPT_RESOLVE entry of the form host:port:address,address. IPv6 addresses go in
// brackets because their colons would otherwise blur the fields. libcurl applies an entry just to
// that exact host and port pair.
std::string resolve_entry(const std::string& host, std::uint16_t port,
                          const std::vector<IpAddress>& ips) {
  std::string entry = host + ":" + std::to_string(port) + ":";
  for (std::size_t i = 0; i < ips.size(); ++i) {
    if (i) entry += ",";
    entry += ips[i].v6 ? "[" + ips[i].to_string() + "]" : ips[i].to_string();
  }
  return entry;
}

// libcurl does not copy the lists given to CURLOPT_RESOLVE and CURLOPT_HTTPHEADER, so the owners
// using this deleter must stay alive until the transfer has ended.
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
  const Request* request = nullptr;
  // Points into the client's settings, as `translate` does, so the client must outlive the
  // transfer. An empty list means that any peer is accepted.
  const std::vector<SocketAddress>* pins = nullptr;
  const AddressTranslation* translate = nullptr;
  bool pin_refused = false;
  bool translation_refused = false;

  ResponseHead head;
  // Set at the blank line that ends a final response's headers. From then on the transfer yields a
  // Response, even if libcurl reports an error later.
  bool headers_done = false;
  BodyPlan plan;
  std::string body;
  // A callback that stops the transfer on purpose records the reason here before it returns 0. If
  // this is still kComplete when libcurl reports an error, the body really was cut short.
  BodyState body_state = BodyState::kComplete;
  std::size_t stream_offset = 0;
  std::chrono::steady_clock::time_point last_piece{};  // the headers' end, then each piece of the body
  bool idle_fired = false;
};

// libcurl's progress callback: ends a transfer whose body has been silent
// for longer than the request's idle limit.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // Waiting for the headers does not count as silence; the connect and total time limits cover
  // that phase. A limit of zero or less turns the check off.
  if (!t->headers_done || t->request->idle_limit.count() <= 0) return 0;
  if (std::chrono::steady_clock::now() - t->last_piece <= t->request->idle_limit) return 0;
  // The nonzero return makes libcurl end with CURLE_ABORTED_BY_CALLBACK. The flag lets send_async
  // tell this from other read errors through idle_timed_out.
  t->idle_fired = true;
  return 1;
}

// libcurl calls this once per complete header line, including the status line and the closing
// blank line. Returning anything other than n aborts the transfer, which is how unwanted bodies
// are refused before they are read.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  // Each status line starts an empty head, so headers of an interim 1xx reply do not mix with
  // those of the final one. In "HTTP/1.1 200 OK" the space is at 8 and the three characters from 9
  // give 200.
  if (line.substr(0, 5) == "HTTP/") {
    t->head = ResponseHead{};
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) t->head.status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    if (t->head.status < 200) return n;  // an interim response; the final one follows
    t->headers_done = true;
    t->last_piece = std::chrono::steady_clock::now();
    // The head is complete here, so the policy can judge both the status and the headers. Without
    // a policy the body is buffered.
    t->plan = t->request->body_policy ? t->request->body_policy(t->head) : BodyPlan::buffer();
    if (t->plan.kind == BodyPlan::Kind::kDiscard) {
      t->body_state = BodyState::kDiscarded;
      return 0;
    }
    // Refuses a body whose declared length is already above the cap. Bodies with no declared
    // length, such as chunked ones, are caught by the running count in on_body.
    if (t->plan.kind == BodyPlan::Kind::kBuffer && t->head.content_length &&
        *t->head.content_length > t->plan.cap) {
      t->body_state = BodyState::kOverCap;
      return 0;
    }
    return n;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  HttpHeader header{std::string(line.substr(0, colon)), std::string(value), false};
  // The first usable Content-Length wins. A value with trailing text, such as "12x", leaves
  // content_length unset but the header is still stored.
  if (iequals(header.name, "content-length") && !t->head.content_length) {
    char* end = nullptr;
    unsigned long long len = std::strtoull(header.value.c_str(), &end, 10);
    if (!header.value.empty() && end && *end == '\0') t->head.content_length = len;
  }
  t->head.headers.push_back(std::move(header));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Bytes arriving before the final headers are finished are accepted and dropped, since no plan
  // exists for them yet.
  if (!t->headers_done) return n;
  t->last_piece = std::chrono::steady_clock::now();
  switch (t->plan.kind) {
    case BodyPlan::Kind::kDiscard:
      t->body_state = BodyState::kDiscarded;
      return 0;
    case BodyPlan::Kind::kBuffer:
      // Comparing with the room left avoids overflow in a sum, and the subtraction cannot wrap
      // because the buffer never grows past the cap. With a cap of 10 and 8 bytes held, a piece of
      // 2 fits and a piece of 3 stops the transfer.
      if (n > t->plan.cap - t->body.size()) {
        t->body_state = BodyState::kOverCap;
        t->body.clear();
        return 0;
      }
      t->body.append(data, n);
      return n;
    case BodyPlan::Kind::kStream:
      // The sink sees each piece as it arrives and nothing is kept here. The view points into
      // libcurl's buffer, so the sink must copy whatever it needs after returning.
      if (!t->plan.sink(std::string_view(data, n))) {
        t->body_state = BodyState::kSinkStopped;
        return 0;
      }
      return n;
  }
  return 0;
}

// Fills libcurl's buffer from the caller's stream, up to size * count bytes. A return of 0 tells
// libcurl that the upload is finished.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return t->request->body_stream(buffer, size * count);
}

// Runs for each address libcurl tries, after name resolution and before connecting, so it judges
// the real peer rather than a name. With a proxy in use, that peer is the proxy. The pin check
// comes first because pins list the addresses libcurl chose, not the ones a translation puts in
// their place.
curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    SocketAddress peer = from_sockaddr(&address->addr);
    if (t->pins && !t->pins->empty()) {
      bool listed = false;
      for (const auto& pin : *t->pins) listed = listed || pin == peer;
      if (!listed) {
        // Remembered so that send_async can add a cause of its own; libcurl's message would just
        // say that connecting failed.
        t->pin_refused = true;
        return CURL_SOCKET_BAD;
      }
    }
    if (t->translate && *t->translate) {
      auto to = (*t->translate)(peer);
      if (!to || !write_sockaddr(*to, address)) {
        t->translation_refused = true;
        return CURL_SOCKET_BAD;
      }
    }
  }
  // Close-on-exec keeps the socket from being inherited by programs this process starts. libcurl
  // connects to whatever `address` now holds, including a translated one.
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Marks a failure found before anything was sent. hosted_get_async does not repeat errors of this
// kind.
HttpError builder_error(const std::string& url, std::string cause) {
  HttpError e;
  e.kind = HttpError::Kind::kBuilder;
  e.url = url;
  e.causes.push_back(std::move(cause));
  return e;
}

}  // namespace

// Names compare without regard to ASCII case, and the first of several equal names wins.
std::optional<std::string> ResponseHead::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

std::string HttpError::text() const {
  if (kind == Kind::kBuilder) return "builder error";
  return "error sending request for url (" + url + ")";
}

// Rejecting carriage return and line feed keeps a value from ending its line and starting another
// header. Tab and bytes from 0x80 up are allowed.
bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

Request make_request(std::string method, std::string url) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

// Reports a bad header through build_error instead of a return value, so callers can add several
// without checking each. The first problem is kept, the bad header is not stored, and send_async
// fails on build_error before any network use.
void add_header(Request& request, std::string name, std::string value, bool sensitive) {
  bool name_ok = !name.empty();
  for (unsigned char c : name) name_ok = name_ok && is_token_char(c);
  if (!name_ok) {
    if (!request.build_error) request.build_error = "invalid HTTP header name";
    return;
  }
  if (!is_valid_header_value(value)) {
    if (!request.build_error) request.build_error = "failed to parse header value";
    return;
  }
  request.headers.push_back({std::move(name), std::move(value), sensitive});
}

// Gives nothing for loopback, private and unspecified targets, which are then reached directly.
// The decision uses the host as written: a name other than "localhost" goes through the proxy
// whatever it resolves to.
std::optional<std::string> ProxyRule::proxy_for_url(const Url& target) const {
  if (target.host) {
    const UrlHost& h = *target.host;
    if (h.kind == UrlHost::Kind::kIpv4) {
      // The top two bytes are enough for these ranges. A host in 172.20.x.x has a = 172 and b = 20
      // and goes direct, while 172.32.x.x is proxied.
      std::uint8_t a = static_cast<std::uint8_t>(h.ipv4 >> 24), b = static_cast<std::uint8_t>(h.ipv4 >> 16);
      if (a == 10 || a == 127 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || h.ipv4 == 0)
        return std::nullopt;
    } else if (h.kind == UrlHost::Kind::kIpv6) {
      // With the first seven groups zero, a last group of 0 or 1 means the unspecified address or
      // loopback.
      bool zero = true;
      for (int i = 0; i < 7; ++i) zero = zero && h.ipv6[i] == 0;
      if (zero && (h.ipv6[7] == 0 || h.ipv6[7] == 1)) return std::nullopt;
    } else if (iequals(h.name, "localhost")) {
      return std::nullopt;
    }
  }
  return proxy_text();
}

std::string ProxyRule::proxy_text() const { return proxy_url_text(proxy); }

AutoProxy AutoProxy::from_environment() {
  AutoProxy out;
  std::optional<std::string> value;
  // Takes the first variable that is set and not empty. The reset matters when the last name is
  // empty, since `value` would otherwise still hold an empty string.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    value = env_value(name);
    if (value && !value->empty()) break;
    value.reset();
  }
  if (value) {
    // A bare "proxy:8080" is taken as an http proxy; without the prefix, "proxy" would be parsed
    // as the scheme.
    std::string text = value->find("://") == std::string::npos ? "http://" + *value : *value;
    auto parsed = parse_url(text);
    if (parsed.ok() && parsed->host && parsed->host->kind != UrlHost::Kind::kEmpty) out.proxy = parsed.value();
  }
  std::optional<std::string> exclusions = env_value("NO_PROXY");
  if (!exclusions || exclusions->empty()) exclusions = env_value("no_proxy");
  if (exclusions) {
    std::size_t start = 0;
    // For "a, .b.com" (9 characters) the first item is "a" and start becomes 2. No further comma
    // is found, so comma becomes 9, the item is trimmed to ".b.com" and stored as "b.com", and
    // start = 10 ends the loop.
    while (start <= exclusions->size()) {
      std::size_t comma = exclusions->find(',', start);
      if (comma == std::string::npos) comma = exclusions->size();
      std::string item = exclusions->substr(start, comma - start);
      while (!item.empty() && item.front() == ' ') item.erase(item.begin());
      while (!item.empty() && item.back() == ' ') item.pop_back();
      if (item == "*") out.no_proxy_all = true;
      else if (!item.empty()) {
        if (item.front() == '.') item.erase(item.begin());
        // Matching in proxy_for_url is an exact byte comparison, and URL parsing lower-cases
        // domain names, so the entries must be lower case too.
        for (auto& c : item) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        out.no_proxy.push_back(item);
      }
      start = comma + 1;
    }
  }
  return out;
}

std::optional<std::string> AutoProxy::proxy_for_url(const Url& target) const {
  if (!proxy || target.scheme != "https") return std::nullopt;
  if (no_proxy_all) return std::nullopt;
  std::string host = target.host ? target.host->bare() : "";
  for (const auto& item : no_proxy) {
    if (host == item) return std::nullopt;
    // Matches subdomains at a label boundary. For the item "example.com", "api.example.com" has
    // "." at index 15 - 11 - 1 = 3 and matches, while "badexample.com" has "d" at index 2 and does
    // not.
    if (host.size() > item.size() && host.compare(host.size() - item.size(), item.size(), item) == 0 &&
        host[host.size() - item.size() - 1] == '.')
      return std::nullopt;
  }
  return proxy_url_text(*proxy);
}

ClientBuilder::ClientBuilder(std::uint64_t timeout_s, NetworkEnvironment env)
    : timeout_s_(timeout_s), env_(std::move(env)) {}

// An explicit rule replaces the automatic selection. If auto_proxy is called afterwards, both are
// set, and send_async still prefers the rule.
ClientBuilder& ClientBuilder::proxy_rule(ProxyRule rule) {
  rule_ = std::move(rule);
  auto_.reset();
  return *this;
}
ClientBuilder& ClientBuilder::auto_proxy(AutoProxy selection) {
  auto_ = std::move(selection);
  return *this;
}
ClientBuilder& ClientBuilder::no_proxy() {
  // This flag is not cleared by the other setters, so a rule added after no_proxy() has no effect.
  proxies_off_ = true;
  rule_.reset();
  auto_.reset();
  return *this;
}
ClientBuilder& ClientBuilder::pin(std::string host, std::vector<SocketAddress> addresses) {
  pinned_host_ = std::move(host);
  pins_ = std::move(addresses);
  return *this;
}
ClientBuilder& ClientBuilder::timeout(std::uint64_t timeout_s) {
  timeout_s_ = timeout_s;
  return *this;
}

// Checks the combination of settings, then copies the whole builder into the client. Later changes
// to the builder do not reach clients already built.
Result<HttpClient> ClientBuilder::build() const {
  ensure_curl_initialised();
  if (!env_.resolver) return make_error("no resolver");
  if (!pins_.empty() && pinned_host_.empty()) return make_error("pinned addresses without a host");
  return HttpClient(*this);
}

ClientBuilder new_client_builder(std::uint64_t timeout_s, const NetworkEnvironment& env) {
  return ClientBuilder(timeout_s, env);
}

// Prefers the environment's proxy as an explicit rule, which skips local targets by address and
// does not consult NO_PROXY. When no variable is set or its value does not parse, it falls back to
// AutoProxy, which applies the NO_PROXY entries.
Result<HttpClient> build_http_client(std::uint64_t timeout_s, const NetworkEnvironment& env) {
  ClientBuilder builder = new_client_builder(timeout_s, env);
  std::optional<std::string> value;
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    value = env_value(name);
    // The first variable that is set decides, so an unparsable HTTPS_PROXY is not replaced by
    // ALL_PROXY in this loop.
    if (value) break;
  }
  bool own_rule = false;
  if (value) {
    auto parsed = parse_url(*value);
    if (parsed.ok()) {
      builder.proxy_rule(ProxyRule{std::move(parsed).value()});
      own_rule = true;
    } else {
      std::fprintf(stderr, "[http_client] 解析系统代理 %s 失败：%s\n", redact_proxy_value(*value).c_str(),
                   parsed.message().c_str());
    }
  }
  if (!own_rule) builder.auto_proxy(AutoProxy::from_environment());
  auto client = builder.build();
  if (!client.ok()) return make_error("创建网络客户端失败：" + client.message());
  return client;
}

SendResult HttpClient::send(const Request& request) const { return lib::run_here(send_async(request)); }

// Holds the request by reference across suspension, so the caller must keep it and the client
// alive until the result arrives. The Transfer, error buffer and lists live in the coroutine
// frame, which keeps the pointers given to libcurl valid during the wait.
lib::Async<SendResult> HttpClient::send_async(const Request& request) const {
  const ClientBuilder& s = settings_;
  if (request.build_error) co_return builder_error(request.url, *request.build_error);
  auto parsed = parse_url(request.url);
  if (!parsed.ok()) co_return builder_error(request.url, parsed.message());
  const Url& url = parsed.value();
  const std::string href = url.href();
  if (url.scheme != "https") co_return builder_error(href, "URL scheme is not allowed");

  // When no proxy is chosen, CURLOPT_PROXY still gets an empty string. Left unset, libcurl would
  // read the proxy variables itself and could override this decision.
  std::optional<std::string> proxy;
  if (!s.proxies_off_) {
    if (s.rule_) proxy = s.rule_->proxy_for_url(url);
    else if (s.auto_) proxy = s.auto_->proxy_for_url(url);
  }

  std::unique_ptr<CURL, EasyFree> handle(curl_easy_init());
  if (!handle) co_return builder_error(href, "failed to create a transfer");
  CURL* h = handle.get();
  char errbuf[CURL_ERROR_SIZE] = {0};

  Transfer t;
  t.request = &request;
  t.pins = &s.pins_;
  t.translate = &s.env_.translate;

  std::unique_ptr<curl_slist, SlistFree> resolve;
  const std::uint16_t port = url.port_or_default().value_or(443);
  const std::string host = url.host ? url.host->bare() : "";
  if (!s.pins_.empty()) {
    // A name is answered from the pinned list; an address literal needs no
    // entry. Either way the socket callback refuses any other peer.
    if (!IpAddress::parse(s.pinned_host_)) {
      std::vector<IpAddress> ips;
      for (const auto& a : s.pins_) ips.push_back(a.ip);
      // The entry uses the first pin's port, so the pins are expected to share the port of the
      // URL. The socket callback compares both address and port.
      resolve.reset(curl_slist_append(nullptr, resolve_entry(s.pinned_host_, s.pins_.front().port, ips).c_str()));
    }
  } else if (s.env_.translate && !proxy && url.host && url.host->kind == UrlHost::Kind::kDomain) {
    // Test environments answer names through their own resolver only (a
    // blocking call: on the blocking pool).
    auto looked_up = co_await lib::offload([&] { return s.env_.resolver->resolve(host); });
    if (!looked_up.ok() || !looked_up.value->ok() || (*looked_up.value)->empty()) {
      HttpError e;
      e.connect = true;
      e.url = href;
      e.causes = {"dns error", !looked_up.ok()              ? looked_up.failure
                               : looked_up.value->ok() ? "no addresses"
                                                       : looked_up.value->message()};
      co_return e;
    }
    resolve.reset(curl_slist_append(nullptr, resolve_entry(host, port, looked_up.value->value()).c_str()));
  }

  std::unique_ptr<curl_slist, SlistFree> headers;
  {
    curl_slist* list = nullptr;
    for (const auto& hd : request.headers) list = curl_slist_append(list, (hd.name + ": " + hd.value).c_str());
    // A header name with nothing after the colon removes that header. Otherwise libcurl may send
    // "Expect: 100-continue" with larger bodies and wait for an interim reply.
    list = curl_slist_append(list, "Expect:");
    headers.reset(list);
  }

  // Covers the whole transfer, body included. To libcurl a value of 0 means no limit.
  const long timeout_ms = static_cast<long>(s.timeout_s_ * 1000);
  bool setup_ok = true;
  // Collects failures so that the long list of options needs one check at the end, before the
  // transfer starts.
  auto set = [&](CURLcode rc) { setup_ok = setup_ok && rc == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_URL, href.c_str()));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 15000L));
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms));
  set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf));
  set(curl_easy_setopt(h, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE));
  set(curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L));
  set(curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : ""));
  set(curl_easy_setopt(h, CURLOPT_NOPROXY, ""));
  // A given CA file replaces the default trust store; clearing CAPATH keeps libcurl's default
  // certificate directory from being accepted alongside it.
  if (!s.env_.ca_file.empty()) {
    set(curl_easy_setopt(h, CURLOPT_CAINFO, s.env_.ca_file.c_str()));
    set(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr));
  }
  if (resolve) set(curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get()));
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header));
  set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &t));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &t));
  set(curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket));
  set(curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t));
  if (request.idle_limit.count() > 0) {
    set(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
    set(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress));
    set(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t));
    // The speed check wakes the transfer once a second even while nothing
    // arrives, which is when the progress callback judges the silence; over
    // the whole time limit it can never fire before that limit does.
    set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L));
    set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(s.timeout_s_)));
  }

  // A GET that carries a body falls through to the last branch, where the POST machinery sends the
  // body and CUSTOMREQUEST restores the verb. HEAD needs NOBODY, or libcurl would wait for a body
  // that does not come.
  if (request.method == "GET" && !request.body && !request.body_stream) {
    set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
  } else if (request.method == "HEAD") {
    set(curl_easy_setopt(h, CURLOPT_NOBODY, 1L));
  } else {
    if (request.method != "POST") set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
    // An unknown length is passed as -1, which makes libcurl send the body chunked on HTTP/1.1.
    if (request.body_stream) {
      set(curl_easy_setopt(h, CURLOPT_POST, 1L));
      set(curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read));
      set(curl_easy_setopt(h, CURLOPT_READDATA, &t));
      set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(request.body_stream_length ? *request.body_stream_length : -1)));
    } else {
      // libcurl reads the request's own buffer during the transfer.
      static const char kEmpty[] = "";
      // The pointer must not be null even without a body, because libcurl would then turn to its
      // read callback. The explicit size also lets a body contain zero bytes.
      const char* data = request.body ? request.body->data() : kEmpty;
      const std::size_t size = request.body ? request.body->size() : 0;
      set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size)));
      set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, data));
    }
  }
  if (!setup_ok) co_return builder_error(href, "failed to configure the transfer");

  const CURLcode rc = co_await perform_async(h);

  // Once the headers are complete the caller gets a Response whatever rc says, since stopping at a
  // discarded or oversized body also makes libcurl report an error. Callers must therefore look at
  // body_state as well as the status.
  if (t.headers_done) {
    Response response;
    static_cast<ResponseHead&>(response) = std::move(t.head);
    response.url = href;
    response.body = std::move(t.body);
    response.body_state = t.body_state;
    response.idle_timed_out = t.idle_fired;
    // An idle stop lands here too: rc is CURLE_ABORTED_BY_CALLBACK and body_state is untouched, so
    // the reply keeps its status, for example 200, but ends as kReadError with idle_timed_out set.
    if (rc != CURLE_OK && t.body_state == BodyState::kComplete) {
      response.body_state = BodyState::kReadError;
      response.body_error = curl_easy_strerror(rc);
      if (errbuf[0]) response.body_error += std::string(": ") + errbuf;
    }
    // A partial body is not handed on, so a truncated text cannot pass for a whole one. Pieces
    // already given to a sink are not taken back.
    if (response.body_state != BodyState::kComplete) response.body.clear();
    co_return response;
  }

  HttpError e;
  e.url = href;
  curl_off_t appconnect = 0, total = 0;
  curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &appconnect);
  curl_easy_getinfo(h, CURLINFO_TOTAL_TIME_T, &total);
  // libcurl leaves this time at 0 until the TLS handshake is done, so 0 covers failures in name
  // lookup, connecting and the handshake itself.
  const bool before_tls = appconnect == 0;
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    e.timeout = true;
    // Tells the 15 s connect limit from the total limit, with 5 ms of slack for the timer. With a
    // 60 s total, a stop at 15000 ms gives 15005 < 60000 and counts as a connect failure; one at
    // 59998 ms gives 60003 and does not.
    const bool total_fired = total / 1000 + 5 >= timeout_ms;
    e.connect = before_tls && !total_fired;
  } else {
    switch (rc) {
      // These codes describe local problems or a stop by a callback, so a direct connection would
      // not help and `connect` is left alone.
      case CURLE_UNSUPPORTED_PROTOCOL: case CURLE_URL_MALFORMAT: case CURLE_BAD_FUNCTION_ARGUMENT:
      case CURLE_OUT_OF_MEMORY: case CURLE_ABORTED_BY_CALLBACK: case CURLE_WRITE_ERROR:
      case CURLE_READ_ERROR:
        break;
      default:
        e.connect = before_tls;
    }
  }
  e.causes.push_back(curl_easy_strerror(rc));
  if (errbuf[0]) e.causes.push_back(errbuf);
  if (t.pin_refused) e.causes.push_back("peer address is not one of the checked addresses");
  co_return e;
}

// Repeats the request without a proxy when the first try failed before TLS was up. At that point
// the server has not seen the request, so even a POST is not carried out twice.
lib::Async<SendResult> send_with_direct_fallback_async(const HttpClient& client, const Request& request,
                                                       std::uint64_t fallback_timeout_s) {
  std::optional<Request> copy;
  // The copy is taken before the first send. A request that cannot be copied gets a single try.
  if (request.copyable()) copy = request;
  SendResult first = co_await client.send_async(request);
  if (first.ok() || !first.error().connect || !copy) co_return first;
  ClientBuilder fresh = new_client_builder(fallback_timeout_s, client.environment());
  fresh.no_proxy();
  auto direct = fresh.build();
  if (!direct.ok()) co_return builder_error(request.url, direct.message());
  co_return co_await direct->send_async(*copy);
}

SendResult send_with_direct_fallback(const HttpClient& client, const Request& request,
                                     std::uint64_t fallback_timeout_s) {
  return lib::run_here(send_with_direct_fallback_async(client, request, fallback_timeout_s));
}

// Returns views of string literals, so the result stays valid for the life of the process. Codes
// without an entry, such as 425 or 599, share the default text.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// Gives, for example, "404 Not Found", or "599 <unknown status code>" for a code without a phrase.
std::string status_text(int status) { return std::to_string(status) + " " + std::string(reason_phrase(status)); }

}  // namespace lumidra::gateway
