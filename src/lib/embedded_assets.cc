/*
 * Turns a request path into an HTTP answer built from a table of assets held in memory.
 * answer_app_asset looks the path up with find_asset, then sends assets that pass served_as_stored
 * as a view of their stored bytes and puts the rest through decompress_asset into a body of their
 * own. HTML pages also go through serve_page, which yields the body and its matching policy header
 * together. Nothing is cached between calls, and lookups depend on the table being sorted by path.
 */
#include "lib/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace lumidra::lib {

namespace {
const EmbeddedAsset* exact(const AssetTable& t, std::string_view path) {
  // Binary search in byte order: in a table not sorted by path, entries that exist could be
  // missed.
  auto it = std::lower_bound(t.assets.begin(), t.assets.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  return it != t.assets.end() && it->path == path ? &*it : nullptr;
}
}  // namespace

const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path) {
  std::string p(path);
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  // The request's query and fragment never name an asset.
  if (auto q = p.find_first_of("?#"); q != std::string::npos) p.resize(q);
  std::string trimmed = p;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // "/docs/" tries "/docs/", "/docs.html" and "/docs/index.html". The root stays "/" after
  // trimming, so it is swapped for an empty string to avoid asking for "//index.html".
  for (const std::string& candidate : {p, trimmed + ".html", (trimmed == "/" ? "" : trimmed) + "/index.html"}) {
    if (const EmbeddedAsset* a = exact(table, candidate)) return a;
  }
  // An unknown path therefore gets the index page with status 200, not a 404.
  return exact(table, "/index.html");
}

bool served_as_stored(const EmbeddedAsset& asset) {
  return asset.storage == Storage::plain && !asset.mime.starts_with("text/html");
}

Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
  if (asset.storage == Storage::plain) {
    if (asset.stored.size() != asset.size) return make_error("damaged embedded asset " + std::string(asset.path));
    return std::string(asset.stored);
  }
  std::string out(asset.size, '\0');
  std::size_t out_size = out.size();
  BrotliDecoderResult r =
      BrotliDecoderDecompress(asset.stored.size(), reinterpret_cast<const std::uint8_t*>(asset.stored.data()),
                              &out_size, reinterpret_cast<std::uint8_t*>(out.data()));
  // A valid stream that yields fewer bytes than declared is refused too; one that yields more does
  // not fit the buffer and fails to decode.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.size) {
    return make_error("damaged embedded asset " + std::string(asset.path));
  }
  return out;
}

CspPolicy configured_policy() {
  return {{"default-src", {"'self'"}},
          {"img-src", {"'self'", "asset:", "asset://localhost", "http:", "https:", "data:"}},
          {"media-src", {"'self'", "asset:", "http:", "https:", "data:"}},
          {"connect-src", {"'self'", "ipc:", "ipc://localhost"}}};
}

HttpAnswer answer_app_asset(const AssetTable& table, std::string_view path, const NonceSource& nonce,
                            std::string_view page_prefix) {
  const EmbeddedAsset* a = find_asset(table, path);
  if (a == nullptr) return status_answer(404);
  HttpAnswer out;
  if (served_as_stored(*a)) {
    if (a->stored.size() != a->size) return status_answer(500);
    out.set_header("Content-Type", std::string(a->mime));
    out.static_body = a->stored;
    return out;
  }
  Result<std::string> body = decompress_asset(*a);
  if (!body.ok()) return status_answer(500);
  out.set_header("Content-Type", std::string(a->mime));
  if (a->mime.starts_with("text/html")) {
    std::string page = std::move(body).value();
    if (!page_prefix.empty()) {
      auto head = page.find("<head>");
      // 6 is the length of "<head>", so the prefix lands right behind the tag, or at the very
      // front of a page without one. It goes in before serve_page runs, so placeholders inside the
      // prefix get nonces as well.
      page.insert(head == std::string::npos ? 0 : head + 6, page_prefix);
    }
    std::vector<std::string> hashes(table.script_hashes.begin(), table.script_hashes.end());
    ServedPage served = serve_page(page, configured_policy(), hashes, nonce);
    out.body = std::move(served.body);
    out.set_header("Content-Security-Policy", served.policy);
    out.set_header("Cache-Control", "no-store");
  } else {
    out.body = std::move(body).value();
  }
  return out;
}

}  // namespace lumidra::lib
