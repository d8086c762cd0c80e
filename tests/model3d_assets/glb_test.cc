/*
 * Exercises validate_glb, first with files built byte by byte in memory and then with a folder of
 * stored .glb files. Tests of the layout start from a valid file and change one thing, repairing
 * length fields with set_u32 where a stale length would otherwise hide the rule under test. Limits
 * are tried in pairs, the last accepted value beside the first refused one. The corpus test
 * compares each stored file with a table of expected outcomes and fails if table and folder do not
 * match.
 */
#include "model3d_assets/glb.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "model3d_assets/glb_fixture.h"

namespace lumidra::model3d {
namespace {

using testing::glb_bytes;

bool passes(std::string_view b) { return validate_glb(b).ok(); }

TEST(ValidateGlb, MinimalFileAndItsMessage) {
  EXPECT_TRUE(passes(glb_bytes(R"({"asset":{"version":"2.0"}})")));
  Status s = validate_glb("short");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "GLB 文件格式无效、包含外部资源或超过限制。");
}

TEST(ValidateGlb, SizeLimitsAreExact) {
  EXPECT_FALSE(passes(std::string(19, '\0')));
  std::string header_only = glb_bytes("");  // 20 bytes, JSON chunk of length 0
  EXPECT_EQ(header_only.size(), 20u);
  EXPECT_FALSE(passes(header_only));

  const std::string json = R"({"asset":{"version":"2.0"}})";
  // The 27-byte text is padded to 28, so the BIN chunk starts at 12 + 8 + 28 = 48 and receives
  // kGlbMaxBytes - 56 zero bytes, which brings the file exactly to the limit.
  std::string at_limit = glb_bytes(json, kGlbMaxBytes);
  ASSERT_EQ(at_limit.size(), kGlbMaxBytes);
  EXPECT_TRUE(passes(at_limit));
  std::string over = at_limit + std::string(4, '\0');
  // The file length and the BIN chunk length both grow by 4, so the layout stays consistent and
  // only the size is over the limit.
  testing::set_u32(over, 8, static_cast<std::uint32_t>(over.size()));
  testing::set_u32(over, testing::bin_chunk_offset(json), testing::get_u32(at_limit, testing::bin_chunk_offset(json)) + 4);
  EXPECT_FALSE(passes(over));

  std::string big_json = R"({"asset":{"version":"2.0"},"x":")";
  // The 2 reserves room for the closing quote and brace.
  big_json += std::string(kGlbJsonMaxBytes - big_json.size() - 2, 'a') + "\"}";
  ASSERT_EQ(big_json.size(), kGlbJsonMaxBytes);
  EXPECT_TRUE(passes(glb_bytes(big_json)));
  // Four characters leave the remainder modulo 4 unchanged, so padding plays no part in the
  // refusal.
  big_json.insert(big_json.size() - 2, "aaaa");
  EXPECT_FALSE(passes(glb_bytes(big_json)));
}

TEST(ValidateGlb, ChunkLayout) {
  const std::string json = R"({"asset":{"version":"2.0"}})";
  std::string good = glb_bytes(json, 0, /*bin=*/"abcd");
  EXPECT_TRUE(passes(good));
  EXPECT_TRUE(passes(glb_bytes(json, 0, "")));  // empty BIN chunk

  // Appended bytes change the length; fixing the header field makes them a
  // truncated chunk header (1..7) or a further chunk (8+).
  for (std::size_t extra : {1u, 4u, 7u, 8u}) {
    std::string more = good + std::string(extra, '\0');
    // The header still holds the old length here, so this covers a length mismatch; the check
    // after the repair covers the walk over the chunks.
    EXPECT_FALSE(passes(more)) << extra;
    testing::set_u32(more, 8, static_cast<std::uint32_t>(more.size()));
    EXPECT_FALSE(passes(more)) << extra;
  }
  // Two BIN chunks, an unknown chunk after BIN, BIN before JSON.
  EXPECT_FALSE(passes(testing::append_chunk(good, 0x004E4942, "")));
  EXPECT_FALSE(passes(testing::append_chunk(good, 0x12345678, "")));
  std::string bin_first = testing::header_and_chunks({{0x004E4942, ""}, {0x4E4F534A, testing::pad_spaces(json)}});
  EXPECT_FALSE(passes(bin_first));
  // A chunk length that is not a multiple of 4, even when the bytes are there.
  std::string odd = testing::header_and_chunks({{0x4E4F534A, testing::pad_spaces(json)}, {0x004E4942, "12345678"}});
  testing::set_u32(odd, testing::bin_chunk_offset(json), 6);
  EXPECT_FALSE(passes(odd));
}

TEST(ValidateGlb, PaddingMustBeJsonWhitespace) {
  std::string json = R"({"asset":{"version":"2.0"}})";  // 27 bytes
  // header_and_chunks adds no padding, so the test picks the 28th byte itself.
  EXPECT_TRUE(passes(testing::header_and_chunks({{0x4E4F534A, json + " "}})));
  EXPECT_TRUE(passes(testing::header_and_chunks({{0x4E4F534A, json + "\t"}})));
  EXPECT_FALSE(passes(testing::header_and_chunks({{0x4E4F534A, json + std::string(1, '\0')}})));
}

TEST(ValidateGlb, DocumentRules) {
  struct Case {
    std::string json;
    bool ok;
  };
  // The version must be the string "2.0" inside a root object. A key spelled exactly "uri" is
  // refused at any depth, even with a null value, while "URI" or the string "uri" as an array
  // element is harmless.
  const Case cases[] = {
      {R"({"asset":{"version":2.0}})", false},
      {R"({"asset":{"version":"2.0.0"}})", false},
      {R"({"asset":{"version":"2"}})", false},
      {R"({"asset":{}})", false},
      {R"([{"asset":{"version":"2.0"}}])", false},
      {R"({"asset":{"version":"2.0"},"buffers":[{"uri":"a.bin","byteLength":4}]})", false},
      {R"({"asset":{"version":"2.0"},"images":[{"uri":"data:image/png;base64,AAAA"}]})", false},
      {R"({"asset":{"version":"2.0"},"extras":{"deep":{"uri":null}}})", false},
      {R"({"asset":{"version":"2.0"},"extras":{"URI":"x"}})", true},
      {R"({"asset":{"version":"2.0"},"extras":["uri"]})", true},
      {R"({"asset":{"version":"2.0"},"a":{"uri":1},"a":{}})", true},  // the last of a repeated key counts
  };
  for (const Case& c : cases) EXPECT_EQ(passes(glb_bytes(c.json)), c.ok) << c.json;
}

// Puts leaf at the given depth by wrapping it in depth - 1 arrays: nested(3, "1") yields
// "d":[[1]], with the arrays at depths 1 and 2 and the number at 3.
std::string nested(int depth, std::string_view leaf) {
  // The root is depth 0 and its member "d" depth 1; each array adds one.
  std::string s = R"({"asset":{"version":"2.0"},"d":)";
  for (int i = 1; i < depth; ++i) s += "[";
  s += leaf;
  for (int i = 1; i < depth; ++i) s += "]";
  return s + "}";
}

TEST(ValidateGlb, DepthAndNodeLimits) {
  EXPECT_TRUE(passes(glb_bytes(nested(32, "1"))));
  EXPECT_FALSE(passes(glb_bytes(nested(33, "1"))));
  EXPECT_TRUE(passes(glb_bytes(nested(32, "\"s\""))));
  // An empty array counts at its own depth, just as a scalar does.
  EXPECT_TRUE(passes(glb_bytes(nested(32, "[]"))));
  EXPECT_FALSE(passes(glb_bytes(nested(33, "[]"))));

  auto nodes = [](int n) {
    std::string s = R"({"asset":{"version":"2.0"},"nodes":[)";
    for (int i = 0; i < n; ++i) s += i ? ",{}" : "{}";
    return s + "]}";
  };
  EXPECT_TRUE(passes(glb_bytes(nodes(512))));
  EXPECT_FALSE(passes(glb_bytes(nodes(513))));
  // The limit of 512 applies to the elements of an array; an object under the same key passes with
  // 1000 members.
  std::string object_nodes = R"({"asset":{"version":"2.0"},"nodes":{)";
  for (int i = 0; i < 1000; ++i) object_nodes += (i ? ",\"n" : "\"n") + std::to_string(i) + "\":1";
  EXPECT_TRUE(passes(glb_bytes(object_nodes + "}}")));
}

TEST(ValidateGlb, DeepBracketsFailWithoutExhaustingTheStack) {
  // A parser that recursed once per bracket without a depth limit would need about two million
  // stack frames here.
  std::string deep(2 * 1024 * 1024, '[');
  EXPECT_FALSE(passes(glb_bytes(deep)));
  // The same as a whole 2 MiB input, not only as a chunk.
  EXPECT_FALSE(passes(deep));
}

// The public corpus: the expectation of each file from its name and content.
TEST(ValidateGlb, PublicCorpus) {
  const std::map<std::string, bool> expected = {
#include "model3d_assets/glb_corpus_expectations.inc"
  };
  const std::filesystem::path dir = std::filesystem::path(LUMIDRA_TESTDATA_DIR) / "glb";
  std::size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".glb") continue;
    const std::string name = entry.path().filename().string();
    auto it = expected.find(name);
    // A new corpus file without an entry in the table stops the test, so it cannot go unchecked.
    ASSERT_NE(it, expected.end()) << "no expectation for " << name;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    Status s = validate_glb(ss.str());
    EXPECT_EQ(s.ok(), it->second) << name;
    if (!s.ok()) {
      EXPECT_EQ(s.message(), kGlbInvalidMessage) << name;
    }
    ++seen;
  }
  // Catches the opposite case, an entry in the table whose file is gone.
  EXPECT_EQ(seen, expected.size());
}

}  // namespace
}  // namespace lumidra::model3d
