#include "common/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra {
namespace {

bool fd_is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceAndMovesOwnership) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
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
  int kept = d.release();
  EXPECT_FALSE(d);
  EXPECT_TRUE(fd_is_open(kept));
  UniqueFd e(kept);
  EXPECT_EQ(e.close(), 0);
  EXPECT_FALSE(fd_is_open(kept));
  EXPECT_EQ(e.close(), 0);
}

TEST(Io, ReadsAndWritesWholeFiles) {
  test::TempDir dir;
  auto path = dir / "data.bin";
  std::string data(200000, 'z');
  data[5] = '\0';
  {
    auto fd = open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(fd.ok()) << fd.message();
    ASSERT_TRUE(write_fd_all(fd->get(), data).ok());
  }
  auto back = read_file_to_string(path, data.size(), "太大");
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(*back, data);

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
  EXPECT_EQ(test::snapshot_dir(dir.path()), test::DirSnapshot{});
}

}  // namespace
}  // namespace lumidra
