#pragma once
// Addresses, the blocked-address rule, name resolution and the network
// environment every gateway and download client is built with.
//
// The environment is the one seam tests use to reach a loopback fake: a
// resolver, a trust store and (test code only) an address translation that is
// applied inside the socket-open callback after every check has passed.
// Production code only ever uses NetworkEnvironment::system().

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "lib/task_runtime.h"

namespace lumidra::gateway {

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

  static IpAddress v4(std::uint32_t host_order);
  static IpAddress from_v6(const std::array<std::uint16_t, 8>& pieces);
  // IPv4 dotted decimal or IPv6 text (no brackets); nothing else.
  static std::optional<IpAddress> parse(std::string_view text);
  std::string to_string() const;  // canonical text, IPv6 compressed, no brackets
  bool operator==(const IpAddress&) const = default;
};

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
};

// True when the address is private, loopback, shared, link-local, multicast,
// the current network or unspecified; IPv4-mapped IPv6 is judged as IPv4.
bool is_blocked_ip(const IpAddress& ip);

// Name resolution. The error message is the resolver's own description.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual Result<std::vector<IpAddress>> resolve(const std::string& host) = 0;
};

// getaddrinfo with all address families, in the order it answers.
class SystemResolver final : public Resolver {
 public:
  Result<std::vector<IpAddress>> resolve(const std::string& host) override;
};

// Maps a connection's peer to the address actually dialled; nothing refuses it.
using AddressTranslation = std::function<std::optional<SocketAddress>(const SocketAddress&)>;

struct NetworkEnvironment {
  std::shared_ptr<Resolver> resolver;
  // PEM bundle that replaces the system trust store; empty for the system store.
  std::string ca_file;
  // Test seams, set only by test code (tests/support). When `translate` is set
  // every socket the clients open passes through it after the checks, and
  // direct gateway connections take their addresses from `resolver` instead of
  // libcurl's own lookup, so nothing reaches real DNS or a real peer.
  AddressTranslation translate;

  // The environment of the running application: system resolver, system trust
  // store, no translation.
  static NetworkEnvironment system();
};

// Outcome of a lookup bounded in time.
struct LookupOutcome {
  enum class Kind { kAddresses, kError, kTimeout };
  Kind kind = Kind::kError;
  std::vector<SocketAddress> addresses;
  std::string error;
};

// Resolves (host, port) on the blocking pool and waits, holding no thread,
// until it is done or `limit` has passed. An abandoned lookup finishes in the
// background and its answer is dropped.
lib::Async<LookupOutcome> lookup_host_with_timeout_async(std::shared_ptr<Resolver> resolver, std::string host,
                                                         std::uint16_t port,
                                                         std::chrono::milliseconds limit = std::chrono::seconds(5));
// The same from a caller that may block (outside a runtime: on a thread of its own).
LookupOutcome lookup_host_with_timeout(const std::shared_ptr<Resolver>& resolver,
                                       const std::string& host, std::uint16_t port,
                                       std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace lumidra::gateway
