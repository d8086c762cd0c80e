/*
 * Converts addresses between text, numbers and a byte array, judges which addresses are blocked,
 * and resolves host names within a time limit. IpAddress bytes are held in network order wherever
 * they come from, so the block rule can compare leading bytes directly. The timed lookup runs a
 * Resolver through the offload helper and folds its result into a LookupOutcome, and the blocking
 * form drives that same coroutine. A lookup does not filter its answers: is_blocked_ip is a
 * separate step for the caller.
 */
#include "gateway/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "gateway/url.h"
#include "lib/async.h"

namespace lumidra::gateway {

// Shifts give the same bytes on any host: 0x7f000001 becomes 127, 0, 0, 1. The twelve unused bytes
// stay zero, which the defaulted operator== relies on.
IpAddress IpAddress::v4(std::uint32_t host_order) {
  IpAddress ip;
  ip.bytes[0] = static_cast<std::uint8_t>(host_order >> 24);
  ip.bytes[1] = static_cast<std::uint8_t>(host_order >> 16);
  ip.bytes[2] = static_cast<std::uint8_t>(host_order >> 8);
  ip.bytes[3] = static_cast<std::uint8_t>(host_order);
  return ip;
}

IpAddress IpAddress::from_v6(const std::array<std::uint16_t, 8>& pieces) {
  IpAddress ip;
  ip.v6 = true;
  for (int i = 0; i < 8; ++i) {
    ip.bytes[2 * i] = static_cast<std::uint8_t>(pieces[i] >> 8);
    ip.bytes[2 * i + 1] = static_cast<std::uint8_t>(pieces[i]);
  }
  return ip;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  std::string s(text);
  IpAddress ip;
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    std::memcpy(ip.bytes.data(), &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &a6, 16);
    return ip;
  }
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  UrlHost host;
  if (!v6) {
    host.kind = UrlHost::Kind::kIpv4;
    host.ipv4 = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                (std::uint32_t{bytes[2]} << 8) | bytes[3];
  } else {
    host.kind = UrlHost::Kind::kIpv6;
    for (int i = 0; i < 8; ++i)
      host.ipv6[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  }
  return host.bare();
}

namespace {

// Two octets are enough because no range tested here has a prefix longer than 16 bits. For
// 172.16/12, 172.31.x.x is blocked and 172.32.x.x is not.
bool is_blocked_v4(std::uint8_t a, std::uint8_t b) {
  if (a == 0 || a == 10 || a == 127) return true;
  if (a == 100 && b >= 64 && b <= 127) return true;
  if (a == 169 && b == 254) return true;
  if (a == 172 && b >= 16 && b <= 31) return true;
  if (a == 192 && b == 168) return true;
  return a >= 224 && a <= 239;
}

}  // namespace

bool is_blocked_ip(const IpAddress& ip) {
  const auto& b = ip.bytes;
  if (!ip.v6) return is_blocked_v4(b[0], b[1]);
  bool mapped = b[10] == 0xff && b[11] == 0xff;
  for (int i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
  if (mapped) return is_blocked_v4(b[12], b[13]);
  if (b[0] == 0xfc || b[0] == 0xfd || b[0] == 0xff) return true;
  // The mask keeps the top two bits of the second byte, so fe80 through febf match (fe80::/10).
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;
  bool zero_prefix = true;
  for (int i = 0; i < 15; ++i) zero_prefix = zero_prefix && b[i] == 0;
  return zero_prefix && (b[15] == 0 || b[15] == 1);
}

Result<std::vector<IpAddress>> SystemResolver::resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), "0", &hints, &list);
  // On failure there is no list to free.
  if (rc != 0) return make_error(gai_strerror(rc));
  std::vector<IpAddress> out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    IpAddress ip;
    if (ai->ai_family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      std::memcpy(ip.bytes.data(), &sa->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      ip.v6 = true;
      std::memcpy(ip.bytes.data(), &sa->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(ip);
  }
  freeaddrinfo(list);
  return out;
}

NetworkEnvironment NetworkEnvironment::system() {
  NetworkEnvironment env;
  env.resolver = std::make_shared<SystemResolver>();
  return env;
}

lib::Async<LookupOutcome> lookup_host_with_timeout_async(std::shared_ptr<Resolver> resolver, std::string host,
                                                         std::uint16_t port, std::chrono::milliseconds limit) {
  // The work owns what it touches, so abandoning it is safe.
  auto work = [resolver = std::move(resolver), host = std::move(host)] { return resolver->resolve(host); };
  auto answer = co_await lib::offload_within(limit, std::move(work));
  LookupOutcome outcome;
  // No answer means the limit passed. The next branch is the offloaded work itself failing, and
  // the third is the resolver's own error; both keep the default kError. A successful but empty
  // answer still counts as kAddresses.
  if (!answer) {
    outcome.kind = LookupOutcome::Kind::kTimeout;
  } else if (!answer->ok()) {
    outcome.error = "resolver failed";
  } else if (!answer->value->ok()) {
    outcome.error = answer->value->message();
  } else {
    outcome.kind = LookupOutcome::Kind::kAddresses;
    for (const auto& ip : answer->value->value()) outcome.addresses.push_back({ip, port});
  }
  co_return outcome;
}

LookupOutcome lookup_host_with_timeout(const std::shared_ptr<Resolver>& resolver, const std::string& host,
                                       std::uint16_t port, std::chrono::milliseconds limit) {
  return lib::run_here(lookup_host_with_timeout_async(resolver, host, port, limit));
}

}  // namespace lumidra::gateway
