/*
 * Checks the white space test for single code points and the trimming and blank checks on UTF-8
 * text that should agree with it. Trimming has to step over whole multi-byte characters from
 * either end and stop at bytes that do not decode.
 */
#include "common/whitespace.h"

#include <gtest/gtest.h>

#include <string>

#include "common/utf8.h"

namespace lumidra {
namespace {

// The refused list holds direct neighbours of accepted ranges, such as 0x08 and 0x0E around 0x09
// to 0x0D, to catch bounds that are off by one. Zero-width characters such as U+200B and U+FEFF do
// not count as white space.
TEST(Whitespace, MatchesTheWhiteSpacePropertyExactly) {
  const char32_t white[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005,
                            0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t cp : white) EXPECT_TRUE(is_unicode_whitespace(cp)) << std::hex << static_cast<unsigned>(cp);
  const char32_t not_white[] = {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x180E,
                                0x1FFF, 0x200B, 0x200C, 0x2027, 0x202A, 0x2060, 0x3001, 0xFEFF, 'a'};
  for (char32_t cp : not_white) EXPECT_FALSE(is_unicode_whitespace(cp)) << std::hex << static_cast<unsigned>(cp);
}

TEST(Whitespace, TrimsBothEnds) {
  struct Case {
    std::string text, both, start, end;
  } cases[] = {
      {"", "", "", ""},
      {"abc", "abc", "abc", "abc"},
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"\u3000绘枢\u00A0", "绘枢", "绘枢\u00A0", "\u3000绘枢"},
      {"\t\n\r\v\f x \u0085\u2028\u2029\u202F\u205F\u1680\u2000", "x", "x \u0085\u2028\u2029\u202F\u205F\u1680\u2000",
       "\t\n\r\v\f x"},
      {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},
      {"\uFEFFx", "\uFEFFx", "\uFEFFx", "\uFEFFx"},
      {" \xFF ", "\xFF", "\xFF ", " \xFF"},  // ill-formed bytes are not blank
      {" \xC2", "\xC2", "\xC2", " \xC2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(trim(c.text), c.both);
    EXPECT_EQ(trim_start(c.text), c.start);
    EXPECT_EQ(trim_end(c.text), c.end);
  }
}

TEST(Whitespace, BlankMeansEmptyOrWhiteSpaceOnly) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\u3000\u00A0\n"));
  EXPECT_FALSE(is_blank(" a "));
  EXPECT_FALSE(is_blank("\u200B"));
  std::string all;
  // U+3000 is the highest code point with the property, so the loop gathers the complete set and
  // ties trimming to the single-character test.
  for (char32_t cp = 0; cp <= 0x3000; ++cp)
    if (is_unicode_whitespace(cp)) append_utf8(all, cp);
  EXPECT_TRUE(is_blank(all));
  EXPECT_EQ(trim(all + "x" + all), "x");
}

}  // namespace
}  // namespace lumidra
