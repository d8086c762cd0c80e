#pragma once
// The interface assets compiled into the executable: one brotli stream per
// file, found by request path, decompressed whenever served.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "lib/csp.h"
#include "lib/http_answer.h"

namespace lumidra::lib {

struct EmbeddedAsset {
  std::string_view path;        // "/index.html", "/assets/index-abc.js"
  std::string_view mime;        // the Content-Type sent
  std::uint64_t size = 0;       // decompressed bytes
  std::string_view compressed;  // one brotli stream
};

struct AssetTable {
  std::span<const EmbeddedAsset> assets;  // sorted by path
  // "'sha256-…'" of every script module, in path order: added to the policy
  // of every HTML page.
  std::span<const std::string_view> script_hashes;
};

// Request path -> asset: the path itself, path + ".html", path + "/index.html",
// then "/index.html". nullptr only when the table has no page at all.
const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path);

Result<std::string> decompress_asset(const EmbeddedAsset& asset);

// The configured policy of the page (default, img, media and connect sources).
CspPolicy configured_policy();

// Serves a request path of the application's own protocol. HTML pages get
// their nonces and the "Content-Security-Policy" header; `page_prefix` is put
// at the start of every HTML page's <head> (the test host's bridge script).
HttpAnswer answer_app_asset(const AssetTable& table, std::string_view path, const NonceSource& nonce,
                            std::string_view page_prefix = {});

}  // namespace lumidra::lib
