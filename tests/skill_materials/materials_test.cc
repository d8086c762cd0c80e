/*
 * Checks how chosen files and folders are copied into a content-addressed store under HOME, how
 * video frames sent as data URLs are saved there, and how imported items are read back as text
 * within a length budget. The fixture points HOME at a temporary directory, so the store lies
 * inside it. Import runs first, and the items it returns, with their store paths and statuses, are
 * what the reading call takes. Some problems are recorded on a single item while others refuse the
 * whole call, and the tests keep these two outcomes apart.
 */
#include "skill_materials/materials.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "config/scoped_env.h"
#include "media/media_images.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::skill_materials {
namespace {
namespace fs = std::filesystem;
using lumidra::test::read_file;
using lumidra::test::snapshot_dir;
using lumidra::test::TempDir;
using lumidra::test::write_file;

class MaterialsTest : public ::testing::Test {
 protected:
  TempDir home_;
  // Must stay below home_: members are built in declaration order and this initializer reads its
  // path. On teardown the order reverses, so the override ends before the directory goes.
  lumidra::test::ScopedEnv env_{"HOME", home_.path().string()};
  fs::path store() const { return home_.path() / ".lumidra" / "assets" / "skill-materials"; }
  fs::path refs() const { return home_.path() / "refs"; }
  // Folds success into the text "ok", so one string comparison covers both accepted and refused
  // calls.
  std::string import_error(std::vector<std::string> paths) {
    auto r = import_skill_materials_task(paths);
    return r.ok() ? "ok" : r.message();
  }
};

TEST(MaterialKinds, ExtensionsKindsAndNotes) {
  EXPECT_EQ(lowercase_extension("/a/Notes.TXT"), "txt");
  EXPECT_EQ(lowercase_extension("/a/report.tar.gz"), "gz");
  // A leading dot marks a hidden name, not an extension, and a trailing dot leaves nothing after
  // it; both give an empty string.
  EXPECT_EQ(lowercase_extension("/a/.env"), "");
  EXPECT_EQ(lowercase_extension("/a/notes."), "");
  EXPECT_EQ(lowercase_extension("/a/noext"), "");
  // Lowercasing touches ASCII letters alone: B becomes b while Ä keeps its case.
  EXPECT_EQ(lowercase_extension("/a/x.ÄB"), "Äb");
  EXPECT_EQ(material_kind_name("jpg"), "image");
  EXPECT_EQ(material_kind_name("xlsx"), "spreadsheet");
  EXPECT_EQ(material_kind_name("gif"), "other");
  EXPECT_EQ(material_kind_name(""), "other");
  EXPECT_EQ(material_status_note("mov").status, "partial");
  EXPECT_EQ(material_status_note("pdf").note, "已保留原文件；当前未接入 PDF 文字或扫描识别，请提供 TXT、DOCX 或页面图片");
  EXPECT_EQ(material_status_note("bin").status, "unsupported");
}

TEST_F(MaterialsTest, FolderWalkOrderStoreNamesAndStatuses) {
  const std::string png = media::test::png_of(media::test::noise_image(8, 6));
  ASSERT_TRUE(write_file(refs() / "B.txt", "upper"));
  ASSERT_TRUE(write_file(refs() / "a.txt", "same"));
  ASSERT_TRUE(write_file(refs() / "b" / "copy.txt", "same"));
  ASSERT_TRUE(write_file(refs() / "b" / "photo.PNG", png));
  ASSERT_TRUE(write_file(refs() / "b" / "broken.png", "not an image"));
  ASSERT_TRUE(write_file(refs() / "c" / "empty.txt", ""));
  ASSERT_TRUE(write_file(refs() / "c" / "report.tar.gz", "gz"));
  ASSERT_TRUE(write_file(refs() / "c" / "noext", "n"));
  ASSERT_TRUE(write_file(refs() / "c" / "long.abcdefghijklm", "l"));
  // a.txt is chosen twice, through its folder and directly. The result still has nine items, and
  // the one kept carries the folder-relative path.
  auto items = import_skill_materials_task({refs().string(), (refs() / "a.txt").string()});
  ASSERT_TRUE(items.ok()) << items.message();
  std::vector<std::string> order;
  for (const auto& i : *items) order.push_back(i.relative_path);
  // Names sort by byte value, so B (0x42) comes before a (0x61). The indexes used below follow
  // this list.
  EXPECT_EQ(order, (std::vector<std::string>{"refs/B.txt", "refs/a.txt", "refs/b/broken.png", "refs/b/copy.txt",
                                             "refs/b/photo.PNG", "refs/c/empty.txt", "refs/c/long.abcdefghijklm",
                                             "refs/c/noext", "refs/c/report.tar.gz"}));
  auto& v = *items;
  // a.txt and copy.txt hold the same bytes and so share one store file, yet they remain two items
  // with their own ids.
  EXPECT_EQ(v[1].local_path, v[3].local_path);
  EXPECT_NE(v[1].id, v[3].id);
  EXPECT_EQ(fs::path(v[1].local_path).parent_path(), store());
  EXPECT_EQ(read_file(v[1].local_path), "same");
  // An undecodable image marks its own item as an error and does not fail the import.
  EXPECT_EQ(v[2].status, "error");
  EXPECT_FALSE(v[2].note.empty());
  EXPECT_EQ(v[4].kind, "image");
  EXPECT_EQ(v[4].status, "ready");
  // The store name takes the lowercased extension, so photo.PNG ends in .png.
  EXPECT_EQ(fs::path(v[4].local_path).extension(), ".png");
  // An empty file is reported on its item with no store path, so callers must expect local_path to
  // be blank.
  EXPECT_EQ(v[5].status, "error");
  EXPECT_EQ(v[5].note, "文件为空。");
  EXPECT_EQ(v[5].local_path, "");
  // The 13-letter extension is replaced by .bin, while a file with no extension gets a name ending
  // in a bare dot.
  EXPECT_EQ(fs::path(v[6].local_path).extension(), ".bin");
  EXPECT_EQ(v[7].local_path.back(), '.');
  EXPECT_EQ(v[8].kind, "other");
  EXPECT_EQ(v[8].status, "unsupported");
  EXPECT_EQ(fs::path(v[8].local_path).extension(), ".gz");
  EXPECT_EQ(v[0].size_bytes, 5u);

  // A re-import writes nothing new; a damaged store file is kept.
  const auto before = snapshot_dir(store());
  ASSERT_TRUE(import_skill_materials_task({refs().string()}).ok());
  EXPECT_EQ(snapshot_dir(store()), before);
  // The store name depends on the content, so importing B.txt again leads to this same path and
  // finds other bytes there. The call succeeds and the conflict appears on the item.
  ASSERT_TRUE(write_file(v[0].local_path, "damaged"));
  auto again = import_skill_materials_task({(refs() / "B.txt").string()});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)[0].status, "error");
  EXPECT_EQ((*again)[0].note, "目标文件已存在且内容不同，已保留原文件；请使用新版本目录。");
  EXPECT_EQ(read_file(v[0].local_path), "damaged");
}

TEST_F(MaterialsTest, WholeCallRefusalsWriteNothing) {
  fs::create_directories(refs() / "empty");
  std::string deep = (refs() / "deep").string();
  // Seven levels below the chosen folder, so an entry inside the last one is at depth 8, the
  // deepest accepted.
  for (int i = 0; i < 7; ++i) deep += "/d";
  ASSERT_TRUE(write_file(fs::path(deep) / "ok.txt", "x"));  // depth 8
  fs::create_directories(fs::path(deep) / "e");              // an empty folder at depth 8
  EXPECT_EQ(import_error({(refs() / "deep").string()}), "ok");
  // Folder f is at depth 9 and holds no file; folders count towards the limit by themselves.
  fs::create_directories(fs::path(deep) / "e" / "f");
  EXPECT_EQ(import_error({(refs() / "deep").string()}), "文件夹层级超过 8 层，请选择更具体的素材目录。");
  // The accepted import above filled the store. Clearing it lets the last check prove that the
  // refusals below created nothing.
  fs::remove_all(store());

  for (int i = 0; i < 101; ++i) ASSERT_TRUE(write_file(refs() / "many" / ("f" + std::to_string(i)), "x"));
  // A regular file sits beside the link, which shows that one link refuses the whole folder
  // instead of being skipped.
  ASSERT_TRUE(write_file(refs() / "linked" / "a.txt", "x"));
  fs::create_symlink(refs() / "linked" / "a.txt", refs() / "linked" / "link.txt");
  ASSERT_TRUE(write_file(refs() / "big" / "big.bin", ""));
  // One byte over 256 MiB (268,435,456). Growing an empty file avoids building that content in
  // memory.
  fs::resize_file(refs() / "big" / "big.bin", 268'435'457);
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "请选择 1–100 个文件或文件夹。"},
      {{"/"}, "所选路径不能是磁盘根目录。"},
      {{(refs() / "empty").string()}, "所选文件夹没有材料文件。"},
      {{(refs() / "many").string()}, "一次最多导入 100 个材料文件，请拆分文件夹。"},
      {{(refs() / "linked").string()}, "不支持符号链接或目录联接路径。"},
      {{(refs() / "big").string()}, "big.bin 超过单文件 256 MiB 上限。"},
      {{"relative"}, "路径必须是绝对路径且不能包含上级目录。"},
      {{(refs() / "missing").string()}, "无法读取所选材料：No such file or directory (os error 2)"},
  };
  for (const auto& [paths, message] : cases) EXPECT_EQ(import_error(paths), message);
  EXPECT_FALSE(fs::exists(store()));
}

TEST_F(MaterialsTest, FramesAreStoredReencodedUnderTheirHash) {
  const std::string png = media::test::png_of(media::test::noise_image(16, 9));
  const std::string url = "data:image/png;base64," + base64_encode(png);
  auto first = save_skill_material_frame_task(url);
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(fs::path(*first).parent_path(), store());
  const std::string name = fs::path(*first).filename().string();
  EXPECT_EQ(name.substr(0, 6), "frame-");
  // Six characters of prefix, 64 of hash and four of extension.
  EXPECT_EQ(name.size(), 6 + 64 + 4);
  // Saving the same frame again gives the same path and adds no second file.
  EXPECT_EQ(*save_skill_material_frame_task(url), *first);
  EXPECT_EQ(std::distance(fs::directory_iterator(store()), fs::directory_iterator()), 1);

  const std::string jpeg = media::test::jpeg_of(media::test::noise_image(4, 4));
  // The prefix is matched with case, and the decoded bytes must be PNG whatever the label says.
  // The oversized input has 12,582,913 characters, a length no base64 text can have, so getting
  // the size message shows that length is checked before decoding.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"data:image/jpeg;base64," + base64_encode(jpeg), "视频参考帧必须是 PNG 图片。"},
      {"DATA:IMAGE/PNG;BASE64," + base64_encode(png), "视频参考帧必须是 PNG 图片。"},
      {"data:image/png;base64," + base64_encode(jpeg), "视频参考帧内容不是 PNG。"},
      {"data:image/png;base64,", "视频参考帧内容不是 PNG。"},
      {"data:image/png;base64,@@@@", "视频参考帧编码无效。"},
      {"data:image/png;base64," + std::string(12'582'913, 'A'), "视频参考帧超过大小上限。"},
      {"data:image/png;base64," + base64_encode(media::test::png_of(media::test::noise_image(4097, 1))),
       "视频参考帧尺寸不能超过 4096 像素。"},
  };
  for (const auto& [input, message] : cases) EXPECT_EQ(save_skill_material_frame_task(input).message(), message);
  // Exactly at the limit the input still fails, since a run of A decodes to zero bytes and not to
  // a PNG. The test therefore rules out the size message alone.
  EXPECT_NE(save_skill_material_frame_task("data:image/png;base64," + std::string(12'582'912, 'A')).message(),
            "视频参考帧超过大小上限。");
}

TEST_F(MaterialsTest, ReadingWithinTheBudget) {
  const std::string png = media::test::png_of(media::test::noise_image(8, 6));
  ASSERT_TRUE(write_file(refs() / "long.txt", std::string(1200, 'x')));
  ASSERT_TRUE(write_file(refs() / "b.txt", "after"));
  ASSERT_TRUE(write_file(refs() / "p.png", png));
  ASSERT_TRUE(write_file(refs() / "doc.pdf", "%PDF"));
  ASSERT_TRUE(write_file(refs() / "v.mp4", "mp4"));
  auto imported = import_skill_materials_task({(refs() / "long.txt").string(), (refs() / "b.txt").string(),
                                               (refs() / "p.png").string(), (refs() / "doc.pdf").string(),
                                               (refs() / "v.mp4").string()});
  ASSERT_TRUE(imported.ok()) << imported.message();
  std::vector<SkillMaterial> items = *imported;

  auto cut = read_skill_materials_task({items[0], items[1], items[2]}, 1000);
  ASSERT_TRUE(cut.ok()) << cut.message();
  // The budget counts characters, not bytes, and includes the heading: "[材料] long.txt" and its
  // newline take 14, leaving 986 of the 1200 for content.
  EXPECT_EQ(cut->text, "[材料] long.txt\n" + std::string(1000 - 14, 'x'));
  EXPECT_TRUE(cut->truncated);
  const std::string partial = "；本次读取达到长度上限，内容未完整提供，请缩小选取范围或单独读取此文件。";
  EXPECT_EQ(cut->items[0].status, "partial");
  EXPECT_EQ(cut->items[0].note, "可读取文字；尚未进行内容分析" + partial);
  // The first item used up the budget, so the later ones are partial too. The image's path is
  // still handed over, as it costs no text.
  EXPECT_EQ(cut->items[1].status, "partial");
  EXPECT_EQ(cut->items[2].status, "partial");
  EXPECT_EQ(cut->reference_paths, std::vector<std::string>{items[2].local_path});

  SkillMaterial outside = items[1];
  // A real file in the assets folder but outside the material store, so its refusal is due to
  // location and not to absence.
  ASSERT_TRUE(write_file(home_ / ".lumidra" / "assets" / "ref.txt", "x"));
  outside.local_path = (home_ / ".lumidra" / "assets" / "ref.txt").string();
  SkillMaterial failed = items[1];
  // The same blank path that import leaves on a failed item; reading reports it on the item.
  failed.local_path = "";
  // The image is passed twice: its heading appears twice in the text, but its path is listed once.
  // The two refused items add no text.
  auto all = read_skill_materials_task({items[2], items[2], items[3], items[4], outside, failed, items[1]}, std::nullopt);
  ASSERT_TRUE(all.ok()) << all.message();
  EXPECT_FALSE(all->truncated);
  EXPECT_EQ(all->reference_paths.size(), 1u);
  EXPECT_EQ(all->items[0].status, "ready");
  EXPECT_EQ(all->items[1].status, "ready");
  EXPECT_EQ(all->items[2].status, "unsupported");
  // A video is partial by its kind, so this status does not imply that the text was truncated.
  EXPECT_EQ(all->items[3].status, "partial");
  EXPECT_EQ(all->items[4].note, "只能使用已导入或已生成的本地素材。");
  EXPECT_EQ(all->items[5].note, "路径必须是绝对路径且不能包含上级目录。");
  EXPECT_EQ(all->text, "[图片，可供视觉读取] p.png\n\n[图片，可供视觉读取] p.png\n\n[未读取] doc.pdf\n"
                       "已保留原文件；当前未接入 PDF 文字或扫描识别，请提供 TXT、DOCX 或页面图片\n\n"
                       "[视频，内容尚未分析] v.mp4\n视频文件已导入；原生读取不分析画面或声音，需另行提取参考帧；声音内容未读取\n\n"
                       "[材料] b.txt\nafter\n\n");

  // The accepted range is 1000 to 100,000 characters. It is checked even for an empty list, which
  // is itself valid.
  EXPECT_EQ(read_skill_materials_task({}, 999).message(), "材料数量或读取长度无效。");
  EXPECT_EQ(read_skill_materials_task({}, 100'001).message(), "材料数量或读取长度无效。");
  EXPECT_TRUE(read_skill_materials_task({}, 100'000).ok());
  EXPECT_EQ(read_skill_materials_task(std::vector<SkillMaterial>(101, items[1]), std::nullopt).message(),
            "材料数量或读取长度无效。");
}

}  // namespace
}  // namespace lumidra::skill_materials
