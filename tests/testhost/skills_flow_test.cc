// A skill run through the test host as the skills page makes it: a folder of
// materials imported and read, two artifacts (a Word document and an image)
// delivered, the same delivery repeated, and the run reported to the gateway.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "fake_gateway/fake_gateway.h"
#include "imaging/test_images.h"
#include "json/value.h"
#include "office_text/office_files.h"
#include "office_text/office_text.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "testhost/host_process.h"

namespace lumidra {
namespace {
namespace fs = std::filesystem;

// Drives one skill run through a host process wired to a scripted gateway, with each stage feeding
// the next. The imported items go unchanged into the read, and the photo's imported copy serves
// both as the read's reference path and as the source of the delivered image. One request value,
// holding this run id, is used for both deliveries, so the second is an exact repeat. The gateway
// hears from the report stage alone, which the request count at the end confirms.
constexpr const char* kRun = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Returns whatever JSON the host answers, so callers assert the shape before they index into it.
json::Value invoke(const TestHost& host, const std::string& name, const json::Value& args) {
  return host.call(name, json::to_compact(args));
}

// What a rewrite would change even when it writes the same bytes.
std::map<std::string, std::pair<ino_t, std::int64_t>> identities(const fs::path& dir) {
  std::map<std::string, std::pair<ino_t, std::int64_t>> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    struct stat st {};
    // EXPECT, because the fatal ASSERT macros need a function returning void. lstat describes a
    // link itself, not the file it points to.
    EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
    // A file replaced by rename shows another inode, and one written in place shows a later time.
    // Seconds and nanoseconds are joined into one number: 2 s and 5 ns give 2000000005.
    out[e.path().filename().string()] = {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
  }
  return out;
}

TEST(SkillsFlowTest, MaterialsReadDeliveredTwiceAndReported) {
  test::TempDir home;
  // Written before the host starts, because the host fills its credential store from this file
  // once, during start-up.
  ASSERT_TRUE(test::write_file(home / "secrets.json", R"({"backend-access-token-api-key":"tok"})"));
  const fs::path materials = home / "素材";
  fs::create_directories(materials / "参考");
  ASSERT_TRUE(test::write_file(materials / "a-brief.md", "# 品牌简介\n春季上新"));
  ASSERT_TRUE(test::write_file(materials / "b-notes.docx",
                               test::make_docx("<w:p><w:r><w:t>卖点：轻薄</w:t></w:r></w:p>")));
  const std::string png = imaging::test::encode_png({.width = 8, .height = 8});
  ASSERT_TRUE(test::write_file(materials / "参考" / "c-photo.png", png));
  // Starts empty, so the folder count near the end counts only what the deliveries made.
  const fs::path target = home / "交付";
  fs::create_directories(target);

  test::FakeGateway fake;
  fake.script("POST /v1/skill-runs", {test::FakeReply::json(200, R"({"accepted":true})")});
  TestHost host(home.path(), {"--gateway", "127.0.0.1:" + std::to_string(fake.port()), "--gateway-ca", fake.ca_file()});
  ASSERT_GT(host.port, 0) << host.first_line;

  // Only the top folder is passed; the import has to find the file in the subfolder by itself.
  json::Value imported =
      invoke(host, "import_skill_materials", json::Value::object({{"paths", json::Value::array({materials.string()})}}));
  ASSERT_TRUE(imported.is_array()) << json::to_compact(imported);
  // Fatal, since the checks below index up to item 2.
  ASSERT_EQ(imported.size(), 3u) << json::to_compact(imported);
  // Relative paths start with the chosen folder's own name, not below it. The indexes also fix the
  // order of the result: the two top-level files, then the nested one.
  EXPECT_EQ(imported.items()[0]["relativePath"].as_string(), "素材/a-brief.md");
  EXPECT_EQ(imported.items()[1]["relativePath"].as_string(), "素材/b-notes.docx");
  EXPECT_EQ(imported.items()[2]["relativePath"].as_string(), "素材/参考/c-photo.png");
  EXPECT_EQ(imported.items()[2]["kind"].as_string(), "image");
  const std::string photo_copy(imported.items()[2]["localPath"].as_string());
  EXPECT_EQ(test::read_file(photo_copy), png);

  // Text from the Markdown file and the Word document ends up in one string, while the image
  // contributes only its path.
  json::Value read = invoke(host, "read_skill_materials", json::Value::object({{"items", imported}}));
  ASSERT_TRUE(read.is_object()) << json::to_compact(read);
  const std::string text(read["text"].as_string());
  EXPECT_NE(text.find("春季上新"), std::string::npos) << text;
  EXPECT_NE(text.find("卖点：轻薄"), std::string::npos) << text;
  ASSERT_EQ(read["referencePaths"].size(), 1u);
  EXPECT_EQ(read["referencePaths"].items()[0].as_string(), photo_copy);
  EXPECT_FALSE(read["truncated"].as_bool());

  // A Markdown heading and table. The delivered document must hold their words without the "#",
  // the pipes or the dashed row, as the exact comparison below shows.
  const std::string report_text = "# 交付报告\n\n| 项目 | 数量 |\n| --- | --- |\n| 海报 | 1 |";
  json::Value request = json::Value::object(
      {{"targetDir", target.string()},
       {"runId", kRun},
       {"version", 1},
       {"items", json::Value::array({json::Value::object({{"id", "report"},
                                                          {"name", "报告"},
                                                          {"kind", "text"},
                                                          {"format", "docx"},
                                                          {"text", report_text}}),
                                     json::Value::object({{"id", "poster"},
                                                          {"name", "海报"},
                                                          {"kind", "image"},
                                                          {"localPath", photo_copy}})})}});
  json::Value first = invoke(host, "deliver_skill_artifacts", json::Value::object({{"request", request}}));
  ASSERT_TRUE(first.is_object()) << json::to_compact(first);
  EXPECT_TRUE(first["complete"].as_bool()) << json::to_compact(first);
  // The delivery makes its own folder directly under the target instead of writing into the
  // target.
  const fs::path folder(std::string(first["directory"].as_string()));
  EXPECT_EQ(folder.parent_path(), target);
  ASSERT_EQ(first["items"].size(), 2u);
  for (const auto& item : first["items"].items()) EXPECT_EQ(item["status"].as_string(), "saved") << json::to_compact(item);

  const fs::path docx(std::string(first["items"].items()[0]["path"].as_string()));
  const fs::path image(std::string(first["items"].items()[1]["path"].as_string()));
  EXPECT_EQ(docx.extension(), ".docx");
  EXPECT_EQ(image.extension(), ".png");
  // An unreadable file becomes empty input, which cannot pass both the ok check and the exact text
  // comparison.
  auto docx_text = office_text::read_docx_text(test::read_file(docx).value_or(""));
  ASSERT_TRUE(docx_text.ok()) << docx_text.message();
  // Paragraph ends are "\n", cell ends "\t", row ends "\n" (each cell holds a paragraph).
  EXPECT_EQ(*docx_text, "交付报告\n项目\n\t数量\n\t\n海报\n\t1\n\t\n\n");
  EXPECT_EQ(test::read_file(image), png);
  ASSERT_TRUE(fs::exists(folder / ".lumidra-manifest.json"));

  // The repeat skips both artifacts (same files, not rewritten) and records
  // the same results: the manifest's bytes are unchanged (its backup then
  // holds the same bytes too).
  const std::string manifest_before = test::read_file(folder / ".lumidra-manifest.json").value_or("?");
  // Has to be taken between the two deliveries; any later and a rewrite would go unnoticed.
  auto ids_before = identities(folder);
  json::Value again = invoke(host, "deliver_skill_artifacts", json::Value::object({{"request", request}}));
  // The repeat answers exactly as the first did, so its items still say "saved" and nothing in the
  // answer marks them as skipped.
  EXPECT_EQ(json::to_compact(again), json::to_compact(first));
  auto ids_after = identities(folder);
  // File names are the item's name plus an extension: "报告" with format docx gives "报告.docx", and
  // "海报" takes .png from its image. The manifest is left out here because only its bytes must stay
  // the same.
  for (const char* artifact : {"报告.docx", "海报.png"}) {
    EXPECT_EQ(ids_after[artifact], ids_before[artifact]) << artifact << " was rewritten";
  }
  EXPECT_EQ(test::read_file(folder / ".lumidra-manifest.json"), manifest_before);
  EXPECT_EQ(test::read_file(folder / ".lumidra-manifest.json.bak"), manifest_before);
  // Two artifacts, the manifest and its backup; a leftover temporary file would make five.
  EXPECT_EQ(ids_after.size(), 4u);
  // A repeat must reuse the first folder, so a second one beside it fails here.
  std::size_t folders = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(target)) ++folders;
  EXPECT_EQ(folders, 1u);

  const json::Value payload = json::Value::object(
      {{"id", "run-1"},
       {"steps", json::Value::array({json::Value::object({{"id", "deliver"}, {"status", "done"}})})}});
  json::Value reported = invoke(host, "report_skill_run", json::Value::object({{"payload", payload}}));
  EXPECT_TRUE(reported["accepted"].as_bool()) << json::to_compact(reported);
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests().at(0).path, "/v1/skill-runs");
  // The body is the payload itself in compact form: the "payload" wrapper of the command's
  // arguments is gone and no field is added.
  EXPECT_EQ(fake.requests().at(0).body, json::to_compact(payload));
}

}  // namespace
}  // namespace lumidra
