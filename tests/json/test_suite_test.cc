// The parser cases of nst/JSONTestSuite: every y_ file parses, every n_ file
// is refused with a message, and no i_ file crashes or hangs.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "json/value.h"

namespace lumidra::json {
namespace {

namespace fs = std::filesystem;

struct SuiteCase {
  std::string name;
  std::string bytes;
};

// Picks the files named with the prefix and an underscore, so 'y' takes names starting with "y_".
// The names are kept for the failure traces.
std::vector<SuiteCase> load(char prefix) {
  std::vector<SuiteCase> cases;
  fs::path dir = fs::path(LUMIDRA_TESTDATA_DIR) / "json-test-suite" / "test_parsing";
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    // The length is tested first, so that both characters exist before they are looked at.
    if (name.size() < 2 || name[0] != prefix || name[1] != '_') continue;
    // Binary mode keeps line endings and odd bytes as they are; translation would change what is
    // parsed and the reported columns.
    std::ifstream in(entry.path(), std::ios::binary);
    cases.push_back({name, std::string(std::istreambuf_iterator<char>(in), {})});
  }
  // A directory is listed in no fixed order; sorting makes runs and their failures repeatable.
  std::sort(cases.begin(), cases.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return cases;
}

TEST(JsonTestSuite, AcceptsEveryValidDocument) {
  auto cases = load('y');
  // Without a lower bound, an empty or partly filled folder would pass, as the loop would have
  // little or nothing to check.
  ASSERT_GE(cases.size(), 90u);
  for (const SuiteCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parse_bytes(c.bytes);
    ASSERT_TRUE(v.ok()) << v.message();
    // What was read writes back to something that reads the same.
    auto again = parse_bytes(to_compact(*v));
    ASSERT_TRUE(again.ok()) << again.message();
    // The written forms are compared rather than the input, whose spacing, key order and number
    // style may differ.
    EXPECT_EQ(to_compact(*again), to_compact(*v));
  }
}

TEST(JsonTestSuite, RefusesEveryInvalidDocumentWithAPositionedMessage) {
  auto cases = load('n');
  ASSERT_GE(cases.size(), 180u);
  for (const SuiteCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parse_bytes(c.bytes);
    ASSERT_FALSE(v.ok());
    EXPECT_NE(v.message().find(" at line "), std::string::npos) << v.message();
  }
}

TEST(JsonTestSuite, SurvivesImplementationDefinedDocuments) {
  auto cases = load('i');
  ASSERT_GE(cases.size(), 30u);
  for (const SuiteCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parse_bytes(c.bytes);
    // Either outcome is allowed, but an accepted document must write to something readable and a
    // refused one must say why.
    if (v.ok()) {
      EXPECT_TRUE(parse_bytes(to_compact(*v)).ok());
    } else {
      EXPECT_FALSE(v.message().empty());
    }
  }
}

// Fixes the parser's own choices where both outcomes are allowed: a number too small for a double
// becomes 0.0, while one too large is refused.
TEST(JsonTestSuite, ImplementationDefinedChoices) {
  struct Case {
    const char* file;
    const char* outcome;  // the written value, or the message
  } cases[] = {
      {"i_number_double_huge_neg_exp.json", "[0.0]"},
      {"i_number_huge_exp.json", "number out of range at line 1 column 136"},
      {"i_number_very_big_negative_int.json", "[-2.374623746732769e47]"},
      {"i_string_UTF-16LE_with_BOM.json", "expected value at line 1 column 1"},
      {"i_structure_UTF-8_BOM_empty_object.json", "expected value at line 1 column 1"},
      {"i_string_invalid_utf-8.json", "invalid unicode code point at line 1 column 4"},
      {"i_string_1st_surrogate_but_2nd_missing.json", "unexpected end of hex escape at line 1 column 9"},
  };
  auto all = load('i');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto it = std::find_if(all.begin(), all.end(), [&](const SuiteCase& s) { return s.name == c.file; });
    if (it == all.end()) continue;
    auto v = parse_bytes(it->bytes);
    // Value and message share one expected text, so a switch from accepting to refusing also shows
    // as a mismatch.
    EXPECT_EQ(v.ok() ? to_compact(*v) : v.message(), c.outcome);
  }
}

}  // namespace
}  // namespace lumidra::json
