#include "common/utf8.h"

#include <gtest/gtest.h>

namespace lumidra {
namespace {

TEST(Utf8, CountsScalarValues) {
  struct Case {
    std::string_view text;
    std::size_t chars;
  } cases[] = {
      {"", 0}, {"abc", 3}, {"绘枢", 2}, {"a\xC2\xA0" "b", 3}, {"😀x", 2}, {"e\xCC\x81", 2},  // e + combining acute
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utf8_char_count(c.text), c.chars);
  }
}

TEST(Utf8, CutsOnCharacterBoundaries) {
  EXPECT_EQ(utf8_prefix_chars("绘枢工作台", 2), "绘枢");
  EXPECT_EQ(utf8_prefix_chars("绘枢", 5), "绘枢");
  EXPECT_EQ(utf8_prefix_chars("绘枢", 0), "");
  EXPECT_EQ(utf8_prefix_chars("a😀b", 2), "a😀");
  EXPECT_EQ(utf8_prefix_chars("", 3), "");
  // "绘" is three bytes: a byte limit never splits it.
  EXPECT_EQ(utf8_prefix_bytes("绘枢", 5), "绘");
  EXPECT_EQ(utf8_prefix_bytes("绘枢", 6), "绘枢");
  EXPECT_EQ(utf8_prefix_bytes("绘枢", 2), "");
  EXPECT_EQ(utf8_prefix_bytes("ab😀", 5), "ab");
  EXPECT_EQ(utf8_prefix_bytes("abc", 0), "");
}

TEST(Utf8, ValidatesStrictly) {
  struct Case {
    std::string_view bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"绘枢😀", true},
      {"\x7F", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xED\x9F\xBF", true},       // U+D7FF
      {"\xEE\x80\x80", true},       // U+E000
      {"\x80", false},              // lone continuation
      {"\xC0\xAF", false},          // overlong '/'
      {"\xC1\xBF", false},
      {"\xE0\x80\xAF", false},      // overlong
      {"\xF0\x80\x80\xAF", false},  // overlong
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\xE7\xBB", false},          // cut short
      {"a\xE7\xBB" "b", false},
      {std::string_view("a\0b", 3), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedPart) {
  EXPECT_EQ(utf8_lossy("绘枢"), "绘枢");
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\uFFFD" "b");
  // A truncated three-byte sequence is one subpart: one replacement.
  EXPECT_EQ(utf8_lossy("a\xE7\xBB" "b"), "a\uFFFD" "b");
  // A surrogate's lead byte cannot start a valid sequence with \xA0: three replacements.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), "\uFFFD");
  EXPECT_TRUE(is_valid_utf8(utf8_lossy("\xC0\x80\xF5\xE0\x80")));
}

TEST(Utf8, AppendsEncodedScalarValues) {
  std::string out;
  for (char32_t cp : {U'a', U'\u00A0', U'绘', U'😀', char32_t{0xD800}, char32_t{0x110000}}) append_utf8(out, cp);
  EXPECT_EQ(out, "a\u00A0绘😀\uFFFD\uFFFD");
}

}  // namespace
}  // namespace lumidra
