#include "lib/embedded_assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

namespace lumidra::lib {
namespace {

std::string pack(std::string_view in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
  std::size_t n = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                        reinterpret_cast<const std::uint8_t*>(in.data()), &n,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

class EmbeddedAssetsTest : public ::testing::Test {
 protected:
  const std::string page = "<html><head><style nonce=\"__LUMIDRA_STYLE_NONCE__\"></style></head></html>";
  const std::string script = "console.log(1)";
  const std::string packed_page = pack(page), packed_script = pack(script), packed_about = pack("about");
  const EmbeddedAsset assets[3] = {
      {"/about.html", "text/html; charset=utf-8", 5, packed_about},
      {"/assets/index-1.js", "text/javascript; charset=utf-8", script.size(), packed_script},
      {"/index.html", "text/html; charset=utf-8", page.size(), packed_page},
  };
  const std::string_view hashes[1] = {"'sha256-H'"};
  AssetTable table{assets, hashes};
};

TEST_F(EmbeddedAssetsTest, LookupOrder) {
  struct Case {
    const char* path;
    const char* found;
  } cases[] = {
      {"/assets/index-1.js", "/assets/index-1.js"}, {"/about", "/about.html"},   {"/about/", "/about.html"},
      {"/", "/index.html"},                          {"", "/index.html"},         {"/projects/a/b", "/index.html"},
      {"/assets/index-2.js", "/index.html"},         {"/about?x=1", "/about.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const EmbeddedAsset* a = find_asset(table, c.path);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->path, c.found);
  }
}

TEST_F(EmbeddedAssetsTest, PageIsServedWithItsPolicyAndAFreshNonce) {
  std::uint64_t n = 100;
  NonceSource nonce = [&] { return ++n; };
  HttpAnswer a = answer_app_asset(table, "/", nonce);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "<html><head><style nonce=\"101\"></style></head></html>");
  EXPECT_EQ(*a.header("Content-Security-Policy"),
            "default-src 'self'; img-src 'self' asset: asset://localhost http: https: data:; "
            "media-src 'self' asset: http: https: data:; connect-src 'self' ipc: ipc://localhost; "
            "script-src 'self' 'sha256-H'; style-src 'self' 'nonce-101'");
  HttpAnswer again = answer_app_asset(table, "/index.html", nonce, "<script src=\"/b.js\"></script>");
  EXPECT_EQ(again.body, "<html><head><script src=\"/b.js\"></script><style nonce=\"102\"></style></head></html>");

  HttpAnswer js = answer_app_asset(table, "/assets/index-1.js", nonce);
  EXPECT_EQ(js.body, script);
  EXPECT_EQ(*js.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.header("Content-Security-Policy"), nullptr);
}

TEST_F(EmbeddedAssetsTest, ADamagedStreamIsAnError) {
  EmbeddedAsset bad{"/x", "text/plain", 10, "not brotli"};
  EXPECT_FALSE(decompress_asset(bad).ok());
  EmbeddedAsset short_plain{"/f.otf", "font/otf", 10, "OTTO", Storage::plain};
  EXPECT_FALSE(decompress_asset(short_plain).ok());
  const EmbeddedAsset broken[] = {short_plain};
  EXPECT_EQ(answer_app_asset(AssetTable{broken, {}}, "/f.otf", [] { return std::uint64_t{1}; }).status, 500);
}

// Fonts and images are kept as they are: served from the table's own bytes,
// no copy; a page kept plain still gets its nonces and policy.
TEST_F(EmbeddedAssetsTest, PlainAssetsAreServedAsStored) {
  const std::string font = std::string("OTTO") + std::string(4096, '\x01');
  const std::string plain_page = "<html><head><style nonce=\"__LUMIDRA_STYLE_NONCE__\"></style></head></html>";
  const EmbeddedAsset plain[] = {
      {"/assets/face-1.otf", "font/otf", font.size(), font, Storage::plain},
      {"/index.html", "text/html; charset=utf-8", plain_page.size(), plain_page, Storage::plain},
  };
  AssetTable t{plain, hashes};
  NonceSource nonce = [] { return std::uint64_t{7}; };
  ASSERT_TRUE(served_as_stored(plain[0]));
  EXPECT_FALSE(served_as_stored(plain[1]));
  EXPECT_FALSE(served_as_stored(assets[1]));

  HttpAnswer f = answer_app_asset(t, "/assets/face-1.otf", nonce);
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(*f.header("Content-Type"), "font/otf");
  EXPECT_EQ(f.static_body.data(), font.data());
  EXPECT_EQ(f.body_view(), font);
  EXPECT_EQ(f.body_size(), font.size());
  EXPECT_TRUE(f.body.empty());
  ASSERT_TRUE(decompress_asset(plain[0]).ok());
  EXPECT_EQ(decompress_asset(plain[0]).value(), font);

  HttpAnswer p = answer_app_asset(t, "/", nonce);
  EXPECT_EQ(p.body_view(), "<html><head><style nonce=\"7\"></style></head></html>");
  EXPECT_EQ(p.static_body.data(), nullptr);
  EXPECT_NE(p.header("Content-Security-Policy"), nullptr);
}

}  // namespace
}  // namespace lumidra::lib
