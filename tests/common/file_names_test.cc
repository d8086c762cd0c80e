#include "common/file_names.h"

#include <gtest/gtest.h>

#include "common/utf8.h"

namespace lumidra {
namespace {

std::string han(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "图";
  return out;
}

TEST(FileNames, OnlyTheTextIsCutAndNeverInsideACharacter) {
  struct Case {
    std::string prefix, text, suffix, expected;
  };
  const std::vector<Case> cases = {
      {"", "short", ".md", "short.md"},
      {"", han(85), "", han(85)},                       // 255 bytes: untouched
      {"", han(86), "", han(85)},                       // 258 bytes
      {"", han(150), " v12", han(83) + " v12"},         // 249 + 4 bytes
      {"17_", han(150), ".png", "17_" + han(82) + ".png"},
      {"", han(84) + " " + han(5), ".x", han(84) + ".x"},  // the cut text's trailing space goes
      {"", std::string(300, 'a') + ".", "", std::string(255, 'a')},
  };
  for (const Case& c : cases) {
    const std::string fitted = fit_file_name(c.prefix, c.text, c.suffix);
    EXPECT_EQ(fitted, c.expected) << c.text.size();
    EXPECT_LE(fitted.size(), kMaxFileNameBytes);
    EXPECT_TRUE(is_valid_utf8(fitted));
  }
  // Parts kept whole that fill the name alone are left for the file system to refuse.
  EXPECT_EQ(fit_file_name(std::string(250, 'p'), "text", std::string(10, 's')),
            std::string(250, 'p') + std::string(10, 's'));
}

TEST(FileNames, TheExtensionIsKeptWhenItIsOne) {
  EXPECT_EQ(fit_file_name_keeping_extension("", han(140) + ".docx"), han(83) + ".docx");
  EXPECT_EQ(fit_file_name_keeping_extension("eagle-1_", han(140) + ".png"), "eagle-1_" + han(81) + ".png");
  EXPECT_EQ(fit_file_name_keeping_extension("", "short.md"), "short.md");
  // A leading dot or a "extension" longer than 32 bytes is part of the text.
  EXPECT_EQ(fit_file_name_keeping_extension("", "." + han(90)), "." + han(84));
  EXPECT_EQ(fit_file_name_keeping_extension("", han(80) + "." + han(20)), han(80) + "." + han(4));
}

TEST(FileNames, TemporaryNamesAreShortHiddenAndFresh) {
  const std::filesystem::path target = "/some/folder/" + han(85);
  const std::filesystem::path a = temporary_path_beside(target), b = temporary_path_beside(target);
  EXPECT_EQ(a.parent_path(), target.parent_path());
  EXPECT_NE(a, b);
  const std::string name = a.filename().string();
  EXPECT_EQ(name.size(), 1 + 36 + 4);
  EXPECT_EQ(name.front(), '.');
  EXPECT_TRUE(name.ends_with(".tmp"));
}

}  // namespace
}  // namespace lumidra
