/*
 * Checks which local media files may be used: regular, non-empty files up to a size cap that lie
 * in the assets folder or the chosen output folder. The fixture builds a home with good files, an
 * empty one, a folder, a link and a file outside both roots. check() passes a path through
 * validate_managed_media() and turns the result into one string, so the table can compare accepted
 * paths and error messages alike. One more test reads the roots back from a stored config.
 */
#include "config/media_roots.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "config/scoped_env.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::config {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

class MediaRootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Exactly 10 bytes, the default cap of check(), so that a cap of 10 accepts it and 9 refuses
    // it.
    ASSERT_TRUE(write_file(assets() / "ten.png", std::string(10, 'x')));
    ASSERT_TRUE(write_file(assets() / "empty.png", ""));
    fs::create_directories(assets() / "folder");
    ASSERT_TRUE(write_file(out() / "result.png", "abc"));
    ASSERT_TRUE(write_file(home_ / "elsewhere.png", "abc"));
    fs::create_directories(home_ / "real");
    ASSERT_TRUE(write_file(home_ / "real" / "x.png", "abc"));
    // The link lies inside the assets root but leads out of it, so comparing the path text alone
    // would let x.png through.
    fs::create_directory_symlink(home_ / "real", assets() / "linked");
  }
  fs::path assets() const { return home_ / ".lumidra" / "assets"; }
  fs::path out() const { return home_ / "out"; }
  std::string check(const fs::path& p, std::vector<fs::path> roots, std::uint64_t cap = 10) {
    auto result = validate_managed_media(p, roots, cap);
    return result.ok() ? "ok:" + result->string() : result.message();
  }

  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
};

TEST_F(MediaRootsTest, RootsAreAssetsAndTheStoredOutputFolder) {
  // The roots come back in a fixed order, assets first and then the folder named by output_dir.
  ASSERT_TRUE(write_file(home_ / ".lumidra" / "config.json", R"({"output_dir":")" + out().string() + "\"}"));
  EXPECT_EQ(managed_media_roots(), (std::vector<fs::path>{assets(), out()}));
}

TEST_F(MediaRootsTest, Table) {
  const std::vector<fs::path> roots = {assets(), out()};
  // An empty path stands for an output folder that was not chosen. It must match nothing, not
  // everything.
  const std::vector<fs::path> no_output = {assets(), ""};
  struct Case {
    const char* name;
    fs::path path;
    std::vector<fs::path> roots;
    std::uint64_t cap;
    std::string expected;
  };
  // The cases also fix which error wins. "assets-other.png" lies outside both roots and does not
  // exist, and the missing file is what gets reported, so existence is tested before the roots
  // are.
  const Case cases[] = {
      {"exactly the cap", assets() / "ten.png", roots, 10, "ok:" + (assets() / "ten.png").string()},
      {"one byte over", assets() / "ten.png", roots, 9, "素材为空、不是文件或超过大小上限。"},
      {"empty file", assets() / "empty.png", roots, 10, "素材为空、不是文件或超过大小上限。"},
      {"a folder", assets() / "folder", roots, 10, "素材为空、不是文件或超过大小上限。"},
      {"in the output folder", out() / "result.png", roots, 10, "ok:" + (out() / "result.png").string()},
      {"output folder not set", out() / "result.png", no_output, 10, "只能使用已导入或已生成的本地素材。"},
      {"relative output folder", out() / "result.png", {assets(), "out"}, 10, "只能使用已导入或已生成的本地素材。"},
      {"outside every root", home_ / "elsewhere.png", roots, 10, "只能使用已导入或已生成的本地素材。"},
      {"missing", assets() / "missing.png", roots, 10, "本地素材不存在，请重新导入。"},
      {"below a link", assets() / "linked" / "x.png", roots, 10, "不支持符号链接或目录联接路径。"},
      {"parent component", assets() / ".." / "assets" / "ten.png", roots, 10, "路径必须是绝对路径且不能包含上级目录。"},
      {"prefix is not a component", home_ / ".lumidra" / "assets-other.png", roots, 10, "本地素材不存在，请重新导入。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.path, c.roots, c.cap), c.expected);
  }
}

TEST_F(MediaRootsTest, SiblingWithTheRootAsTextPrefixIsOutside) {
  // The file has to exist, or the missing-file message would hide the result. "out2" begins with
  // the text "out", so a plain string comparison would accept it; whole path components have to
  // match.
  ASSERT_TRUE(write_file(home_ / "out2" / "x.png", "abc"));
  EXPECT_EQ(check(home_ / "out2" / "x.png", {out()}), "只能使用已导入或已生成的本地素材。");
}

}  // namespace
}  // namespace lumidra::config
