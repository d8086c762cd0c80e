/*
 * Checks the reader that turns a path into the bytes, size and hash of an import file. The path is
 * trimmed and links are followed, then the target must be a regular file of 1 to 512,000 bytes.
 * Refusals come back as messages, and a file that cannot be opened is told apart from one of the
 * wrong type or size.
 */
#include "standard_transfer/import_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/sha256.h"
#include "support/files.h"
#include "workspace_store/message_match.h"
#include "support/temp_dir.h"

namespace lumidra::standard_transfer {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

TEST(CheckImportFileSize, BoundsAreOneTo512000Bytes) {
  EXPECT_EQ(check_import_file_size(0).message(), "导入文件为空。");
  EXPECT_TRUE(check_import_file_size(1).ok());
  // 512,000 is 500 times 1024, the last size accepted.
  EXPECT_TRUE(check_import_file_size(512000).ok());
  EXPECT_EQ(check_import_file_size(512001).message(), "导入文件超过 500KB 限制。");
}

TEST(ReadStandardImportFile, RefusesWhatIsNotAReadableRegularFileOfTheRightSize) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "empty.lumidra-standard", ""));
  ASSERT_TRUE(write_file(dir / "big.lumidra-standard", std::string(512001, ' ')));
  fs::create_directory(dir / "folder.lumidra-standard");
  // Opening a pipe for reading normally waits for a writer, and none exists here. A reader that
  // blocked would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // The link names itself, so resolving it can never reach a file.
  fs::create_symlink("loop", dir / "loop");
  struct Case {
    const char* name;
    fs::path path;
    const char* message;  // exact, or the prefix when it ends in "："
  } cases[] = {
      {"missing", dir / "missing", "读取导入文件失败："},
      {"link loop", dir / "loop", "读取导入文件失败："},
      {"folder", dir / "folder.lumidra-standard", "请选择有效的规范文件。"},
      {"fifo, without blocking", dir / "pipe", "请选择有效的规范文件。"},
      {"empty", dir / "empty.lumidra-standard", "导入文件为空。"},
      {"one byte too many", dir / "big.lumidra-standard", "导入文件超过 500KB 限制。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_standard_import_file(c.path.string());
    ASSERT_FALSE(r.ok());
    // The system's own error text varies, so messages ending in a colon are compared by prefix.
    EXPECT_TRUE(test::message_matches(r.message(), c.message));
  }
}

TEST(ReadStandardImportFile, ReadsTheLimitExactlyThroughTrimmedPathsAndLinks) {
  TempDir dir;
  std::string bytes(512000, 'x');
  ASSERT_TRUE(write_file(dir / "full.lumidra-standard-pack", bytes));
  fs::create_symlink(dir / "full.lumidra-standard-pack", dir / "link.json");
  // The second path goes through a link and is wrapped in an ideographic space, a blank, a tab and
  // a newline; both must give the same result.
  for (std::string path : {(dir / "full.lumidra-standard-pack").string(),
                           "\u3000 " + (dir / "link.json").string() + "\t\n"}) {
    SCOPED_TRACE(path);
    auto r = read_standard_import_file(path);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->bytes, bytes);
    EXPECT_EQ(r->file_size, 512000u);
    // The hash covers the raw file bytes, with nothing parsed or normalised first.
    EXPECT_EQ(r->content_hash, sha256_hex(bytes));
    EXPECT_EQ(r->content_hash.size(), 64u);
  }
}

TEST(ReadStandardImportFile, OneChangedByteChangesTheHash) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "a", "{\"a\":1}"));
  auto first = read_standard_import_file((dir / "a").string());
  // Same path and same length, so the changed digit is the one thing that can alter the hash. The
  // first read has to finish before this write.
  ASSERT_TRUE(write_file(dir / "a", "{\"a\":2}"));
  auto second = read_standard_import_file((dir / "a").string());
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->content_hash, second->content_hash);
}

}  // namespace
}  // namespace lumidra::standard_transfer
