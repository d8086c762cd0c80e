/*
 * Checks that a folder reaches the opener callback only if its path is absolute, and that refusals
 * and opener failures carry the same message prefix. The opener is a stub, so no desktop handler
 * starts.
 */
#include "workspace_store/open_workspace_dir.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumidra::workspace_store {
namespace {

TEST(OpenWorkspaceDir, HandsOnlyAnAbsoluteFolderToTheOpener) {
  std::vector<std::filesystem::path> opened;
  FolderOpener record = [&](const std::filesystem::path& p) {
    opened.push_back(p);
    return Status{};
  };
  EXPECT_TRUE(open_workspace_dir("/home/u/Pictures/Lumidra 输出", record).ok());
  EXPECT_TRUE(open_workspace_dir("/does/not/exist", record).ok());  // existence is not tested
  // None of these begins with a slash, so option-like text and URLs are refused by the same rule
  // as relative paths. The list compared below shows that none reached the opener.
  for (const char* bad : {"", "relative/dir", "-n", "https://example.com", "file:///tmp"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(open_workspace_dir(bad, record).message(), "无法打开文件夹：输出目录必须是绝对路径");
  }
  EXPECT_EQ(opened, (std::vector<std::filesystem::path>{"/home/u/Pictures/Lumidra 输出", "/does/not/exist"}));

  FolderOpener failing = [](const std::filesystem::path&) { return Status(make_error("no handler")); };
  EXPECT_EQ(open_workspace_dir("/tmp", failing).message(), "无法打开文件夹：no handler");
}

}  // namespace
}  // namespace lumidra::workspace_store
