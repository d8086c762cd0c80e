/*
 * Checks how plain text files are taken in: decoding bytes into UTF-8, finding the lowercase
 * extension of a path, and reading a file under a size limit. The first two work on values in
 * memory, while the last creates real files, a link and a FIFO in a temporary directory. Refusals
 * are compared by message in nearly every case, as the text tells apart the reasons for failing.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "office_text/office_text.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::office_text {
namespace {

std::string text_of(std::string_view bytes) {
  auto r = read_text_material(bytes);
  return r.ok() ? "ok:" + *r : r.message();
}

TEST(TextMaterial, Encodings) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    std::string expected;
  };
  // The s suffix keeps zero bytes inside a literal; without it the string would end at the first
  // one. The emoji case is the surrogate pair D83D DE00, which joins into U+1F600 and becomes four
  // UTF-8 bytes. A lone half of a pair is invalid, and an odd byte count is incomplete. Only one
  // byte order mark is removed, so a second stays in the text.
  const Case cases[] = {
      {"", "ok:"},
      {"\xEF\xBB\xBF", "ok:"},
      {"\xEF\xBB\xBFhi\r\n", "ok:hi\r\n"},
      {"\xFF\xFE\x41\x00"s, "ok:A"},
      {"\xFE\xFF\x00\x41"s, "ok:A"},
      {"\xFF\xFE\x3D\xD8\x00\xDE"s, "ok:\xF0\x9F\x98\x80"},
      {"\xFF\xFE"s, "ok:"},
      {"\xFF\xFE\x41"s, "UTF-16 文本不完整。"},
      {"\xFF\xFE\x00\xD8"s, "文本编码无效，请另存为 UTF-8。"},
      {"\xFF\xFE\x00\xDC\x41\x00"s, "文本编码无效，请另存为 UTF-8。"},
      {"\xFF\xFE\x00\x00"s, "ok:\0"s},  // UTF-16 is not checked for NUL
      {"a\0b"s, "文件含二进制内容，不能当作纯文本读取。"},
      {"\xE9\0"s, "无法按 UTF-8 读取，请将文字或表格另存为 UTF-8。"},
      {"\xEF\xBB\xBF\xEF\xBB\xBFx", "ok:\xEF\xBB\xBFx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(text_of(c.bytes), c.expected);
  }
}

TEST(TextMaterial, Extensions) {
  EXPECT_EQ(lowercase_extension("/a/b/Report.DOCX"), "docx");
  EXPECT_EQ(lowercase_extension("/a/b.tar.GZ"), "gz");
  // A leading dot marks a hidden name, not an extension.
  EXPECT_EQ(lowercase_extension("/a/.bashrc"), "");
  EXPECT_EQ(lowercase_extension("/a/name"), "");
  EXPECT_EQ(lowercase_extension("/a/name."), "");
  // The dot belongs to a folder, so only the last path component may be searched.
  EXPECT_EQ(lowercase_extension("/a.d/name"), "");
  // An extension that is not valid UTF-8 counts as none.
  EXPECT_EQ(lowercase_extension("/a/x.\xFF"), "");
  EXPECT_EQ(lowercase_extension("/a/x.Lumidra-Skill"), "lumidra-skill");
}

TEST(MaterialRead, LimitAndFileKinds) {
  test::TempDir dir;
  ASSERT_TRUE(test::write_file(dir / "exact", std::string(100, 'a')));
  ASSERT_TRUE(test::write_file(dir / "over", std::string(101, 'a')));
  // Exactly 100 bytes passes and 101 fails, so the limit itself is allowed.
  EXPECT_EQ(read_material_bounded(dir / "exact", 100)->size(), 100u);
  EXPECT_EQ(read_material_bounded(dir / "over", 100).message(), "文件超过此读取器的大小上限。");
  EXPECT_EQ(read_material_bounded(dir / "missing", 100).message(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_material_bounded(dir.path(), 100).message(), "Is a directory (os error 21)");
  ASSERT_EQ(::symlink((dir / "exact").c_str(), (dir / "link").c_str()), 0);
  // The target was read without trouble above, so the refusal is due to the link itself.
  EXPECT_FALSE(read_material_bounded(dir / "link", 100).ok());
  // A FIFO is refused at once instead of waiting for a writer.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_material_bounded(dir / "fifo", 100).message(), "不是普通文件");
}

}  // namespace
}  // namespace lumidra::office_text
