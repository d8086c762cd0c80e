#pragma once
// The interface assets compiled into the executable, found by request path:
// text as one brotli stream per file, decompressed whenever served; fonts and
// images as they are, served from the executable's own bytes.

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

enum class Storage { brotli, plain };

struct EmbeddedAsset {
  std::string_view path;     // "/index.html", "/assets/index-abc.js"
  std::string_view mime;     // the Content-Type sent
  std::uint64_t size = 0;    // bytes served
  std::string_view stored;   // one brotli stream, or (plain) the bytes themselves
  Storage storage = Storage::brotli;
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

// True when the asset is served as the bytes it is stored as: a plain asset
// that is not a page (pages get their nonces). Answering it costs nothing.
bool served_as_stored(const EmbeddedAsset& asset);

// The served bytes of an asset (a copy for a plain one).
Result<std::string> decompress_asset(const EmbeddedAsset& asset);

// The configured policy of the page (default, img, media and connect sources).
CspPolicy configured_policy();

// Serves a request path of the application's own protocol. HTML pages get
// their nonces and the "Content-Security-Policy" header; `page_prefix` is put
// at the start of every HTML page's <head> (the test host's bridge script). A
// plain asset's body is the executable's own bytes (HttpAnswer::static_body).
HttpAnswer answer_app_asset(const AssetTable& table, std::string_view path, const NonceSource& nonce,
                            std::string_view page_prefix = {});

}  // namespace lumidra::lib
