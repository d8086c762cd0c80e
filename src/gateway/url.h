#pragma once
// A URL parser that follows the WHATWG URL Standard ("basic URL parser"
// without state overrides). The gateway, proxy and download checks all judge
// the host this parser produces, and libcurl is handed the canonical
// serialisation, so both sides agree on which machine a URL names.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace lumidra::gateway {

struct UrlHost {
  enum class Kind { kDomain, kIpv4, kIpv6, kOpaque, kEmpty };
  Kind kind = Kind::kEmpty;
  std::string name;                  // domain (ASCII, lower case) or opaque host
  std::uint32_t ipv4 = 0;            // host byte order
  std::array<std::uint16_t, 8> ipv6{};

  // The host as it appears in a URL (IPv6 in brackets).
  std::string serialize() const;
  // The host without IPv6 brackets, as the checks and resolvers take it.
  std::string bare() const;
  bool is_ip() const { return kind == Kind::kIpv4 || kind == Kind::kIpv6; }
};

struct Url {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<UrlHost> host;
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default
  std::vector<std::string> path;
  bool opaque_path = false;
  std::string opaque;                 // the path when opaque_path
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  std::string href() const;
  std::string pathname() const;
  // "host:port" (port only when explicit), empty when there is no host.
  std::string host_and_port() const;
  // The explicit port, else the scheme's default port.
  std::optional<std::uint16_t> port_or_default() const;
};

// The default port of a special scheme, if it has one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses `input` (UTF-8) against an optional base. The error message is the
// parser's own short English description ("relative URL without a base",
// "invalid IPv4 address", ...), which callers wrap in their own sentence.
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

// The host parser on its own (special-scheme rules unless `opaque`).
Result<UrlHost> parse_host(std::string_view input, bool opaque);

}  // namespace lumidra::gateway
