/*
 * Prepares a page together with the content security policy that lets its marked scripts and
 * styles run. serve_page works on copies of the page and the configured policy, replaces the nonce
 * placeholders, and passes the resulting sources through csp_append before csp_text joins the
 * directives. The body and policy it returns belong together, since the nonces in one must match
 * those in the other.
 */
#include "lib/csp.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "common/random.h"
#include "common/sha256.h"

namespace lumidra::lib {

std::string csp_text(const CspPolicy& policy) {
  std::string out;
  for (const auto& d : policy) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

void csp_append(CspPolicy& policy, std::string_view directive, const std::vector<std::string>& sources) {
  // With nothing to add, the policy stays as configured and no empty directive appears.
  if (sources.empty()) return;
  auto it = std::find_if(policy.begin(), policy.end(), [&](const CspDirective& d) { return d.name == directive; });
  if (it == policy.end()) {
    policy.push_back(CspDirective{std::string(directive), {}});
    // push_back may reallocate the vector, so the iterator is taken again.
    it = policy.end() - 1;
  }
  // 'self' goes first if absent, even in an existing directive: adding 'nonce-5' to a missing
  // style-src gives "style-src 'self' 'nonce-5'".
  if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
    it->sources.insert(it->sources.begin(), "'self'");
  }
  it->sources.insert(it->sources.end(), sources.begin(), sources.end());
}

std::string csp_hash_source(std::string_view bytes) {
  Sha256Digest digest = sha256(bytes);
  // A 32-byte digest encodes to 44 characters plus a terminating NUL, which fits in 64; n leaves
  // out the NUL.
  std::array<unsigned char, 64> b64{};
  int n = EVP_EncodeBlock(b64.data(), digest.data(), static_cast<int>(digest.size()));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64.data()), static_cast<std::size_t>(n)) + "'";
}

std::uint64_t random_nonce() {
  std::array<std::uint8_t, 8> b{};
  fill_random_or_die(b);
  std::uint64_t v = 0;
  // The first byte ends up highest: bytes 1 and 2 alone would give 258.
  for (auto x : b) v = (v << 8) | x;
  return v;
}

namespace {
// Replaces every occurrence of `placeholder` with a fresh nonce; returns the
// sources "'nonce-N'" in order of occurrence.
std::vector<std::string> replace_nonces(std::string& page, std::string_view placeholder, const NonceSource& nonce) {
  std::vector<std::string> sources;
  std::size_t pos = 0;
  while ((pos = page.find(placeholder, pos)) != std::string::npos) {
    std::string value = std::to_string(nonce());
    page.replace(pos, placeholder.size(), value);
    // Resumes after the inserted number, so replaced text is not searched again. The placeholder
    // must not be empty, or the loop would not end.
    pos += value.size();
    sources.push_back("'nonce-" + value + "'");
  }
  return sources;
}
}  // namespace

ServedPage serve_page(std::string_view page, const CspPolicy& configured,
                      const std::vector<std::string>& script_hashes, const NonceSource& nonce) {
  ServedPage out{std::string(page), {}};
  CspPolicy policy = configured;
  // Each occurrence gets its own nonce() call, and the script hashes follow the nonces in
  // script-src.
  std::vector<std::string> script = replace_nonces(out.body, kScriptNoncePlaceholder, nonce);
  script.insert(script.end(), script_hashes.begin(), script_hashes.end());
  csp_append(policy, "script-src", script);
  csp_append(policy, "style-src", replace_nonces(out.body, kStyleNoncePlaceholder, nonce));
  out.policy = csp_text(policy);
  return out;
}

}  // namespace lumidra::lib
