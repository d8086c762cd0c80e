#pragma once
// Content security policy: the configured directives and the per-response
// additions for an HTML page (script hashes, fresh nonces).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lumidra::lib {

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

using CspPolicy = std::vector<CspDirective>;

// Placeholders a page may carry; each occurrence is replaced by its own nonce.
inline constexpr std::string_view kScriptNoncePlaceholder = "__LUMIDRA_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__LUMIDRA_STYLE_NONCE__";

// "name src src; name src" with the directives in their order.
std::string csp_text(const CspPolicy& policy);

// Adds sources to a directive, creating it when missing and putting 'self'
// first unless it is already there. Nothing changes when `sources` is empty.
void csp_append(CspPolicy& policy, std::string_view directive, const std::vector<std::string>& sources);

// "'sha256-<base64>'" of the bytes.
std::string csp_hash_source(std::string_view bytes);

struct ServedPage {
  std::string body;    // the page with every nonce placeholder replaced
  std::string policy;  // the Content-Security-Policy header value
};

// Source of nonces: a random unsigned 64-bit number per call.
using NonceSource = std::function<std::uint64_t()>;
std::uint64_t random_nonce();

ServedPage serve_page(std::string_view page, const CspPolicy& configured,
                      const std::vector<std::string>& script_hashes, const NonceSource& nonce);

}  // namespace lumidra::lib
