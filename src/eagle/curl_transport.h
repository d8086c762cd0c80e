#pragma once
// EagleTransport over libcurl: plain HTTP only, every proxy off (whatever the
// environment says), no redirects, the limit covering the whole exchange.

#include "eagle/transport.h"

namespace lumidra::eagle {

class CurlEagleTransport final : public EagleTransport {
 public:
  CurlEagleTransport() = default;
  // Tests shorten every limit to at most `cap`.
  explicit CurlEagleTransport(std::chrono::milliseconds cap) : cap_(cap) {}

  EagleResult get(const std::string& url, std::chrono::seconds limit) override;
  EagleResult post_json(const std::string& url, std::string body, std::chrono::seconds limit) override;

 private:
  std::chrono::milliseconds cap_{0};
};

}  // namespace lumidra::eagle
