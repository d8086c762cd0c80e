/*
 * Exercises saving result files to a folder, resolving their paths with fallback copies, opening
 * and revealing them, and comparing contents. Tests that touch the disk work in a temporary
 * directory and check the returned paths or message together with what is left there. Lambdas
 * stand in for the desktop and record the paths they receive, so no program is started.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "result_delivery/result_files.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::result_delivery {
namespace {
namespace fs = std::filesystem;
using lumidra::test::read_file;
using lumidra::test::snapshot_dir;
using lumidra::test::TempDir;
using lumidra::test::write_file;

class ResultFilesTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Returns the path as text, the form the functions under test take. EXPECT is used because a
  // gtest ASSERT does not compile in a function that returns a value.
  std::string put(const std::string& name, const std::string& bytes) {
    EXPECT_TRUE(write_file(dir_ / name, bytes));
    return (dir_ / name).string();
  }
};

TEST_F(ResultFilesTest, SavesNumberedCopiesAndReusesIdenticalOnes) {
  std::string a = put("out/a.png", "AAAA"), b = put("out/b.PNG", "BBBB");
  const std::string target = (dir_ / "saved").string();
  auto first = save_results_to_folder({a, b}, target, "a/b");
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(*first, (std::vector<std::string>{target + "/a_b_1.png", target + "/a_b_2.PNG"}));
  EXPECT_EQ(read_file((*first)[1]), "BBBB");
  auto before = snapshot_dir(target);
  // The second save finds a_b_1.png and a_b_2.PNG with equal bytes and returns them, so repeating
  // a save does not pile up copies.
  auto again = save_results_to_folder({a, b}, target, "a/b");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(snapshot_dir(target), before);
}

TEST_F(ResultFilesTest, TakenNamesGetSuffixesAndAreNeverOverwritten) {
  std::string src = put("r.png", "new");
  const std::string target = (dir_ / "t").string();
  // x_1.png and x_1_2.png both hold other bytes, so the search moves on to x_1_3.png. In t2 the
  // second candidate already equals the source and is returned in place of a third file.
  put("t/x_1.png", "other");
  put("t/x_1_2.png", "other too");
  auto r = save_results_to_folder({src}, target, "x");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->front(), target + "/x_1_3.png");
  EXPECT_EQ(read_file(target + "/x_1.png"), "other");
  EXPECT_EQ(read_file(target + "/x_1_2.png"), "other too");
  put("t2/x_1.png", "other");
  put("t2/x_1_2.png", "new");
  EXPECT_EQ(save_results_to_folder({src}, (dir_ / "t2").string(), "x")->front(), (dir_ / "t2/x_1_2.png").string());
  for (const auto& e : fs::directory_iterator(target)) EXPECT_FALSE(e.path().extension() == ".tmp");
}

TEST_F(ResultFilesTest, SaveRefusals) {
  EXPECT_EQ(save_results_to_folder({}, "  ", "x").message(), "未选择保存文件夹。");
  EXPECT_EQ(save_results_to_folder({}, "rel/dir", "x").message(), "路径必须是绝对路径且不能包含上级目录。");
  // The extension is checked before the target is created, so s does not exist. A missing source
  // is noticed only while copying, so m exists but is empty.
  std::string script = put("run.sh", "#!/bin/sh");
  EXPECT_EQ(save_results_to_folder({script}, (dir_ / "s").string(), "x").message(), "结果文件格式不支持预览。");
  EXPECT_FALSE(fs::exists(dir_ / "s"));
  auto missing = save_results_to_folder({(dir_ / "gone.png").string()}, (dir_ / "m").string(), "x");
  EXPECT_EQ(missing.message().rfind("复制结果文件失败：", 0), 0u);
  EXPECT_TRUE(fs::is_empty(dir_ / "m"));
  auto empty = save_results_to_folder({}, (dir_ / "e").string(), "x");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(fs::is_directory(dir_ / "e"));
}

TEST(CleanBaseName, Rules) {
  EXPECT_EQ(clean_result_base_name("a/b"), "a_b");
  EXPECT_EQ(clean_result_base_name(" \t "), "未命名");
  // The outer spaces go, and each of the eight forbidden characters becomes its own underscore;
  // runs are not merged.
  EXPECT_EQ(clean_result_base_name(R"( x:*?"<>|\ )"), R"(x_______)" "_");
  std::string sixty(60, 'a');
  EXPECT_EQ(clean_result_base_name(sixty + "b"), sixty);
  // Each character takes three bytes in UTF-8, so the expected 180 bytes are 60 characters: the
  // limit counts characters, not bytes.
  std::string han;
  for (int i = 0; i < 61; ++i) han += "图";
  EXPECT_EQ(clean_result_base_name(han), han.substr(0, 180));
}

TEST_F(ResultFilesTest, ResolveFallsBackToPreviewableCopiesAndAdmitsThem) {
  lib::AssetScope scope(dir_ / "assets");
  std::string copy = put("copies/v.MP4", "video");
  std::string text_copy = put("copies/n.txt", "text");
  std::string live = put("out/live.png", "png");
  const std::string gone = (dir_ / "out/gone.mp4").string();
  // Originals and copies pair up by position. The first missing file is replaced by its copy; the
  // second keeps its path because a .txt copy cannot be previewed; the live file needs no copy;
  // the last copy does not exist either.
  auto r = resolve_result_paths(scope, {gone, gone, live, gone}, {copy, text_copy, "", (dir_ / "nope.png").string()});
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, (std::vector<std::string>{copy, gone, live, gone}));
  EXPECT_EQ(scope.check(fs::canonical(copy).string()).verdict, lib::ScopeVerdict::allowed);
  EXPECT_EQ(scope.check(fs::canonical(live).string()).verdict, lib::ScopeVerdict::allowed);
  // An existing original of an unsupported type is an error, whereas a copy of that type is just
  // passed over.
  std::string doc = put("out/doc.txt", "x");
  EXPECT_EQ(resolve_result_paths(scope, {doc}, {}).message(), "结果文件格式不支持预览。");
  EXPECT_EQ(resolve_result_paths(scope, std::vector<std::string>(501, gone), {}).message(), "结果文件数量过多。");
  EXPECT_TRUE(resolve_result_paths(scope, std::vector<std::string>(500, gone), {}).ok());
}

TEST_F(ResultFilesTest, OpenAndRevealPassOneCanonicalPath) {
  std::vector<fs::path> opened, revealed;
  lib::DesktopOpener opener;
  opener.open_file = [&](const fs::path& p) { opened.push_back(p); return ok_status(); };
  opener.reveal_file = [&](const fs::path& p) { revealed.push_back(p); return ok_status(); };
  std::string img = put("r/a b.png", "x");
  fs::create_directories(dir_ / "link");
  // A path with .. is accepted here and reaches the opener in canonical form. Reveal also hands
  // the file to the opener, but returns the folder that contains it.
  auto o = open_result_file(opener, (dir_ / "r/../r/a b.png").string());
  ASSERT_TRUE(o.ok()) << o.message();
  EXPECT_EQ(*o, fs::canonical(img).string());
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], fs::canonical(img));
  auto rv = reveal_result_file(opener, img);
  ASSERT_TRUE(rv.ok());
  EXPECT_EQ(*rv, fs::canonical(dir_ / "r").string());
  EXPECT_EQ(revealed.at(0), fs::canonical(img));

  EXPECT_EQ(open_result_file(opener, dir_.path().string()).message(), "结果文件不存在或已被移动。");
  EXPECT_EQ(open_result_file(opener, "  ").message(), "结果文件不存在或已被移动。");
  std::string desktop = put("r/evil.desktop", "[Desktop Entry]");
  EXPECT_EQ(open_result_file(opener, desktop).message(), "结果文件格式不支持预览。");
  // Still one call: the directory, the blank path and the .desktop file were refused before
  // reaching the opener.
  EXPECT_EQ(opened.size(), 1u);
  opener.open_file = [](const fs::path&) -> Status { return make_error("no handler"); };
  EXPECT_EQ(open_result_file(opener, img).message(), "无法打开文件：no handler");
}

TEST_F(ResultFilesTest, SameContentComparison) {
  std::string a = put("a", std::string(200'000, 'x')), b = put("b", std::string(200'000, 'x'));
  // Equal in length to a and different only in the last byte, so the comparison has to read to the
  // end.
  std::string c = put("c", std::string(199'999, 'x') + "y");
  EXPECT_TRUE(*files_have_same_content(a, b));
  EXPECT_FALSE(*files_have_same_content(a, c));
  EXPECT_EQ(files_have_same_content(dir_ / "none", a).message().rfind("读取源文件失败：", 0), 0u);
  EXPECT_EQ(files_have_same_content(a, dir_ / "none").message().rfind("读取目标文件失败：", 0), 0u);
}

}  // namespace
}  // namespace lumidra::result_delivery
