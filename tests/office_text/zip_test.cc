/*
 * Exercises read_zip_index and read_zip_entry on archives built in memory by make_zip, some of
 * them deliberately inconsistent. Reading has two stages: the index is checked from the end record
 * and the central directory, then one entry is located, unpacked and compared with its recorded
 * size and CRC-32. index_error reports the first stage alone, while entry_result runs both and
 * marks a first-stage failure with "index: ". An expectation without that mark therefore also
 * proves that the index was accepted.
 */
#include "office_text/zip.h"

#include <gtest/gtest.h>

#include "office_text/office_files.h"

namespace lumidra::office_text {
namespace {

using test::make_zip;
using test::ZipMember;
using test::ZipOptions;

std::string index_error(const std::string& bytes) {
  auto r = read_zip_index(bytes);
  return r.ok() ? "ok" : r.message();
}

std::string entry_result(const std::string& bytes, const std::string& name) {
  auto index = read_zip_index(bytes);
  if (!index.ok()) return "index: " + index.message();
  auto r = read_zip_entry(*index, name);
  return r.ok() ? "ok:" + *r : r.message();
}

TEST(ZipIndex, StoredAndDeflatedEntriesReadBack) {
  std::string big(100000, 'x');
  std::string zip = make_zip({{"a.txt", "hello"}, {"dir/b.xml", big, true}});
  EXPECT_EQ(entry_result(zip, "a.txt"), "ok:hello");
  EXPECT_EQ(entry_result(zip, "dir/b.xml"), "ok:" + big);
  // Names are matched with case, and the message quotes the name that was asked for.
  EXPECT_EQ(entry_result(zip, "A.txt"), "Office 文件缺少 A.txt。");
}

TEST(ZipIndex, EndRecordMustCloseTheFile) {
  ZipOptions comment;
  comment.comment = "0123456789";
  EXPECT_EQ(index_error(make_zip({{"a", "1"}}, comment)), "ok");
  ZipOptions trailing = comment;
  // The end record declares a 10-byte comment, so the extra byte leaves the file one byte longer
  // than the record accounts for.
  trailing.trailing = "x";
  EXPECT_EQ(index_error(make_zip({{"a", "1"}}, trailing)), "不是完整的 DOCX/XLSX 文件，或文件已加密。");
  // The signature alone is too short to be an end record, whose fixed part takes 22 bytes.
  EXPECT_EQ(index_error("PK\x05\x06"), "不是完整的 DOCX/XLSX 文件，或文件已加密。");
  EXPECT_EQ(index_error(""), "不是完整的 DOCX/XLSX 文件，或文件已加密。");
  // An encrypted Office file is an OLE container, not a ZIP.
  EXPECT_EQ(index_error(std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\0')),
            "不是完整的 DOCX/XLSX 文件，或文件已加密。");
  ZipOptions disk;
  disk.disk = 1;
  EXPECT_EQ(index_error(make_zip({{"a", "1"}}, disk)), "不支持分卷 Office 文件。");
}

TEST(ZipIndex, EntryCountLimit) {
  std::vector<ZipMember> members;
  for (int i = 0; i < 2048; ++i) members.push_back({"e" + std::to_string(i), ""});
  EXPECT_EQ(index_error(make_zip(members)), "ok");
  members.push_back({"one-more", ""});
  EXPECT_EQ(index_error(make_zip(members)), "Office 文件条目过多或格式不受支持。");
}

TEST(ZipIndex, DeclaredSizesAreCappedBeforeAnythingIsInflated) {
  // The data are not deflate streams at all: only the declared sizes are read.
  const std::string garbage = "not deflate";
  std::vector<ZipMember> members;
  for (int i = 0; i < 8; ++i) {
    ZipMember m{"part" + std::to_string(i), "", true};
    m.raw = garbage;
    m.declared_size = 8388608;
    members.push_back(m);
  }
  EXPECT_EQ(index_error(make_zip(members)), "ok");  // exactly 64 MiB in all
  // One byte more on a single entry takes the sum from 67108864 to 67108865, just over the total
  // cap.
  members.back().declared_size = 8388609;
  EXPECT_EQ(index_error(make_zip(members)), "Office 文件解压后超过 64 MiB 上限。");

  ZipMember one{"big", "", true};
  one.raw = garbage;
  one.declared_size = 8388609;
  // The message has no "index: " mark: the 8 MiB limit per entry applies when the entry is read,
  // so an oversized part does not stop the index from loading.
  EXPECT_EQ(entry_result(make_zip({one}), "big"), "Office 单个内容区超过 8 MiB 上限。");
  // ZIP64 markers are sizes like any other.
  one.declared_size = 0xFFFFFFFF;
  EXPECT_EQ(index_error(make_zip({one})), "Office 文件解压后超过 64 MiB 上限。");
}

TEST(ZipIndex, RefusedEntries) {
  struct Case {
    const char* what;
    ZipMember member;
    const char* message;
  };
  ZipMember encrypted{"secret.xml", "x"};
  encrypted.flags = 1;
  ZipMember bzip2{"b.xml", "x"};
  bzip2.method = 12;
  ZipMember other_flags{"utf8.xml", "x"};
  // Bits 3 and 11 are set and bit 0, the encryption flag, is clear, so the entry must be accepted.
  other_flags.flags = 0x0808;
  const Case cases[] = {
      {"encrypted, never read", encrypted, "Office 文件加密或压缩格式不受支持。"},
      {"another method", bzip2, "Office 文件加密或压缩格式不受支持。"},
      {"leading slash", {"/etc/passwd", "x"}, "Office 文件包含不安全路径。"},
      {"backslash", {"word\\document.xml", "x"}, "Office 文件包含不安全路径。"},
      {"parent part", {"word/../../x", "x"}, "Office 文件包含不安全路径。"},
      {"only parent", {"..", "x"}, "Office 文件包含不安全路径。"},
      {"not UTF-8", {"bad\xFF.xml", "x"}, "Office 文件名编码不受支持。"},
      {"empty part", {"word//document.xml", "x"}, "ok"},
      {"dot part", {"./word/document.xml", "x"}, "ok"},
      {"other flag bits", other_flags, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The refused member comes second, after a good one, so the whole index must fail because of
    // one bad entry.
    EXPECT_EQ(index_error(make_zip({{"ok.xml", "fine"}, c.member})), c.message);
  }
  EXPECT_EQ(index_error(make_zip({{"a", "1"}, {"a", "2"}})), "Office 文件包含重复条目。");
}

// Byte surgery on a valid archive of one stored entry "a.txt" = "hello".
class ZipSurgery : public ::testing::Test {
 protected:
  std::string zip = make_zip({{"a.txt", "hello"}});
  // Offsets: local header 0 (30 + 5 name + 5 data), central directory at 40, end record at 40 + 51.
  static constexpr std::size_t kCentral = 40;
  // The single central record is a 46-byte header plus the 5-byte name, which puts the end record
  // at 40 + 51 = 91.
  static constexpr std::size_t kEnd = kCentral + 46 + 5;
  void set32(std::size_t at, std::uint32_t v) {
    // ZIP numbers are little-endian, so the lowest byte goes first.
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  }
  void set16(std::size_t at, std::uint16_t v) {
    zip[at] = static_cast<char>(v & 0xff);
    zip[at + 1] = static_cast<char>(v >> 8);
  }
};

TEST_F(ZipSurgery, TheFixtureIsValid) { EXPECT_EQ(entry_result(zip, "a.txt"), "ok:hello"); }

TEST_F(ZipSurgery, DirectoryBounds) {
  // Offset 12 of the end record holds the directory's size. From 40, 52 bytes would reach 92, past
  // the record's start at 91.
  set32(kEnd + 12, 52);  // one byte past the end record
  EXPECT_EQ(index_error(zip), "Office 文件索引越界。");
}

TEST_F(ZipSurgery, DirectoryLengthMustMatch) {
  // 50 bytes cannot hold the 51-byte record.
  set32(kEnd + 12, 50);
  EXPECT_EQ(index_error(zip), "Office 文件索引越界。");
  set32(kEnd + 12, 51);
  // The size is valid again and 39 + 51 stays in bounds, but the directory now starts on the last
  // data byte, where there is no record signature.
  set32(kEnd + 16, kCentral - 1);
  EXPECT_EQ(index_error(zip), "Office 文件索引损坏。");
}

TEST_F(ZipSurgery, ExtraRecordSpaceIsInconsistent) {
  // One stray byte between the records and the end record, counted in the directory's size.
  zip.insert(kEnd, "Z");
  // The inserted byte moves the end record on by one, hence the + 1. The one record uses 51 of the
  // 52 bytes and one is left over.
  set32(kEnd + 1 + 12, 52);
  EXPECT_EQ(index_error(zip), "Office 文件索引长度不一致。");
}

TEST_F(ZipSurgery, NameRunningPastTheFile) {
  // The name starts at 86, so a length of 60000 runs far beyond the end of the archive.
  set16(kCentral + 28, 60000);
  EXPECT_EQ(index_error(zip), "Office 文件名损坏。");
}

TEST_F(ZipSurgery, LocalHeaderAndData) {
  // Each case starts again from this copy, so that only one field is wrong at a time. All of them
  // pass the index and fail only when the entry is read.
  std::string saved = zip;
  zip[0] = 'X';
  EXPECT_EQ(entry_result(zip, "a.txt"), "Office 内容头损坏。");
  zip = saved;
  set32(kCentral + 20, 1000);  // compressed size past the file
  EXPECT_EQ(entry_result(zip, "a.txt"), "Office 内容越界。");
  zip = saved;
  // The bounds check has to hold for offsets near the 32-bit limit: adding the 30-byte header in
  // 32 bits would wrap round to 14.
  set32(kCentral + 42, 0xFFFFFFF0);  // local header offset past the file
  EXPECT_EQ(entry_result(zip, "a.txt"), "Office 内容头损坏。");
  zip = saved;
  set32(kCentral + 16, 0x12345678);  // recorded CRC-32 wrong
  EXPECT_EQ(entry_result(zip, "a.txt"), "Office 内容损坏或解压大小异常。");
  zip = saved;
  set32(kCentral + 24, 4);  // recorded size wrong
  EXPECT_EQ(entry_result(zip, "a.txt"), "Office 内容损坏或解压大小异常。");
}

TEST(ZipEntry, DeflateFailures) {
  ZipMember garbage{"g", "", true};
  // The low three bits of 0xFF announce a final block of the reserved type 3, which inflate
  // rejects at once.
  garbage.raw = std::string("\xFF\xFF\xFF\xFF", 4);
  garbage.declared_size = 10;
  EXPECT_EQ(entry_result(make_zip({garbage}), "g"), "Office 内容解压失败。");

  ZipMember truncated{"t", std::string(5000, 'q'), true};
  std::string full = make_zip({{"t", std::string(5000, 'q'), true}});
  truncated.raw = std::string(1, '\x02');  // a block header and nothing after it
  EXPECT_EQ(entry_result(make_zip({truncated}), "t"), "Office 内容解压失败。");

  // Inflating past the declared size stops one byte later and is refused.
  ZipMember bomb{"b", std::string(1 << 20, 'z'), true};
  // The stream itself is valid and would give 1 MiB, so only the declared size of 100 can make
  // this fail.
  bomb.declared_size = 100;
  EXPECT_EQ(entry_result(make_zip({bomb}), "b"), "Office 内容损坏或解压大小异常。");
}

}  // namespace
}  // namespace lumidra::office_text
