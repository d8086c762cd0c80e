/*
 * Exercises the export side of standard transfer in the order an export runs: a chosen path is
 * turned into a target with the right extension, records are gathered into a transfer file, that
 * file becomes indented JSON, and the JSON is put on disk. The early tests call one stage at a
 * time with a fixed time, so text can be compared exactly. The later ones go through
 * export_standards in a temporary directory and look at what remains there, since a finished
 * export may leave just its own file and a refused one must change nothing.
 */
#include "standard_transfer/standard_export.h"

#include <gtest/gtest.h>

#include "support/files.h"
#include "workspace_store/message_match.h"
#include "support/temp_dir.h"

namespace lumidra::standard_transfer {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::snapshot_dir;
using test::TempDir;
using test::write_file;

// Sets id and name alone; the other fields keep their defaults, so a test that depends on status,
// version or rules has to set them itself.
StandardRecord standard(std::string id, std::string name) {
  StandardRecord r;
  r.id = std::move(id);
  r.name = std::move(name);
  return r;
}

// Outer whitespace goes first, the ideographic space U+3000 included, so a path of blanks counts
// as no choice. Then the last extension gives way to the wanted one: "/d/a.b.c" becomes "/d/a.b"
// plus the extension, while the leading dot of ".hidden" starts a name and is kept. The match is
// case-sensitive in its result, as an upper-case extension is rewritten in lower case. "/" and
// "/d/.." have no usable file name and are refused.
TEST(ResolveExportTarget, ForcesTheKindsExtension) {
  struct Case {
    const char* in;
    std::string_view ext;
    const char* want;  // nullptr: refused
    const char* message;
  } cases[] = {
      {"   ", kSingleExtension, nullptr, "没有选择保存位置。"},
      {"\u3000", kSingleExtension, nullptr, "没有选择保存位置。"},
      {" /d/a \t", kSingleExtension, "/d/a.lumidra-standard", nullptr},
      {"/d/a.lumidra-standard", kSingleExtension, "/d/a.lumidra-standard", nullptr},
      {"/d/a.lumidra-standard", kPackExtension, "/d/a.lumidra-standard-pack", nullptr},
      {"/d/a.txt", kSingleExtension, "/d/a.lumidra-standard", nullptr},
      {"/d/a.json", kPackExtension, "/d/a.lumidra-standard-pack", nullptr},
      {"/d/a.LUMIDRA-STANDARD", kSingleExtension, "/d/a.lumidra-standard", nullptr},
      {"/d/a.b.c", kSingleExtension, "/d/a.b.lumidra-standard", nullptr},
      {"/d/.hidden", kSingleExtension, "/d/.hidden.lumidra-standard", nullptr},
      {"/d/规范库", kPackExtension, "/d/规范库.lumidra-standard-pack", nullptr},
      {"/", kSingleExtension, nullptr, "保存位置无效。"},
      {"/d/..", kSingleExtension, nullptr, "保存位置无效。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = resolve_export_target(c.in, c.ext);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.message();
      EXPECT_EQ(r->string(), c.want);
    } else {
      EXPECT_EQ(r.message(), c.message);
    }
  }
}

TEST(BuildStandardExport, KindsAndTheirRefusals) {
  UtcTime t{1700000000, 0};
  EXPECT_EQ(build_standard_export("pack", {}, t).message(), "规范库为空，无法导出。");
  EXPECT_EQ(build_standard_export("single", {}, t).message(), "单条导出必须包含一套规范。");
  EXPECT_EQ(build_standard_export("single", {standard("a", "A"), standard("b", "B")}, t).message(),
            "单条导出必须包含一套规范。");
  // Kinds are compared with case, so "Pack" is unknown even though its content would suit a pack.
  EXPECT_EQ(build_standard_export("Pack", {standard("a", "A")}, t).message(), "未知导出类型。");
  // One above the limit of 100. The message speaks of importing because a larger pack could not be
  // read back.
  std::vector<StandardRecord> many(101, standard("a", "A"));
  EXPECT_EQ(build_standard_export("pack", many, t).message(), "单次最多导入 100 套规范。");
  // One second before the start of year 0000, which the four-digit year of the time format cannot
  // express. The cause after the colon is left open, so just the prefix is compared.
  EXPECT_TRUE(build_standard_export("single", {standard("a", "A")}, UtcTime{-62167219201, 0})
                  .message()
                  .starts_with("生成导出时间失败："));
}

TEST(WriteStandardExportText, IsTheIndentedFormByteForByte) {
  StandardRecord r = standard("s-1", "主图");
  r.status = "active";
  r.version = 2;
  r.rules = {"规则 A"};
  // The image is here to show that it is left out: the expected text has no "images" key.
  r.images = {workspace::StandardImage{"img", "/p.png", "", "", "", "", true, 0}};
  // 1700000000 seconds is 2023-11-14T22:13:20Z, and 123456700 nanoseconds appear as the seven
  // digits .1234567.
  auto file = build_standard_export("single", {r}, UtcTime{1700000000, 123456700});
  ASSERT_TRUE(file.ok()) << file.message();
  // The record has no version history, yet "versions" holds one entry: the export builds it from
  // the current version 2 and its rules. Empty strings such as "summary" are written out, and the
  // text ends at the brace without a newline.
  const std::string want =
      "{\n"
      "  \"format\": \"lumidra.standard\",\n"
      "  \"schemaVersion\": 1,\n"
      "  \"exportedAt\": \"2023-11-14T22:13:20.1234567Z\",\n"
      "  \"exportedBy\": \"Lumidra 本地工作区\",\n"
      "  \"kind\": \"single\",\n"
      "  \"source\": \"Lumidra 规范库导出\",\n"
      "  \"standard\": {\n"
      "    \"id\": \"s-1\",\n"
      "    \"name\": \"主图\",\n"
      "    \"version\": 2,\n"
      "    \"status\": \"active\",\n"
      "    \"updatedAt\": \"\",\n"
      "    \"rules\": [\n"
      "      \"规则 A\"\n"
      "    ],\n"
      "    \"versions\": [\n"
      "      {\n"
      "        \"version\": 2,\n"
      "        \"createdAt\": \"\",\n"
      "        \"rules\": [\n"
      "          \"规则 A\"\n"
      "        ],\n"
      "        \"source\": \"正式发布\"\n"
      "      }\n"
      "    ],\n"
      "    \"pendingSource\": \"\",\n"
      "    \"summary\": \"\"\n"
      "  }\n"
      "}";
  EXPECT_EQ(write_standard_export_text(file.value()), want);
}

TEST(ExportStandards, WritesTheFileAndReplacesAnOldOneLeavingNoSiblings) {
  TempDir dir;
  // The old file sits at the name the export arrives at once "lib" has received the pack
  // extension, so the call below has to replace it.
  ASSERT_TRUE(write_file(dir / "lib.lumidra-standard-pack", "old"));
  auto path = export_standards("pack", {standard("a", "A"), standard("b", "B")}, (dir / "lib").string());
  ASSERT_TRUE(path.ok()) << path.message();
  EXPECT_EQ(*path, (dir / "lib.lumidra-standard-pack").string());
  auto text = read_file(*path);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n  \"format\": \"lumidra.standard\",\n"));
  EXPECT_NE(text->find("\"kind\": \"pack\""), std::string::npos);
  EXPECT_NE(text->find("\"standards\": ["), std::string::npos);
  // The closing quote and colon matter: they keep this search from matching the "standards" key
  // that a pack does have.
  EXPECT_EQ(text->find("\"standard\":"), std::string::npos);
  EXPECT_EQ(text->find('\r'), std::string::npos);
  EXPECT_TRUE(text->ends_with("}"));
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    (void)e;
    ++files;
  }
  // A single entry proves that the temporary file and the backup of the old file are both gone.
  EXPECT_EQ(files, 1u);
}

// A name of the user's that fills a Linux name: the longer extension costs
// characters of the name, and the temporary and backup files have names of
// their own.
TEST(ExportStandards, ALongNameIsCutInFrontOfTheExtension) {
  TempDir dir;
  std::string name;
  // Each character takes 3 bytes in UTF-8, so the name has 249. With the 22 bytes of the pack
  // extension it would reach 271, over the limit of 255, which leaves 233 bytes for the name, or
  // 77 whole characters.
  for (int i = 0; i < 83; ++i) name += "规";
  const fs::path chosen = dir / (name + ".json");  // 254 bytes
  for (int round = 0; round < 2; ++round) {  // the second replaces the first
    auto path = export_standards("pack", {standard("a", "A")}, chosen.string());
    ASSERT_TRUE(path.ok()) << path.message();
    const std::string written = fs::path(*path).filename().string();
    EXPECT_LE(written.size(), 255u);
    EXPECT_TRUE(written.ends_with(".lumidra-standard-pack")) << written;
    EXPECT_TRUE(read_file(*path));
  }
  // Both rounds must shorten the name to the same result, or the second would add a file next to
  // the first.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ExportStandards, RefusalsLeaveTheDiskAsItWas) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "keep.lumidra-standard", "old"));
  fs::create_directory(dir / "folder.lumidra-standard");
  // Content in the folder lets the snapshot reveal a folder that was moved away and not brought
  // back intact.
  ASSERT_TRUE(write_file(dir / "folder.lumidra-standard" / "x", "inside"));
  ASSERT_TRUE(test::make_special_entry(dir / "pipe.lumidra-standard", test::SpecialEntry::kFifo));
  auto before = snapshot_dir(dir.path());
  // The targets are given without an extension where they should hit an existing entry: "folder",
  // "pipe" and "keep" become the names created above. The bad standard has a name of 121
  // characters and aims at an existing file, so its refusal must come before that file is touched.
  struct Case {
    const char* name;
    std::string target;
    StandardRecord standard;
    const char* message;  // exact, or a prefix ending in "："
  } cases[] = {
      {"missing folder", (dir / "nope" / "a").string(), standard("a", "A"), "保存目录不存在。"},
      {"bare file name", "a.lumidra-standard", standard("a", "A"), "保存目录不存在。"},
      {"folder at the target", (dir / "folder").string(), standard("a", "A"), "备份旧导出文件失败："},
      {"FIFO at the target", (dir / "pipe").string(), standard("a", "A"), "备份旧导出文件失败：不是普通文件"},
      {"bad standard", (dir / "keep").string(), standard("a", std::string(121, 'n')), "规范名称长度超过限制。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as a success, so a call that assigns no result fails the check below instead of
    // passing as a refusal.
    Result<std::string> r = std::string();
    // Opening a FIFO can block until the other end is opened, so an export that tried to read the
    // old target as a plain file would hang the test here.
    EXPECT_TRUE(test::returns_without_waiting([&] { r = export_standards("single", {c.standard}, c.target); },
                                              {dir / "pipe.lumidra-standard"}));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(test::message_matches(r.message(), c.message));
    // Compared after each case, so a case that disturbs the directory is named by its own trace
    // and not by a later one.
    EXPECT_EQ(snapshot_dir(dir.path()), before);
  }
}

}  // namespace
}  // namespace lumidra::standard_transfer
