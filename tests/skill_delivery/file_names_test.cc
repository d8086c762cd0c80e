/*
 * Runs check_file_name over a table of refused and a table of accepted names, expecting one shared
 * message for refusals and the unchanged name otherwise, and checks that lower-casing works beyond
 * ASCII.
 */
#include "skill_delivery/file_names.h"

#include <gtest/gtest.h>

namespace lumidra::skill_delivery {
namespace {

TEST(CheckFileName, TheNameTable) {
  // Each 图 takes three bytes in UTF-8, so 150 of them are 450 bytes and still pass: the limit
  // counts characters.
  std::string han150, han151;
  for (int i = 0; i < 150; ++i) han150 += "图";
  han151 = han150 + "图";
  const std::vector<std::string> refused = {"",          ".env",        "name.",       "name ",     "CON",
                                            "con.txt",   "CONOUT$.log", "COM1",        "LPT\u00b3.md", "Lpt\u00b2",
                                            "NUL .md",   "a:b",         "a\tb",        "a\xc2\x85", std::string(151, 'a'),
                                            han151,      "a\"b",        "a<b",         "a>b",       "a/b",
                                            "a\\b",      "a|b",         "a?b",         "a*b",       "aux"};
  for (const auto& name : refused) {
    auto r = check_file_name(name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.message(), "文件名包含保留名称或不安全字符。") << name;
  }
  // Near misses of the refused names: COM0 and COM10 are no reserved devices, and a leading space
  // passes where a trailing one does not.
  const std::vector<std::string> accepted = {"COM0", "COM10", " leading", "Report v1", han150, "LPT\u2074",
                                             std::string(150, 'a'), "CONSOLE.txt", "报告.docx"};
  for (const auto& name : accepted) {
    auto r = check_file_name(name);
    ASSERT_TRUE(r.ok()) << name;
    EXPECT_EQ(*r, name);
  }
}

TEST(CheckFileName, UnicodeLowercase) {
  EXPECT_EQ(unicode_lowercase("A.MD"), "a.md");
  EXPECT_EQ(unicode_lowercase("ÄÖ Σ"), "äö σ");
  EXPECT_EQ(unicode_lowercase("报告"), "报告");
}

}  // namespace
}  // namespace lumidra::skill_delivery
