#pragma once
// EagleTransport over libcurl, driven by the gateway's multi-handle waits:
// plain HTTP only, every proxy off (whatever the environment says), no
// redirects, the limit covering the whole exchange.

#include "eagle/transport.h"

namespace lumidra::eagle {

class CurlEagleTransport final : public EagleTransport {
 public:
  CurlEagleTransport() = default;
  // Tests shorten every limit to at most `cap`.
  explicit CurlEagleTransport(std::chrono::milliseconds cap) : cap_(cap) {}

  lib::Async<EagleResult> get(const std::string& url, std::chrono::seconds limit) override;
  lib::Async<EagleResult> post_json(const std::string& url, std::string body, std::chrono::seconds limit) override;

 private:
  std::chrono::milliseconds capped(std::chrono::seconds limit) const {
    return cap_.count() > 0 ? std::min<std::chrono::milliseconds>(cap_, limit) : limit;
  }
  std::chrono::milliseconds cap_{0};
};

}  // namespace lumidra::eagle
