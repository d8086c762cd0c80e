#pragma once
// The fake gateway: an in-process HTTPS server on 127.0.0.1 with a CA made at
// test time, scripted replies per route and a record of every request.
//
// Clients reach it through the network environment it hands out: a resolver
// that answers public documentation addresses (the built-in gateway host is
// 198.51.100.7), the fake's CA as the only trust anchor, and an address
// translation that dials the fake's loopback port in place of those addresses
// after every check of the client has passed. See tests/README.md.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "gateway/net.h"

namespace lumidra::test {

struct FakeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  // When set, the reply waits (at most 60 s) until this file exists: a test
  // changes things while the request is in flight, then lets it answer.
  std::string wait_for_file;
  bool drop = false;                           // close the connection, no response at all
  std::optional<std::size_t> declared_length;  // Content-Length to declare; the connection
                                               // closes after `body` when it is longer
  bool chunked = false;                        // no Content-Length, body in chunks
  std::size_t chunk_size = 4096;               // chunked: bytes per chunk
  std::chrono::milliseconds chunk_delay{0};    // chunked: pause before each chunk (slow bodies)
  // A large body served from memory without a copy per request (benchmarks);
  // replaces `body` when set.
  std::shared_ptr<const std::string> shared_body;
  // A large body made while it is sent: `body`, then filler bytes up to this
  // length (nothing of it is held in memory). Chunked when `chunked`.
  std::optional<std::uint64_t> total_length;
  // A streamed body (e.g. server-sent events): each piece written as one
  // HTTP chunk after its delay, then the connection kept silent for
  // `hold_after` before the body ends (or, with `cut_after`, is cut off).
  struct Piece {
    std::string bytes;
    std::chrono::milliseconds delay{0};
  };
  std::vector<Piece> pieces;
  std::chrono::milliseconds hold_after{0};
  bool cut_after = false;

  static FakeReply json(int status, std::string body);
  static FakeReply text(int status, std::string body, std::string content_type = "text/plain");
  // 200 "text/event-stream" sent as these pieces, one after another.
  static FakeReply event_stream(std::vector<Piece> pieces);
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;
  std::string sni;  // the TLS server name the client asked for
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::steady_clock::time_point at;
  std::optional<std::string> header(std::string_view name) const;
};

// Answers from a table; unknown names fail. Thread-safe; counts lookups.
class TestResolver final : public gateway::Resolver {
 public:
  void set(const std::string& host, std::vector<std::string> addresses);
  void fail(const std::string& host);
  void delay(const std::string& host, std::chrono::milliseconds delay);
  int calls() const;
  int calls_for(const std::string& host) const;
  Result<std::vector<gateway::IpAddress>> resolve(const std::string& host) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<gateway::IpAddress>> table_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::map<std::string, int> calls_;
  int total_ = 0;
};

// Which loopback port an address is dialled at. Documentation ranges
// (192.0.2/24, 198.51.100/24, 203.0.113/24, 2001:db8::/32) go to the default
// port; loopback passes unchanged (local proxies); anything else is refused,
// so a test can never reach a real machine.
class AddressTable {
 public:
  explicit AddressTable(std::uint16_t default_port) : default_port_(default_port) {}
  void route(const std::string& ip, std::uint16_t loopback_port);
  std::optional<gateway::SocketAddress> translate(const gateway::SocketAddress& peer) const;
  int translations() const;
  // Every peer a client asked to dial, before translation.
  std::vector<gateway::SocketAddress> peers() const;

 private:
  mutable std::mutex mu_;
  std::uint16_t default_port_;
  std::map<std::string, std::uint16_t> routes_;
  mutable int translations_ = 0;
  mutable std::vector<gateway::SocketAddress> peers_;
};

class TestCa;

class FakeGateway {
 public:
  static constexpr const char* kGatewayAddress = "198.51.100.7";

  // Certificate names: the built-in gateway host plus `extra_names`.
  explicit FakeGateway(std::vector<std::string> extra_names = {"dl.example.net", "downloads.example.net"},
                       std::size_t handler_threads = 0);
  // Answers up to `handler_threads` requests at once (slow replies hold one
  // each); 0 keeps the server's default of about one per core.
  explicit FakeGateway(std::size_t handler_threads);
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // `route` is "METHOD /path"; a trailing "*" matches any rest of the path.
  // Replies are served in turn and the last one repeats. Unscripted routes
  // answer 404 with a gateway error body.
  void script(const std::string& route, std::vector<FakeReply> replies);
  void clear_script();

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  void clear_requests();

  std::uint16_t port() const { return port_; }
  const std::string& ca_pem() const;
  const std::string& ca_file() const { return ca_file_; }  // PEM written for the test run
  std::shared_ptr<TestResolver> resolver() const { return resolver_; }
  std::shared_ptr<AddressTable> addresses() const { return addresses_; }

  // The environment to build clients with.
  gateway::NetworkEnvironment environment() const;

  // The built-in gateway host, e.g. "gateway.lumidra.com".
  static std::string gateway_host();

  // Called for every request after it is recorded (tests and the log file).
  void set_observer(std::function<void(const RecordedRequest&)> observer);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<TestCa> ca_;
  std::shared_ptr<TestResolver> resolver_;
  std::shared_ptr<AddressTable> addresses_;
  std::string ca_dir_;
  std::string ca_file_;
  std::uint16_t port_ = 0;
};

// A loopback port with nothing listening (connections are refused).
std::uint16_t closed_loopback_port();

// The environment of a fake gateway running elsewhere (for instance the
// lumidra-fake-gateway executable): its CA file, the test resolver with the
// built-in gateway host at 198.51.100.7 (dl.example.net and
// downloads.example.net at 203.0.113.10 and .11), and those addresses dialled
// at 127.0.0.1:`port`.
gateway::NetworkEnvironment loopback_environment(std::uint16_t port, const std::string& ca_file);

}  // namespace lumidra::test
