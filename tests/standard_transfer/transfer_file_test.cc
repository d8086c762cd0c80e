/*
 * Exercises reading a transfer file: raw bytes go through read_standard_export, which parses them,
 * checks the header, matches kind with content and normalises the records. Most input is
 * hand-written JSON, which can take forms the exporter does not produce. The round trip joins the
 * stages: export to disk, preview, then apply with the hash the preview returned. It also fixes
 * the JSON text of the preview and of the result.
 */
#include "standard_transfer/transfer_file.h"

#include <gtest/gtest.h>

#include "common/sha256.h"
#include "standard_transfer/standard_export.h"
#include "standard_transfer/standard_import.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::standard_transfer {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// A small acceptable record; version, status and history are absent, so the reader has to fill
// them in.
constexpr const char* kStd = R"({"id":"s","name":"S","rules":["r"]})";

// Puts a valid header in front of the given members. The header ends in a comma, so the members
// must not be empty.
std::string file_with(std::string_view members) {
  return std::string(R"({"format":"lumidra.standard","schemaVersion":1,"exportedAt":"2024-01-02T03:04:05Z",)") +
         R"("exportedBy":"me",)" + std::string(members) + "}";
}

std::string pack_of(std::size_t n) {
  std::string list;
  // The comma precedes every element but the first. All records share one id, which the reader
  // accepts: duplicates are dealt with when the file is applied.
  for (std::size_t i = 0; i < n; ++i) list += std::string(i ? "," : "") + kStd;
  return file_with(R"("kind":"pack","standards":[)" + list + "]");
}

// Several rows hold more than one error to pin the order of checks. A wrong format or version is
// reported although exportedAt is "x", and a bad date or blank exportedBy is reported although the
// standard is absent. A schemaVersion of -1 or 1.5 does not fit the field's type and fails as
// invalid JSON, while 0 and 2 parse and get messages of their own. The array form lists the fields
// by position: the last of the eight may be left off, but a ninth element is refused.
TEST(ReadStandardExport, ChecksInOrderWithTheirMessages) {
  // Joined to the header by file_with; rows append to it to form duplicate keys or a mismatch
  // between kind and content.
  const std::string single = std::string(R"("kind":"single","standard":)") + kStd;
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {"single", file_with(single), nullptr},
      {"trailing whitespace", file_with(single) + " \r\n\t", nullptr},
      {"BOM", "\xEF\xBB\xBF" + file_with(single), "文件不是有效的 Lumidra 规范 JSON。"},
      {"second value", file_with(single) + "{}", "文件不是有效的 Lumidra 规范 JSON。"},
      {"kind twice", file_with(single + R"(,"kind":"single")"), "文件不是有效的 Lumidra 规范 JSON。"},
      {"missing kind", file_with(R"("standard":)" + std::string(kStd)), "文件不是有效的 Lumidra 规范 JSON。"},
      {"bad record", file_with(R"("kind":"single","standard":{"id":"s"})"), "文件不是有效的 Lumidra 规范 JSON。"},
      {"schemaVersion -1",
       R"({"format":"lumidra.standard","schemaVersion":-1,"exportedAt":"2024-01-02T03:04:05Z","exportedBy":"me","kind":"single"})",
       "文件不是有效的 Lumidra 规范 JSON。"},
      {"schemaVersion 1.5",
       R"({"format":"lumidra.standard","schemaVersion":1.5,"exportedAt":"2024-01-02T03:04:05Z","exportedBy":"me","kind":"single"})",
       "文件不是有效的 Lumidra 规范 JSON。"},
      {"format case",
       R"({"format":"Lumidra.standard","schemaVersion":1,"exportedAt":"x","exportedBy":"me","kind":"single"})",
       "文件格式标识不正确。"},
      {"schemaVersion 0",
       R"({"format":"lumidra.standard","schemaVersion":0,"exportedAt":"x","exportedBy":"me","kind":"single"})",
       "不支持该规范文件版本。"},
      {"schemaVersion 2",
       R"({"format":"lumidra.standard","schemaVersion":2,"exportedAt":"x","exportedBy":"me","kind":"single"})",
       "该文件由更高版本 Lumidra 创建，请升级应用后再导入。"},
      {"exportedAt",
       R"({"format":"lumidra.standard","schemaVersion":1,"exportedAt":"2024-02-30T00:00:00Z","exportedBy":"me","kind":"single"})",
       "导出时间格式无效。"},
      {"offset accepted",
       R"({"format":"lumidra.standard","schemaVersion":1,"exportedAt":"2024-01-02T03:04:05.5+08:00","exportedBy":"me","kind":"single","standard":{"id":"s","name":"S"}})",
       nullptr},
      {"exportedBy blank",
       R"({"format":"lumidra.standard","schemaVersion":1,"exportedAt":"2024-01-02T03:04:05Z","exportedBy":"  ","kind":"single"})",
       "导出来源不能为空。"},
      {"source 500", file_with(R"("source":")" + std::string(500, 's') + R"(",)" + single), nullptr},
      {"source 501", file_with(R"("source":")" + std::string(501, 's') + R"(",)" + single), "来源说明长度超过限制。"},
      {"source null", file_with(R"("source":null,)" + single), nullptr},
      {"single with standards", file_with(single + R"(,"standards":[])"), "文件类型与规范内容不匹配。"},
      {"single without standard", file_with(R"("kind":"single")"), "文件类型与规范内容不匹配。"},
      {"pack with standard", file_with(R"("kind":"pack","standard":)" + std::string(kStd) + R"(,"standards":[])"),
       "文件类型与规范内容不匹配。"},
      {"pack with null standard",
       file_with(R"("kind":"pack","standard":null,"standards":[)" + std::string(kStd) + "]"), nullptr},
      {"empty pack", file_with(R"("kind":"pack","standards":[])"), "导入文件不包含规范。"},
      {"unknown kind", file_with(R"("kind":"Single","standard":)" + std::string(kStd)), "文件包含未知导入类型。"},
      {"pack of 100", pack_of(100), nullptr},
      {"pack of 101", pack_of(101), "单次最多导入 100 套规范。"},
      {"array form", R"(["lumidra.standard",1,"2024-01-02T03:04:05Z","me","single",null,{"id":"s","name":"S"}])",
       nullptr},
      {"array form of nine", R"(["lumidra.standard",1,"2024-01-02T03:04:05Z","me","single",null,{"id":"s","name":"S"},null,1])",
       "文件不是有效的 Lumidra 规范 JSON。"},
      {"unknown keys ignored", file_with(R"("extra":{"kind":1},"kind":"single","standard":)" + std::string(kStd)),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_standard_export(c.bytes);
    if (c.message) {
      // Fatal, so the message is compared just for a result that is a refusal.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.message(), c.message);
    } else {
      EXPECT_TRUE(r.ok()) << r.message();
    }
  }
}

TEST(ReadStandardExport, NormalisesTheStandardsAndDropsImages) {
  // The rule has spaces around it and the record has an image: reading trims the one and drops the
  // other, so neither depends on a well-behaved exporter.
  auto r = read_standard_export(file_with(
      R"("kind":"pack","standards":[{"id":"a","name":"A","status":"active","version":2,"rules":[" x "],)"
      R"("versions":[{"version":1},{"version":1,"createdAt":"z"}],"images":[{"id":"i"}]}])"));
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_TRUE(r->standards);
  const StandardRecord& s = r->standards->front();
  EXPECT_TRUE(s.images.empty());
  EXPECT_EQ(s.rules, (std::vector<std::string>{"x"}));
  ASSERT_EQ(s.versions.size(), 2u);
  EXPECT_EQ(s.versions[1].created_at, "z");
}

TEST(StandardsOfExport, StandardThenStandards) {
  StandardExport e;
  EXPECT_TRUE(standards_of_export(e).empty());
  StandardRecord a, b;
  a.id = "a";
  b.id = "b";
  // Sets both fields, a combination the reader refuses in a file. The function itself does not
  // look at kind; it joins what is present, the single standard first.
  e.standard = a;
  e.standards = std::vector<StandardRecord>{b};
  auto list = standards_of_export(e);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "a");
  EXPECT_EQ(list[1].id, "b");
}

TEST(StandardsRoundTrip, ExportPreviewApply) {
  TempDir dir;
  StandardRecord r;
  r.id = "std-1";
  r.name = "主图规范";
  r.status = "active";
  r.version = 3;
  r.rules = {"一", "二"};
  r.tags = {"b", "a"};
  r.summary = "摘要";
  // The history stops at version 2 while the record is active at 3, so the export adds an entry
  // for the current version.
  r.versions = {{2, "昨天", {"旧"}, "发布"}};
  auto path = export_standards("single", {r}, (dir / "out").string());
  ASSERT_TRUE(path.ok()) << path.message();

  // The spaces show that the path is trimmed before the file is opened.
  auto preview = read_standard_import(" " + *path + " ");
  ASSERT_TRUE(preview.ok()) << preview.message();
  EXPECT_EQ(preview->kind, "single");
  EXPECT_EQ(preview->source, std::optional<std::string>("Lumidra 规范库导出"));
  EXPECT_EQ(preview->file_size, fs::file_size(*path));
  // Taken over the file's bytes, not over the parsed content, so it can detect a change in
  // whitespace.
  EXPECT_EQ(preview->content_hash, sha256_hex(test::read_file(*path).value()));
  EXPECT_EQ(preview->standard_count, 1u);
  EXPECT_EQ(preview->total_rules_count, 2u);
  // Version 2 from the record plus the entry for version 3 that the export added.
  EXPECT_EQ(preview->total_versions_count, 2u);
  std::string json = write_standard_import_preview(*preview);
  // Start, middle and end are compared separately because the export time and the hash differ from
  // run to run.
  EXPECT_TRUE(json.starts_with(R"({"kind":"single","schemaVersion":1,"exportedAt":")")) << json;
  EXPECT_NE(json.find(R"("exportedBy":"Lumidra 本地工作区","source":"Lumidra 规范库导出","fileSize":)"),
            std::string::npos);
  EXPECT_TRUE(json.ends_with(
      R"("standardCount":1,"totalRulesCount":2,"totalVersionsCount":2,"items":[{"id":"std-1","name":"主图规范","version":3,"status":"active","rulesCount":2,"versionsCount":2}]})"))
      << json;

  // No target and no current standards: the whole list is replaced by the file's content. No id
  // source is passed either, so the default applies.
  StandardImportRequest req;
  req.path = *path;
  req.mode = "replace";
  // Handing the preview's hash on ties the import to the bytes that were previewed; apply refuses
  // the file if they have changed since.
  req.expected_hash = preview->content_hash;
  auto result = apply_standard_import_core(req);
  ASSERT_TRUE(result.ok()) << result.message();
  ASSERT_EQ(result->standards.size(), 1u);
  StandardRecord got = result->standards[0];
  // Applying stamps the time and source of the import, so these two fields differ from the
  // exported record by design.
  EXPECT_EQ(got.updated_at, "刚刚");
  EXPECT_EQ(got.pending_source, "Lumidra 规范库导出");
  got.updated_at = r.updated_at;
  got.pending_source = r.pending_source;
  EXPECT_EQ(got.rules, r.rules);
  // Tags come back sorted, so their original order b, a does not survive the trip.
  EXPECT_EQ(got.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got.version, 3u);
  // Counts the standard from the file, although the current list was empty and nothing had to give
  // way.
  EXPECT_EQ(result->replaced, 1u);
  // The prefix is exactly 14 characters long, so the number has to change along with the literal.
  EXPECT_EQ(write_standard_import_result(*result).substr(0, 14), R"({"standards":[)");
  EXPECT_TRUE(write_standard_import_result(*result).ends_with(
      R"(],"added":0,"merged":0,"replaced":1,"renamed":0,"warnings":[]})"));
}

TEST(ReadStandardImport, SourceIsNullWhenTheFileHasNone) {
  TempDir dir;
  // The file is named plain "f": reading goes by content and does not ask for a transfer
  // extension.
  ASSERT_TRUE(write_file(dir / "f", file_with(std::string(R"("kind":"single","standard":)") + kStd)));
  auto preview = read_standard_import((dir / "f").string());
  ASSERT_TRUE(preview.ok()) << preview.message();
  // A missing source is written as an explicit null, so the key is present in the preview either
  // way.
  EXPECT_NE(write_standard_import_preview(*preview).find(R"("source":null,)"), std::string::npos);
}

}  // namespace
}  // namespace lumidra::standard_transfer
