/*
 * Pins down which spellings of a UUID are read, how an identifier is written back, and what
 * freshly made random ones look like. Parsing accepts four layouts and reduces them to one value,
 * whose canonical text is lower case with hyphens. Two text checks sit beside the parser with
 * different strictness: the version check takes the same layouts as parsing, while the canonical
 * check takes just the form that writing produces.
 */
#include "common/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace lumidra {
namespace {

constexpr std::string_view kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Letter case may even be mixed within one text. Each spelling must produce the same canonical
// string, so the braces, prefix and case leave no trace in the parsed value.
TEST(Uuid, ParsesTheFourFormsInEitherCase) {
  const char* accepted[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "67E5504410b1426F9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
  };
  for (const char* text : accepted) {
    SCOPED_TRACE(text);
    auto id = Uuid::parse(text);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->to_string(), kCanonical);
    EXPECT_EQ(id->version(), 4);
  }
}

// The layouts cannot be combined: braces or the urn prefix need the hyphenated form inside, and
// the prefix itself must be lower case. Several entries keep the right length of 36 with one wrong
// character, so a length check alone would let them through.
TEST(Uuid, RefusesEverythingElse) {
  const char* refused[] = {
      "",
      "67e55044-10b1-426f-9247-bb680e5fe0c",     // 35
      "67e55044-10b1-426f-9247-bb680e5fe0c88",   // 37
      "67e5504410b1426f9247bb680e5fe0c",         // 31
      "67e55044-10b1-426f-9247-bb680e5fe0cg",    // not hex
      "67e5504410b1426f9247bb680e5fe0cg",
      "67e55044010b1-426f-9247-bb680e5fe0c8",    // hyphen moved
      "67e55044-10b1-426f-9247_bb680e5fe0c8",
      "-67e55044-10b1-426f-9247-bb680e5fe0c",
      "(67e55044-10b1-426f-9247-bb680e5fe0c8)",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8",
      "{67e5504410b1426f9247bb680e5fe0c8}",
      "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
      "urn:uuid:{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      " 67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67e55044-10b1-426f-9247-bb680e5fe0c8 ",
      "+7e55044-10b1-426f-9247-bb680e5fe0c8",
      "67e55044-10b1-426f-9247-bb680e5fe0c8\n",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Uuid::parse(text).has_value());
  }
  // The explicit length of 36 takes in the NUL after 35 visible characters. It has to be refused
  // as a non-hex digit, which a plain C string could not test because it would end before the NUL.
  EXPECT_FALSE(Uuid::parse(std::string_view("67e55044-10b1-426f-9247-bb680e5fe0c\0", 36)).has_value());
}

// The version is the first digit of the third group, so 426f passes and 526f does not. The variant
// digit that opens the fourth group is ignored: c247 and 0247 still count as version 4.
TEST(Uuid, VersionFourCheckLooksOnlyAtTheVersionDigit) {
  struct Case {
    const char* text;
    bool v4;
  } cases[] = {
      {"67e55044-10b1-426f-9247-bb680e5fe0c8", true},
      {"{67E55044-10B1-426F-9247-BB680E5FE0C8}", true},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", true},
      {"67e5504410b1426f9247bb680e5fe0c8", true},
      {"67e55044-10b1-426f-c247-bb680e5fe0c8", true},   // odd variant: accepted
      {"67e55044-10b1-426f-0247-bb680e5fe0c8", true},
      {"c232ab00-9414-11ec-b3c8-9f6bdeced846", false},  // version 1
      {"00000000-0000-0000-0000-000000000000", false},
      {"67e55044-10b1-526f-9247-bb680e5fe0c8", false},
      {"not-a-uuid", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_uuid_v4_text(c.text), c.v4);
  }
}

// Canonical concerns the spelling, not the version: the version 1 identifier passes, while a
// single upper-case digit near the end is enough to fail.
TEST(Uuid, CanonicalMeansLowerCaseHyphenated) {
  EXPECT_TRUE(is_canonical_uuid_text(kCanonical));
  EXPECT_TRUE(is_canonical_uuid_text("c232ab00-9414-11ec-b3c8-9f6bdeced846"));
  EXPECT_FALSE(is_canonical_uuid_text("67E55044-10B1-426F-9247-BB680E5FE0C8"));
  EXPECT_FALSE(is_canonical_uuid_text("67e55044-10b1-426f-9247-bb680e5fe0C8"));
  EXPECT_FALSE(is_canonical_uuid_text("67e5504410b1426f9247bb680e5fe0c8"));
  EXPECT_FALSE(is_canonical_uuid_text("{67e55044-10b1-426f-9247-bb680e5fe0c8}"));
  EXPECT_FALSE(is_canonical_uuid_text("urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"));
  EXPECT_FALSE(is_canonical_uuid_text("readme.txt"));
}

TEST(Uuid, FormatsBothWays) {
  auto id = Uuid::parse(kCanonical);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->to_simple_string(), "67e5504410b1426f9247bb680e5fe0c8");
  EXPECT_TRUE(Uuid().is_nil());
  EXPECT_EQ(Uuid().to_string(), "00000000-0000-0000-0000-000000000000");
  EXPECT_FALSE(id->is_nil());
}

TEST(Uuid, RandomIdsAreVersionFourAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    Uuid id = Uuid::random_v4();
    EXPECT_EQ(id.version(), 4);
    EXPECT_TRUE(id.has_rfc_variant());
    std::string text = new_uuid_v4_string();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_TRUE(is_canonical_uuid_text(text));
    EXPECT_TRUE(is_uuid_v4_text(text));
    // Index 14 is the version digit, after 8 + 1 + 4 + 1 characters. Index 19, five further on, is
    // the variant digit, which for the RFC variant is one of 8, 9, a or b.
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos);
    seen.insert(id.to_string());
    seen.insert(text);
  }
  // Each of the 1000 rounds adds two identifiers, one from each generator call, so a single repeat
  // would leave fewer than 2000.
  EXPECT_EQ(seen.size(), 2000u);
}

}  // namespace
}  // namespace lumidra
