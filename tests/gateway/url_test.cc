// The URL parser against the web-platform-tests URL corpus, plus the host
// forms the gateway checks depend on.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "gateway/url.h"
#include "json/value.h"

namespace lumidra::gateway {
namespace {

// A path that cannot be opened raises nothing here: the result is an empty string, so the caller
// has to notice the failure itself.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(UrlTest, WebPlatformCorpus) {
  auto corpus = json::parse_bytes(read_file(std::string(LUMIDRA_TESTDATA_DIR) + "/url/urltestdata.json"));
  ASSERT_TRUE(corpus.ok()) << corpus.message();
  int cases = 0;
  for (const auto& c : corpus->items()) {
    if (!c.is_object()) continue;  // comments
    ++cases;
    const std::string input(c["input"].as_string());
    SCOPED_TRACE("input: " + input);
    std::optional<Url> base;
    // Kept apart from an empty base, which also stands for an entry whose base is not a string and
    // which is parsed without one.
    bool base_failed = false;
    if (c["base"].is_string()) {
      auto b = parse_url(c["base"].as_string());
      if (b.ok())
        base = b.value();
      else
        base_failed = true;
    }
    if (c["failure"].as_bool()) {
      // If the base itself did not parse, there is nothing to resolve the input against, and the
      // entry already counts as the expected failure.
      if (!base_failed) {
        EXPECT_FALSE(parse_url(input, base ? &*base : nullptr).ok());
      }
      continue;
    }
    // Without this stop, a base that failed would leave the pointer null and the input would be
    // tested as if it had no base.
    ASSERT_FALSE(base_failed);
    auto url = parse_url(input, base ? &*base : nullptr);
    ASSERT_TRUE(url.ok()) << url.message();
    EXPECT_EQ(url->href(), c["href"].as_string());
    // An absent host or port is compared as an empty string.
    EXPECT_EQ(url->host ? url->host->serialize() : "", c["hostname"].as_string());
    EXPECT_EQ(url->port ? std::to_string(*url->port) : "", c["port"].as_string());
    EXPECT_EQ(url->pathname(), c["pathname"].as_string());
  }
  // Skipped entries are not counted, so a corpus that loads but holds almost no cases cannot pass
  // by looping over nothing.
  EXPECT_GT(cases, 800);
}

TEST(UrlTest, HostForms) {
  struct Case {
    const char* input;
    const char* host;
    UrlHost::Kind kind;
  } cases[] = {
      {"https://2130706433/", "127.0.0.1", UrlHost::Kind::kIpv4},
      {"https://0x7f.1/", "127.0.0.1", UrlHost::Kind::kIpv4},
      {"https://0177.0.0.1/", "127.0.0.1", UrlHost::Kind::kIpv4},
      {"https://[::ffff:192.168.1.1]/", "::ffff:c0a8:101", UrlHost::Kind::kIpv6},
      {"https://[0:0::1]/", "::1", UrlHost::Kind::kIpv6},
      {"HTTPS://Example.COM./", "example.com.", UrlHost::Kind::kDomain},
      {"https://b\xC3\xBC" "cher.example/", "xn--bcher-kva.example", UrlHost::Kind::kDomain},
      {"https://\xE7\xBB\x98\xE6\x9E\xA2.example/", "xn--mtvp03c.example", UrlHost::Kind::kDomain},
  };
  // The three IPv4 spellings meet at one address: 2130706433 is 127 * 2^24 + 1, the last part of
  // 0x7f.1 fills the three remaining bytes, and 0177 is octal for 127. In the mapped IPv6 form
  // 192.168 becomes c0a8 and 1.1 becomes 101.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    ASSERT_TRUE(url.ok()) << url.message();
    EXPECT_EQ(url->host->bare(), c.host);
    EXPECT_EQ(url->host->kind, c.kind);
  }
}

TEST(UrlTest, ErrorTexts) {
  EXPECT_EQ(parse_url("").message(), "relative URL without a base");
  // A scheme has to start with a letter, so the text before the colon is not one and the input
  // counts as relative.
  EXPECT_EQ(parse_url("127.0.0.1:7890").message(), "relative URL without a base");
  EXPECT_EQ(parse_url("https://1.2.3.256/").message(), "invalid IPv4 address");
  EXPECT_EQ(parse_url("https://[::1/").message(), "invalid IPv6 address");
  EXPECT_EQ(parse_url("https://a:99999/").message(), "invalid port number");
  EXPECT_EQ(parse_url("https:///").message(), "empty host");
}

}  // namespace
}  // namespace lumidra::gateway
