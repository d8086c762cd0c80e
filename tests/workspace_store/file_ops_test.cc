/*
 * Exercises the file helpers on real temporary directories: the presence query, the whole-file
 * read, the durable write through a temporary name, and the byte copy. Failures are provoked with
 * link loops, over-long names and folders in place of files rather than with permission bits,
 * which would not stop a run as root. Where a write or copy fails, the tests also look at what is
 * left on disk.
 */
#include "workspace_store/file_ops.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::workspace_store {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::snapshot_dir;
using test::TempDir;
using test::write_file;

// A path below a regular file counts as absent, because nothing can exist there. When the lookup
// fails for another reason the answer is unknown and carries a non-zero error, so callers can tell
// "no file" from "could not look".
TEST(QueryPresence, TellsAbsentFromUndeterminable) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "file", "x"));
  fs::create_directory(dir / "folder");
  fs::create_symlink("loop", dir / "loop");  // a link to itself: ELOOP, even for root
  struct Case {
    const char* name;
    fs::path path;
    Presence want;
  } cases[] = {
      {"missing", dir / "missing.json", Presence::absent},
      {"under a file", dir / "file" / "x.json", Presence::absent},
      {"file", dir / "file", Presence::present},
      {"folder", dir / "folder", Presence::present},
      {"link loop", dir / "loop", Presence::unknown},
      {"name too long", dir / std::string(300, 'n'), Presence::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PresenceResult r = query_presence(c.path);
    EXPECT_EQ(r.presence, c.want);
    if (c.want == Presence::unknown) {
      EXPECT_NE(r.error, 0);
    }
  }
}

TEST(ReadWholeFile, ReadsEveryByteAndRefusesAFolder) {
  TempDir dir;
  // The size is 3 MiB plus 7 bytes, with a NUL inside, so a read that stops after one short chunk
  // or at a NUL would lose data.
  std::string big(3 * 1024 * 1024 + 7, 'a');
  big[12345] = '\0';
  ASSERT_TRUE(write_file(dir / "big", big));
  auto got = read_whole_file(dir / "big");
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(got.value(), big);

  ASSERT_TRUE(write_file(dir / "empty", ""));
  // Zero bytes are a successful read with an empty value, not an error.
  EXPECT_EQ(read_whole_file(dir / "empty").value(), "");

  fs::create_directory(dir / "folder");
  auto folder = read_whole_file(dir / "folder");
  ASSERT_FALSE(folder.ok());
  EXPECT_FALSE(folder.message().empty());
}

TEST(WriteFileDurably, ReplacesTheTargetInOneMove) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "t.json", "old"));
  ASSERT_TRUE(write_file_durably(dir / ".t.tmp", dir / "t.json", "new", 0600).ok());
  EXPECT_EQ(read_file(dir / "t.json"), "new");
  EXPECT_FALSE(fs::exists(dir / ".t.tmp"));
}

TEST(WriteFileDurably, AFailedRenameLeavesTheTargetAndNoTemporaryFile) {
  TempDir dir;
  // A file cannot be renamed over a folder, so the write fails at its last step, when the
  // temporary file already holds the new text. The equal snapshots show that it was removed again.
  ASSERT_TRUE(write_file(dir / "target" / "inside", "keep"));  // a non-empty folder
  auto before = snapshot_dir(dir.path());
  Status s = write_file_durably(dir / ".t.tmp", dir / "target", "new", 0600);
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(s.message().empty());
  EXPECT_EQ(snapshot_dir(dir.path()), before);
}

TEST(WriteFileDurably, NeverWritesThroughALinkAtTheTemporaryName) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "victim", "keep"));
  // Opening the temporary name through this link would overwrite the victim's content. The call
  // has to fail instead, and it must not go on to create the target.
  fs::create_symlink(dir / "victim", dir / ".t.tmp");
  EXPECT_FALSE(write_file_durably(dir / ".t.tmp", dir / "t.json", "new", 0600).ok());
  EXPECT_EQ(read_file(dir / "victim"), "keep");
  EXPECT_FALSE(fs::exists(dir / "t.json"));
}

TEST(CopyFileBytes, CopiesExactlyAndCreatesNothingFromAFolder) {
  TempDir dir;
  // The explicit length 5 keeps the bytes after the NUL, which a plain literal conversion would
  // cut off. The CR LF pair would reveal any text translation.
  ASSERT_TRUE(write_file(dir / "a", std::string("x\0y\r\n", 5)));
  ASSERT_TRUE(copy_file_bytes(dir / "a", dir / "b").ok());
  EXPECT_EQ(read_file(dir / "b"), std::string("x\0y\r\n", 5));

  fs::create_directory(dir / "folder");
  // A refused source must not leave an empty destination file behind.
  EXPECT_FALSE(copy_file_bytes(dir / "folder", dir / "c").ok());
  EXPECT_FALSE(fs::exists(dir / "c"));
}

}  // namespace
}  // namespace lumidra::workspace_store
