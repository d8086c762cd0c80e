/*
 * Checks the rules a project document must meet and the two ways it is turned into text. Names,
 * canvases and times are tried on their validators directly, while LoadProject writes files into a
 * temporary library and reads them back through load_project, so that fallback to a backup, links,
 * deletion records and size limits are covered too. The writing tests hold the piecewise form used
 * by a save to the same bytes as write_project_document. The last test covers which node statuses
 * make a canvas count as having unfinished tasks.
 */
#include "projects/document.h"

#include <gtest/gtest.h>

#include "projects/library_fixture.h"

namespace lumidra::projects {
namespace {

namespace fs = std::filesystem;

using test::doc_json;
using test::kA;
using test::kB;
using test::LibraryDir;
using lumidra::test::snapshot_dir;

// Trimming comes before the other rules: a tab at the end is dropped while one inside the name is
// refused, and a name made of blanks counts as empty. The blanks include the no-break space and
// the ideographic space.
TEST(ProjectName, TrimsAndCountsCharacters) {
  struct Case {
    std::string text;
    const char* result;  // trimmed name, or the message
    bool ok;
  } cases[] = {
      {"  方案 A\t", "方案 A", true},
      {"\u00a0\u3000名称\u3000", "名称", true},
      {" \t\u3000 ", "项目名称不能为空。", false},
      {std::string(80 * 3, 'x').substr(0, 80), nullptr, true},
      {"a\tb", "项目名称不能包含控制字符。", false},
      {"a\u0085b", "项目名称不能包含控制字符。", false},
  };
  for (const Case& c : cases) {
    Result<std::string> r = validate_project_name(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    // A null result means that it is enough for the name to be accepted, as with the 80 letters.
    if (c.result) {
      EXPECT_EQ(c.ok ? *r : r.message(), c.result) << c.text;
    }
  }
  // Each of these characters takes 3 bytes in UTF-8, so the accepted name is 240 bytes long: the
  // limit counts characters, and the 81st breaks it.
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "字";
  EXPECT_TRUE(validate_project_name(eighty).ok());
  Result<std::string> long_name = validate_project_name(eighty + "字");
  ASSERT_FALSE(long_name.ok());
  EXPECT_EQ(long_name.message(), "项目名称不能超过 80 个字符。");
}

TEST(ProjectCanvas, OnlyAnObjectWithinEightMebibytes) {
  EXPECT_EQ(validate_project_canvas(json::Value::array()).message(), "项目画布必须是 JSON 对象。");
  EXPECT_EQ(validate_project_canvas(json::Value("x")).message(), "项目画布必须是 JSON 对象。");
  EXPECT_EQ(validate_project_canvas(json::Value()).message(), "项目画布必须是 JSON 对象。");
  // {"k":"…"} is 8 bytes plus the text.
  json::Value at_limit = json::Value::object({{"k", std::string(kCanvasCap - 8, 'a')}});
  // The text is kCanvasCap - 8 bytes and the rest 8, so the canvas is exactly at the cap, which is
  // still allowed; the next one is a single byte over.
  EXPECT_TRUE(validate_project_canvas(at_limit).ok());
  json::Value over = json::Value::object({{"k", std::string(kCanvasCap - 7, 'a')}});
  EXPECT_EQ(validate_project_canvas(over).message(), "项目画布超过 8 MiB 安全上限。");
}

// A save's way of writing a document: its members before the canvas, the
// canvas's pieces as they are taken, then the closing brace.
std::string written_in_pieces(const ProjectDocument& doc) {
  // The caller adds the final brace because document_prefix leaves the object open, which works as
  // long as the canvas is the last member.
  CanvasText canvas(doc.canvas);
  std::string text = document_prefix(doc);
  while (std::optional<std::string_view> piece = canvas.next()) text += *piece;
  EXPECT_TRUE(canvas.checked().ok());
  return text + "}";
}

TEST(ProjectCanvas, DocumentWrittenInPiecesIsItsCompactForm) {
  json::Value canvas = json::Value::object({{"nodes", json::Value::array({json::Value::object({{"id", "n"}})})},
                                            {"viewport", json::Value::object({{"zoom", 1}})}});
  std::string cjk;
  for (int i = 0; i < 80; ++i) cjk += "项";
  std::string overlong;
  // At 400 characters this name is far over the limit of 80: the writers do not validate, and both
  // forms must still agree on it.
  for (int i = 0; i < 400; ++i) overlong += "项";
  struct Case {
    std::string name;
    std::uint64_t revision;
  } cases[] = {{"甲", 1}, {cjk, kRevisionMax}, {"a\"quoted\"", 42}, {overlong, 3}};
  for (const Case& c : cases) {
    ProjectDocument doc{1, std::string(kA), c.name, "2026-03-01T08:00:00Z", "2026-03-01T08:05:09.5Z", c.revision,
                        canvas};
    EXPECT_EQ(written_in_pieces(doc), write_project_document(doc)) << c.name;
  }
  // checked() gives its verdict even when no piece has been taken before.
  EXPECT_EQ(CanvasText(json::Value::array()).checked().message(), "项目画布必须是 JSON 对象。");
  EXPECT_EQ(validate_project_canvas(json::Value("{}")).message(), "项目画布必须是 JSON 对象。");
}

// A canvas with long lists is written by several threads, a run of items a
// piece: still the same bytes, members in their order, whichever list is
// long, and however a list's length falls on the runs.
TEST(ProjectCanvas, LargeCanvasWrittenInPiecesIsTheSameText) {
  // Each item mixes non-ASCII text, whole and fractional numbers, and quotes and a newline that
  // need escaping, so a wrong split or escape shows up in the bytes.
  auto nodes_of = [](int count) {
    json::Value nodes = json::Value::array();
    for (int i = 0; i < count; ++i)
      nodes.push_back(json::Value::object({{"id", "节点-" + std::to_string(i)}, {"x", i * 0.5}, {"s", "\"q\"\n"}}));
    return nodes;
  };
  // Lengths just below, at and just above 1024, and 8193, which is 8 times 1024 plus 1. The edges
  // get half of each: 511, 512, 512 and 4096.
  for (int count : {1023, 1024, 1025, 8193}) {
    SCOPED_TRACE(count);
    json::Value canvas = json::Value::object({{"edges", nodes_of(count / 2)},
                                              {"nodes", nodes_of(count)},
                                              {"viewport", json::Value::object({{"zoom", 1.5}})},
                                              {"z", nodes_of(count)}});
    ProjectDocument doc{1, std::string(kA), "甲", "2026-03-01T08:00:00Z", "2026-03-01T08:05:09Z", 2, canvas};
    EXPECT_EQ(written_in_pieces(doc), write_project_document(doc));
  }
  // Past the cap once all of it is written, however it was split.
  json::Value big = json::Value::object({{"nodes", json::Value::array()}});
  // 2048 strings of 4200 letters make 8,601,600 bytes, over the 8,388,608 of 8 MiB, though no
  // single string comes near it; the sizes of the pieces have to be added up.
  for (int i = 0; i < 2048; ++i) big.find("nodes")->push_back(json::Value(std::string(4200, 'x')));
  CanvasText text(big);
  EXPECT_EQ(text.checked().message(), "项目画布超过 8 MiB 安全上限。");
}

class LoadProject : public ::testing::Test {
 protected:
  Result<ProjectDocument> load(std::string_view id = kA) { return load_project(lib_.root(), id); }
  // Folds success into the text "ok", so that a test can compare one string for either outcome.
  std::string message(std::string_view id = kA) {
    Result<ProjectDocument> r = load(id);
    return r.ok() ? "ok" : r.message();
  }
  LibraryDir lib_;
};

TEST_F(LoadProject, ReadsTheDocumentAsStored) {
  lib_.put_project(kA, "甲", "2026-03-01T08:05:09.5Z", 7, R"({"z":1,"a":{"y":2,"b":3}})");
  Result<ProjectDocument> doc = load();
  ASSERT_TRUE(doc.ok()) << doc.message();
  EXPECT_EQ(doc->revision, 7u);
  // The content survives, fraction of a second included, but members are written in key order: z
  // before a in the file comes back as a before z, in nested objects too.
  EXPECT_EQ(write_project_document(*doc),
            doc_json(kA, "甲", "2026-03-01T08:05:09.5Z", 7, R"({"a":{"b":3,"y":2},"z":1})"));
}

TEST_F(LoadProject, FallsBackToABackupWithoutRepairingAnything) {
  lib_.put(std::string(kA) + "/project.json", "{broken");
  lib_.put(std::string(kA) + "/project.json.bak", doc_json(kA, "备份"));
  // The snapshot is compared after the load, so a read that restored project.json from the backup
  // would fail here.
  auto before = snapshot_dir(lib_.root());
  Result<ProjectDocument> doc = load();
  ASSERT_TRUE(doc.ok()) << doc.message();
  EXPECT_EQ(doc->name, "备份");
  EXPECT_EQ(snapshot_dir(lib_.root()), before);
}

// A backup stands in for a file that cannot be read, not for one that reads well but breaks a
// rule: version 2 is refused although the backup beside it is good. The edits rely on the exact
// text of doc_json, where the version digit sits at offset 17.
TEST_F(LoadProject, RefusalsNameTheFirstBrokenRule) {
  const std::string damaged = "项目文件损坏、过大或没有可用备份；已停止写入以保护现有数据。";
  struct Case {
    const char* what;
    std::string bytes;      // project.json; empty: none
    std::string backup;     // project.json.bak; empty: none
    std::string expected;
  } cases[] = {
      {"invalid JSON, no backup", "{", "", damaged},
      {"byte order mark", "\xEF\xBB\xBF" + doc_json(kA), "", damaged},
      {"duplicate key", R"({"schemaVersion":1,"schemaVersion":1})", "", damaged},
      {"revision as a float", doc_json(kA).replace(doc_json(kA).find("\"revision\":1"), 12, "\"revision\":1.0"), "",
       damaged},
      {"invalid UTF-8 in an unknown key", doc_json(kA).insert(1, "\"x\":\"\xff\","), "", damaged},
      {"version 2 beside a good backup", doc_json(kA).replace(17, 1, "2"), doc_json(kA), "项目数据版本不受支持。"},
      {"another id", doc_json(kB), "", "项目文件 ID 与目录不一致。"},
      {"untrimmed name", doc_json(kA, " 名"), "", "项目名称格式无效。"},
      {"blank name", doc_json(kA, " "), "", "项目名称不能为空。"},
      {"revision 0", doc_json(kA, "名", "2026-03-01T08:05:09Z", 0), "", "项目版本号无效。"},
      {"bad time", doc_json(kA, "名", "yesterday"), "", "项目时间格式无效。"},
      {"array canvas", doc_json(kA, "名", "2026-03-01T08:05:09Z", 1, "[]"), "", "项目画布必须是 JSON 对象。"},
  };
  for (const Case& c : cases) {
    // A library for each case, so that no file or backup of an earlier case can be picked up.
    LibraryDir lib;
    if (!c.bytes.empty()) lib.put(std::string(kA) + "/project.json", c.bytes);
    if (!c.backup.empty()) lib.put(std::string(kA) + "/project.json.bak", c.backup);
    Result<ProjectDocument> r = load_project(lib.root(), kA);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.message(), c.expected) << c.what;
  }
}

TEST_F(LoadProject, MissingLinkedAndBarredFolders) {
  EXPECT_EQ(message(), "项目不存在。");
  // An empty folder gets the same answer as no folder at all.
  fs::create_directories(lib_.root() / kA);
  EXPECT_EQ(message(), "项目不存在。");

  // A document reached through a link is refused like a damaged file.
  lib_.put("elsewhere.json", doc_json(kA));
  // The target is a valid document inside the library, so the link alone is the reason for the
  // refusal.
  fs::create_symlink(lib_.root() / "elsewhere.json", lib_.root() / kA / "project.json");
  EXPECT_EQ(message(), "项目文件损坏、过大或没有可用备份；已停止写入以保护现有数据。");

  // A project folder that leads out of the library.
  lumidra::test::TempDir outside;
  ASSERT_TRUE(lumidra::test::write_file(outside / "project.json", doc_json(kB)));
  // The document outside carries the matching id kB, which leaves the folder's location as the one
  // thing wrong.
  fs::create_symlink(outside.path(), lib_.root() / kB);
  EXPECT_EQ(message(kB), "项目目录越出受管项目库，已拒绝访问。");

  // A deletion record bars the id even while the folder is complete; a
  // record of any content in any of its three files.
  fs::remove(lib_.root() / kA / "project.json");
  lib_.put_project(kA);
  // Shows that the project loads before the record is put, so the refusal below is due to the
  // record.
  ASSERT_EQ(message(), "ok");
  lib_.put(".deleted/" + std::string(kA) + ".json.tmp", "not even JSON");
  EXPECT_EQ(message(), "项目已被强制永久删除，已拒绝恢复或写入。");
}

TEST_F(LoadProject, FileSizeLimitsCountTheBytesOnDisk) {
  std::string doc = doc_json(kA);
  // Trailing spaces are legal JSON, so the padded file still parses and sits exactly at the cap.
  // One more space is refused, which shows that the limit applies to the raw file and not to what
  // it holds.
  std::string at_cap = doc + std::string(kProjectFileCap - doc.size(), ' ');
  lib_.put(std::string(kA) + "/project.json", at_cap);
  EXPECT_EQ(message(), "ok");
  lib_.put(std::string(kA) + "/project.json", at_cap + " ");
  EXPECT_EQ(message(), "项目文件损坏、过大或没有可用备份；已停止写入以保护现有数据。");
}

TEST(ProjectTimestamp, WholeSecondsHaveNoFraction) {
  Result<std::string> now = project_timestamp_now();
  ASSERT_TRUE(now.ok());
  // The current time cannot be predicted, so the test holds it to the rule that stored times must
  // meet and to its T and Z marks.
  EXPECT_TRUE(validate_project_time(*now).ok()) << *now;
  EXPECT_EQ(now->back(), 'Z');
  EXPECT_NE(now->find('T'), std::string::npos);
}

// A text status on the node itself outranks the one in its data: "succeeded" hides "running". One
// that is not text, such as 5, is passed over and data.status decides. Values must match exactly,
// so "Queued" and " queued" do not count, and nodes may be a list or an object; null or absent
// nodes mean nothing is unfinished.
TEST(UnfinishedTasks, NodeStatusesOfBothShapes) {
  struct Case {
    const char* canvas;
    bool unfinished;
  } cases[] = {
      {R"({"nodes":{"n":{"data":{"status":"running"}}}})", true},
      {R"({"nodes":[{"status":"succeeded","data":{"status":"running"}}]})", false},
      {R"({"nodes":[{"status":5,"data":{"status":"queued"}}]})", true},
      {R"({"nodes":[{"status":"pending_confirmation"}]})", true},
      {R"({"nodes":[{"status":"Queued"},{"status":" queued"},{"data":{"status":""}}]})", false},
      {R"({"nodes":null})", false},
      {R"({})", false},
  };
  for (const Case& c : cases) {
    Result<json::Value> canvas = json::parse_text(c.canvas);
    ASSERT_TRUE(canvas.ok());
    EXPECT_EQ(project_has_unfinished_tasks(*canvas), c.unfinished) << c.canvas;
  }
}

}  // namespace
}  // namespace lumidra::projects
