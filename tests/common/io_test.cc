/*
 * Covers descriptor ownership, size-capped reads, whole-file writes and copies, cache file
 * replacement and the test for a path lying below a root. The file tests build real entries in a
 * temporary folder, such as FIFOs, folders and links, and compare either the bytes or the exact
 * error text. Several also compare the folder before and after, so that a failed call is shown to
 * leave nothing behind.
 */
#include "common/io.h"
#include "common/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra {
namespace {

// F_GETFD changes nothing and fails on a closed descriptor. The answer holds only while no other
// open has reused the number.
bool fd_is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceAndMovesOwnership) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    // Ownership passes from a to b to c, and all three are destroyed at the closing brace. Only c
    // still holds the descriptor, so it is closed once.
    UniqueFd a(raw);
    UniqueFd b = std::move(a);
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(fd_is_open(raw));
  }
  EXPECT_FALSE(fd_is_open(raw));

  UniqueFd d(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // release hands the number back without closing it, so d owns nothing and e can take it over.
  int kept = d.release();
  EXPECT_FALSE(d);
  EXPECT_TRUE(fd_is_open(kept));
  UniqueFd e(kept);
  EXPECT_EQ(e.close(), 0);
  EXPECT_FALSE(fd_is_open(kept));
  // A second close is a successful no-op. Closing the number again could hit a descriptor opened
  // since.
  EXPECT_EQ(e.close(), 0);
}

TEST(Io, ReadsAndWritesWholeFiles) {
  test::TempDir dir;
  auto path = dir / "data.bin";
  std::string data(200000, 'z');
  // A zero byte near the start would cut the data short if any step treated it as a C string.
  data[5] = '\0';
  {
    // The inner scope closes the descriptor before the file is read back.
    auto fd = open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(fd.ok()) << fd.message();
    ASSERT_TRUE(write_fd_all(fd->get(), data).ok());
  }
  auto back = read_file_to_string(path, data.size(), "太大");
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(*back, data);

  // The cap is inclusive: 200000 bytes pass with a cap of 200000 and fail with 199999, using the
  // caller's message.
  auto limited = read_file_to_string(path, data.size() - 1, "文件过大");
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.message(), "文件过大");
}

TEST(Io, ReportsTheSystemErrorText) {
  test::TempDir dir;
  auto missing = read_file_to_string(dir / "missing.json", 100, "");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "No such file or directory (os error 2)");
  // A folder where a file is expected.
  auto folder = read_file_to_string(dir.path(), 100, "");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.message(), system_error_text(EISDIR));
  // An empty snapshot shows that the failed reads created nothing.
  EXPECT_EQ(test::snapshot_dir(dir.path()), test::DirSnapshot{});
}

// The reading rule: whatever sits at the name, every reader returns at once,
// and only a regular file (through a link only where asked) is read.
TEST(Io, ReadersRefuseWhatIsNotARegularFileWithoutWaiting) {
  test::TempDir dir;
  ASSERT_TRUE(test::write_file(dir / "file", "bytes"));
  ASSERT_TRUE(test::make_special_entry(dir / "fifo", test::SpecialEntry::kFifo));
  ASSERT_TRUE(test::make_special_entry(dir / "folder", test::SpecialEntry::kFolder));
  std::filesystem::create_symlink(dir / "file", dir / "link");
  // Not following a link makes opening it fail with ELOOP; a folder gives EISDIR. A FIFO has no
  // such system error here, hence the separate text.
  const std::string is_dir = system_error_text(EISDIR), loop = system_error_text(ELOOP);
  const std::string not_regular(kNotRegularFileText);
  struct Case {
    const char* name;
    std::string read, whole, copy, followed;  // each reader's outcome: the bytes or the error
  } cases[] = {
      {"file", "bytes", "bytes", "bytes", "bytes"},
      {"fifo", not_regular, not_regular, not_regular, not_regular},
      {"folder", is_dir, is_dir, is_dir, is_dir},
      {"link", loop, loop, loop, "bytes"},
  };
  // Folds success and failure into one string, so a table column can hold either the expected
  // bytes or the expected message.
  auto outcome = [](const auto& r) { return r.ok() ? std::string(*r) : r.message(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / c.name;
    std::string read, whole, copy, followed;
    EXPECT_TRUE(test::returns_without_waiting(
        [&] {
          read = outcome(read_file_to_string(path, 100, "太大"));
          whole = outcome(read_whole_file(path));
          Status copied = copy_file_bytes(path, dir / "copy");
          // If the copy reports success but cannot be read back, "?" matches no expected value and
          // the row fails.
          copy = copied.ok() ? test::read_file(dir / "copy").value_or("?") : copied.message();
          // Cleared after each row, so bytes from an earlier copy cannot hide a leftover from a
          // later refusal.
          std::filesystem::remove(dir / "copy");
          auto opened = open_regular_file(path, AtName::follow_link);
          followed = opened.ok() ? outcome(read_fd_to_end(opened->fd.get(), 100, "太大")) : opened.message();
        },
        {dir / "fifo"}));
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(whole, c.whole);
    EXPECT_EQ(copy, c.copy);
    EXPECT_EQ(followed, c.followed);
  }
  // Only the regular file and its copy were ever made: no copy is left of a refusal.
  EXPECT_FALSE(std::filesystem::exists(dir / "copy"));
}

TEST(Io, CappedReadTakesAtMostCapPlusOne) {
  test::TempDir dir;
  ASSERT_TRUE(test::write_file(dir / "f", "12345"));
  auto fd = open_fd(dir / "f", O_RDONLY);
  ASSERT_TRUE(fd.ok());
  // Taking one byte past the cap is how a file that is too long is told from one that just fits.
  auto refused = read_fd_to_end(fd->get(), 3, "太大");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "太大");
  // Cap 3: four bytes taken, the fifth left unread.
  char rest[8];
  EXPECT_EQ(::read(fd->get(), rest, sizeof rest), 1);
  EXPECT_EQ(read_file_to_string(dir / "f", 5, "太大").value(), "12345");
  EXPECT_EQ(read_file_to_string(dir / "f", 4, "太大").message(), "太大");
}

// A cache file is replaced whole at its name: what stood there (a link
// included) is replaced, never written through, and a failure leaves nothing.
TEST(Io, CacheFileReplacesTheNameWholeOrNotAtAll) {
  test::TempDir dir;
  ASSERT_TRUE(test::write_file(dir / "elsewhere", "kept"));
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    // False only for the folder, which a file cannot replace; it must then be left as it was.
    bool written;
  } cases[] = {
      {"none", [](const auto&) {}, true},
      {"file", [](const auto& p) { ASSERT_TRUE(test::write_file(p, "old")); }, true},
      {"link", [&](const auto& p) { std::filesystem::create_symlink(dir / "elsewhere", p); }, true},
      {"fifo", [](const auto& p) { ASSERT_TRUE(test::make_special_entry(p, test::SpecialEntry::kFifo)); }, true},
      {"folder", [](const auto& p) { ASSERT_TRUE(test::make_special_entry(p, test::SpecialEntry::kFolder)); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = dir / c.name;
    c.make(target);
    // Taken after the entry is made, so the one change expected afterwards is at the target name.
    test::DirSnapshot before = test::snapshot_dir(dir.path());
    Status written = write_cache_file(target, "new");
    EXPECT_EQ(written.ok(), c.written) << written.message();
    test::DirSnapshot after = test::snapshot_dir(dir.path());
    if (c.written) {
      // Only the target's entry is altered. In the link row the snapshot still expects "kept" in
      // the other file, so the final comparison also shows that nothing was written through the
      // link.
      before[c.name] = test::Entry{test::EntryType::kFile, "new"};
      struct stat info {};
      // lstat looks at the name itself, so a link still standing there would not be mistaken for
      // the new file.
      ASSERT_EQ(::lstat(target.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(after, before);  // no temporary file is left either way
  }
  // A missing parent folder is an error and is not created.
  EXPECT_FALSE(write_cache_file(dir / "missing" / "f", "new").ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(Io, PathIsBelowJudgesComponentsAndRefusesDotSegments) {
  // Comparison goes by whole components, so /d/assets-other is not below /d/assets although the
  // text starts the same, and a root is not below itself. Dot segments are refused even when
  // harmless: /d/assets/x/../a.png would resolve to /d/assets/a.png and still gives false.
  const struct {
    const char* path;
    const char* root;
    bool below;
  } cases[] = {
      {"/d/assets/a.png", "/d/assets", true},
      {"/d/assets/x/a.png", "/d/assets/", true},
      {"/d/assets/", "/d/assets", false},
      {"/d/assets", "/d/assets", false},
      {"/d/assets-other/a.png", "/d/assets", false},
      {"/d/a", "/d/assets", false},
      {"/d/assets/../../etc/passwd", "/d/assets", false},
      {"/d/assets/x/../a.png", "/d/assets", false},
      {"/d/assets/./a.png", "/d/assets", false},
      {"/d/assets/..", "/d/assets", false},
      {"/d/x/a.png", "/d/x/../assets", false},
      {"d/assets/a.png", "/d/assets", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_is_below(c.path, c.root), c.below) << c.path << " in " << c.root;
}

}  // namespace
}  // namespace lumidra
