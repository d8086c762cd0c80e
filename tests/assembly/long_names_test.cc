// Names of 60, 80 and 150 CJK characters (the most the name rule takes) through
// every surface that makes a file name from the user's text. Linux holds
// 255 bytes in a name, 85 such characters.

#include <gtest/gtest.h>

#include "config/scoped_env.h"
#include "eagle/inbox.h"
#include "imaging/test_images.h"
#include "media/data_url.h"
#include "media/reference_import.h"
#include "skill_commands/skill_commands.h"
#include "skill_delivery/delivery.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

constexpr const char* kRun = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* kOtherRun = "0b8c1f7a-3c3e-4c55-9a55-2f1e7a0f9d11";
constexpr const char* kBatch = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The character takes three bytes in UTF-8, so 85 of them make 255 bytes and 86 already 258.
std::string han(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "长";
  return out;
}

// The parameter is a length in characters. The tests subtract up to 12 from it as an unsigned
// number, so a value below 12 would wrap around. Members are initialised in order of declaration,
// and home comes first because the others build on it.
class LongNames : public ::testing::TestWithParam<std::size_t> {
 protected:
  test::TempDir home;
  test::ScopedEnv env{"HOME", home.path().string()};
  // Has to be the place the code under test derives from HOME: the inbox test passes no directory
  // and still expects its batch to be found here.
  fs::path data = home / ".lumidra";
  fs::path out = home / "out";
  fs::path pics = home / "pics";
  std::string png = imaging::test::encode_png({.width = 4, .height = 3});

  void SetUp() override {
    fs::create_directories(out);
    fs::create_directories(pics);
  }
  // A source file of the user's: no Linux name holds more than 83 of the
  // characters before ".png".
  fs::path picture() {
    // At 60 this gives 56 characters, 172 bytes with the ending. At 150 the cap gives 83, which is
    // 253 bytes; one more would make 256.
    const fs::path p = pics / (han(std::min<std::size_t>(GetParam() - 4, 83)) + ".png");
    EXPECT_TRUE(write_file(p, png));
    return p;
  }
};

void expect_fitted(const fs::path& file, std::string_view ends_with) {
  const std::string name = file.filename().string();
  EXPECT_LE(name.size(), 255u) << name;
  EXPECT_TRUE(name.ends_with(ends_with)) << name << " / " << ends_with;
}

TEST_P(LongNames, DeliveryKeepsVersionAndRunApartAndSavesItsFiles) {
  // The qualifier " 0b8c1f7a v1" has 12 characters and ".md" has 3, hence the two subtractions
  // below. At 150 the item name would take 147 * 3 + 3 = 444 bytes and has to be shortened.
  const std::size_t n = GetParam();
  // The label whose run-qualified folder name has n characters.
  const std::string label = han(n - 12), item_name = han(n - 3) + ".md";
  auto deliver = [&](const char* run, std::uint32_t version) {
    skill_delivery::DeliveryItem item;
    item.id = "a";
    item.name = item_name;
    item.kind = "text";
    item.format = "md";
    // Run and version are part of the text, so reading a file back shows which delivery wrote it.
    item.text = "正文 " + std::string(run) + " v" + std::to_string(version);
    return skill_delivery::deliver_artifacts({out.string(), run, version, {item}, label}, {data / "assets"},
                                             data / "skill-delivery-directories.json");
  };
  // The second differs from the first only in its version, the third only in its run. If
  // shortening lost that part, two deliveries would share a folder.
  const std::vector<std::pair<const char*, std::uint32_t>> deliveries = {{kRun, 1}, {kRun, 2}, {kOtherRun, 1}};
  std::set<fs::path> folders;
  for (const auto& [run, version] : deliveries) {
    auto r = deliver(run, version);
    ASSERT_TRUE(r.ok()) << r.message();
    ASSERT_TRUE(r->complete) << (r->items[0].error ? *r->items[0].error : "");
    const fs::path file = r->items[0].path, folder = r->directory;
    // The first run gets a plain " v1" or " v2". The other run has the same label and version as
    // the first delivery, so its folder also carries eight characters of the run: " 0b8c1f7a v1".
    // Comparing pointers works because the list holds the constants themselves.
    expect_fitted(folder, (run == kRun ? std::string() : " " + std::string(run).substr(0, 8)) + " v" +
                              std::to_string(version));
    expect_fitted(file, ".md");
    EXPECT_EQ(file.parent_path(), folder);
    EXPECT_EQ(read_file(file), "正文 " + std::string(run) + " v" + std::to_string(version));
    folders.insert(folder);
    // The same delivery again finds its own folder and files.
    auto again = deliver(run, version);
    ASSERT_TRUE(again.ok()) << again.message();
    EXPECT_TRUE(again->complete);
    EXPECT_EQ(again->directory, r->directory);
  }
  EXPECT_EQ(folders.size(), 3u);
  for (const auto& folder : folders) {
    for (const auto& e : fs::directory_iterator(folder)) EXPECT_FALSE(e.path().string().ends_with(".tmp"));
  }
}

TEST_P(LongNames, PackageExportWritesTheFittedNameAndSaysWhere) {
  const fs::path chosen = out / (han(GetParam() - 3) + ".md");
  auto r = skill_commands::export_skill_package("---\n技能正文", chosen.string());
  ASSERT_TRUE(r.ok()) << r.message();
  expect_fitted(*r, ".md");
  EXPECT_EQ(fs::path(*r).parent_path(), out);
  // Both sides must agree: at 60 and 80 the name takes 174 and 234 bytes and stays as chosen, at
  // 150 it would take 444 and must change.
  EXPECT_EQ(chosen.filename().string().size() <= 255, fs::path(*r) == chosen);
  EXPECT_EQ(read_file(*r), "---\n技能正文");
  // Exporting again must arrive at the same fitted name, not at a second file beside it.
  auto again = skill_commands::export_skill_package("---\n技能正文", chosen.string());
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(*again, *r);
}

TEST_P(LongNames, MediaImportStoresUnderAFittedName) {
  auto imported = media::import_reference_files({picture().string()}, "local", false);
  ASSERT_TRUE(imported.ok()) << imported.message();
  // Here the name is only text, so at 150 it reaches 146 characters, 442 bytes, which no file made
  // by picture() can have.
  auto named = media::save_reference_image(han(GetParam() - 4) + ".png", png, "model3d");
  ASSERT_TRUE(named.ok()) << named.message();
  for (const auto& asset : {imported->front(), *named}) {
    expect_fitted(asset.local_path, ".png");
    EXPECT_EQ(read_file(asset.local_path), png);
  }
}

TEST_P(LongNames, TheEagleInboxStoresUnderAFittedName) {
  const fs::path source = picture();
  ASSERT_TRUE(write_file(data / "eagle-inbox" / (std::string(kBatch) + ".json"),
                         R"({"paths":[")" + source.string() + R"("]})"));
  eagle::InboxMedia media{media::sanitize_reference_file_name, media::thumbnail_data_url_of};
  auto batch = eagle::consume_eagle_inbox_detailed(media);
  ASSERT_TRUE(batch.ok()) << batch.message();
  ASSERT_EQ(batch->warnings, std::vector<std::string>{});
  ASSERT_EQ(batch->assets.size(), 1u);
  const auto& asset = batch->assets.front();
  expect_fitted(asset.local_path, ".png");
  // The id comes on top of a source name that already takes 253 bytes at 150, so the fit has to
  // leave room for it.
  EXPECT_TRUE(fs::path(asset.local_path).filename().string().starts_with(asset.id + "_"));
  EXPECT_EQ(read_file(asset.local_path), png);
  // Only the stored file is renamed; the asset keeps the full name of its source.
  EXPECT_EQ(asset.name, source.filename().string());
  EXPECT_EQ(asset.thumbnail.rfind("data:image/jpeg;base64,", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Characters, LongNames, ::testing::Values(60, 80, 150));

}  // namespace
}  // namespace lumidra
