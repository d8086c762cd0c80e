/*
 * Builds Content-Security-Policy texts and serves pages whose nonce placeholders are replaced
 * while the matching directives gain the same nonces. A counter stands in for the nonce source, so
 * the page body and the policy can be compared exactly.
 */
#include "lib/csp.h"

#include <gtest/gtest.h>

namespace lumidra::lib {
namespace {

// Has no script-src or style-src, so the tests that serve a page show these directives being
// created, with 'self' first.
CspPolicy configured() {
  return {{"default-src", {"'self'"}},
          {"img-src", {"'self'", "asset:", "asset://localhost", "http:", "https:", "data:"}},
          {"media-src", {"'self'", "asset:", "http:", "https:", "data:"}},
          {"connect-src", {"'self'", "ipc:", "ipc://localhost"}}};
}

TEST(Csp, ConfiguredText) {
  EXPECT_EQ(csp_text(configured()),
            "default-src 'self'; img-src 'self' asset: asset://localhost http: https: data:; "
            "media-src 'self' asset: http: https: data:; connect-src 'self' ipc: ipc://localhost");
}

TEST(Csp, HashIsStandardBase64OfSha256) {
  // sha256("") = e3b0c442...; its standard Base64 form:
  EXPECT_EQ(csp_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  // A SHA-256 digest has 32 bytes: ten groups of three and two left over, so its Base64 form is 43
  // characters and one '='.
  EXPECT_EQ(csp_hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(Csp, PageGetsHashesAndAFreshStyleNonce) {
  // The increment comes first, so the first nonce is 42. The lambda holds the counter by
  // reference, which makes the second page continue with 43.
  std::uint64_t next = 41;
  NonceSource nonce = [&] { return ++next; };
  std::string page = "<style nonce=\"__LUMIDRA_STYLE_NONCE__\">a{}</style><script src=\"/a.js\"></script>";
  ServedPage p = serve_page(page, configured(), {"'sha256-A'", "'sha256-B'"}, nonce);
  EXPECT_EQ(p.body, "<style nonce=\"42\">a{}</style><script src=\"/a.js\"></script>");
  EXPECT_EQ(p.policy,
            "default-src 'self'; img-src 'self' asset: asset://localhost http: https: data:; "
            "media-src 'self' asset: http: https: data:; connect-src 'self' ipc: ipc://localhost; "
            "script-src 'self' 'sha256-A' 'sha256-B'; style-src 'self' 'nonce-42'");
  ServedPage again = serve_page(page, configured(), {"'sha256-A'"}, nonce);
  EXPECT_NE(again.body, p.body);
  EXPECT_NE(again.policy.find("'nonce-43'"), std::string::npos);
}

TEST(Csp, EveryOccurrenceHasItsOwnNonceAndUntouchedDirectivesStayAbsent) {
  std::uint64_t next = 0;
  NonceSource nonce = [&] { return ++next; };
  // Two placeholders draw two nonces, and both must be listed in script-src or the browser would
  // block one of the scripts.
  ServedPage p = serve_page("__LUMIDRA_SCRIPT_NONCE__ __LUMIDRA_SCRIPT_NONCE__", {{"default-src", {"'self'"}}}, {},
                            nonce);
  EXPECT_EQ(p.body, "1 2");
  EXPECT_EQ(p.policy, "default-src 'self'; script-src 'self' 'nonce-1' 'nonce-2'");
  // Without placeholders or hashes nothing is appended, so no script-src appears and default-src
  // keeps governing scripts.
  ServedPage plain = serve_page("<p>", {{"default-src", {"'self'"}}}, {}, nonce);
  EXPECT_EQ(plain.policy, "default-src 'self'");
}

TEST(Csp, SelfIsNotAddedTwice) {
  CspPolicy p{{"script-src", {"'self'", "'wasm-unsafe-eval'"}}};
  // The directive already holds 'self', so just the hash is added at its end.
  csp_append(p, "script-src", {"'sha256-X'"});
  EXPECT_EQ(csp_text(p), "script-src 'self' 'wasm-unsafe-eval' 'sha256-X'");
}

}  // namespace
}  // namespace lumidra::lib
