#pragma once
// The loopback endpoint that serves local video and audio to the page. The web
// view's media player only plays http(s) and blob sources, so files under the
// asset scope are offered at http://127.0.0.1:PORT/TOKEN/<percent-encoded
// absolute path>, with the same scope check and byte ranges as the asset
// scheme (answer_local_file).
//
// Guards: the listener is bound to 127.0.0.1 only; the first path segment is a
// 128-bit token from the kernel's random source (wrong token: 404, as for a
// path that does not exist); the Host header must name this listener exactly
// (else 403, against DNS rebinding); GET and HEAD only (405); request headers
// are bounded (431); idle, slow and stalled clients are dropped after their
// deadline. One thread serves every connection; files are streamed in chunks.
// The token is never logged: the base address goes only to the page.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"
#include "lib/asset_scope.h"

namespace lumidra::lib {

struct MediaEndpointOptions {
  // From accepting a connection to the end of its first request's headers.
  std::chrono::milliseconds header_timeout{10'000};
  // Between two requests of a kept-alive connection (and that request's headers).
  std::chrono::milliseconds idle_timeout{15'000};
  // For each chunk of an answer to reach the client. A paused video may stop
  // reading for a while; the player asks again with a range when it resumes.
  std::chrono::milliseconds write_timeout{60'000};
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_connections = 64;  // more are closed at once
  std::size_t chunk_bytes = 64 * 1024;
};

class MediaEndpoint {
 public:
  // Listens on 127.0.0.1 with a port the kernel picks and serves until
  // destroyed. `scope` must outlive the endpoint.
  static Result<std::unique_ptr<MediaEndpoint>> start(const AssetScope& scope, MediaEndpointOptions options = {});

  // Stops listening, closes every connection and joins the serving thread.
  ~MediaEndpoint();
  MediaEndpoint(const MediaEndpoint&) = delete;
  MediaEndpoint& operator=(const MediaEndpoint&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT/TOKEN/": carries the token, so it goes to the page
  // and nowhere else (no log, no file).
  const std::string& base_url() const;

  struct Impl;

 private:
  explicit MediaEndpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumidra::lib
