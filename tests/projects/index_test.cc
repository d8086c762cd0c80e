/*
 * Checks how a library of project folders is listed, how its index is loaded and saved, and how a
 * project is made under a given id, with real files in a LibraryDir. Documents and index text are
 * put on disk by hand, damaged ones included, then one call is made and its ids, names and
 * messages are compared exactly. Where a call must leave the library alone, a snapshot taken after
 * the setup is compared with one taken after the call.
 */
#include "projects/index.h"

#include <gtest/gtest.h>

#include "projects/library_fixture.h"

namespace lumidra::projects {
namespace {

namespace fs = std::filesystem;

using lumidra::test::read_file;
using lumidra::test::snapshot_dir;
using test::kA;
using test::kB;
using test::kC;
using test::LibraryDir;

// Builds one index entry by plain concatenation. Nothing is escaped, so a name must not hold
// quotes or backslashes. The defaults make an entry that loads; a refusal case spoils one field,
// such as revision 0 or a name with a leading space.
std::string summary(std::string_view id, std::string_view name = "项目", std::string_view updated = "2026-03-01T08:05:09Z",
                    int revision = 1) {
  return "{\"id\":\"" + std::string(id) + "\",\"name\":\"" + std::string(name) +
         "\",\"createdAt\":\"2026-03-01T08:00:00Z\",\"updatedAt\":\"" + std::string(updated) +
         "\",\"revision\":" + std::to_string(revision) + "}";
}

Result<ProjectIndex> list(const LibraryDir& lib) { return list_local_projects(lib.root()); }

TEST(ProjectListing, AnEmptyDataDirectoryListsNothingAndWritesNothing) {
  LibraryDir lib;
  // fs::remove takes only an empty directory and throws on a full one, so this must come before
  // anything is put into the library.
  fs::remove(lib.root());
  Result<ProjectIndex> index = list(lib);
  ASSERT_TRUE(index.ok()) << index.message();
  EXPECT_EQ(write_project_index(*index),
            R"({"schemaVersion":1,"activeProjectId":null,"legacyWorkspaceMigrated":false,"projects":[]})");
  // A listing must not create the root it failed to find.
  EXPECT_FALSE(fs::exists(lib.root()));
}

TEST(ProjectListing, OrdersByUpdatedAtTextThenByIdAndReportsUnreadableFolders) {
  LibraryDir lib;
  lib.put_project(kC, "丙", "2026-03-01T08:05:09Z");
  lib.put_project(kA, "甲", "2026-03-01T08:05:09Z");    // same time: ids ascending
  lib.put_project(kB, "乙", "2026-03-01T08:05:09.5Z");  // "." sorts below "Z"
  const std::string d1 = "3d5e4c52-8d7e-4b8a-9d39-5d1c1a4b0f04";
  const std::string d2 = "4e5e4c52-8d7e-4b8a-9d39-5d1c1a4b0f05";
  // Both documents are cut short, so both folders become problems. They differ in where the
  // problem's name comes from: d1 has an index entry to lend one, d2 gets a text made from its id.
  lib.put(d1 + "/project.json", "{");          // in the index: its name
  lib.put(d2 + "/project.json", "{");          // not in the index
  lib.put("5f5e4c52-8d7e-4b8a-9d39-5d1c1a4b0f06/notes.txt", "");  // no document: ignored
  // The document itself is good, but the folder name is in upper case. It turns up neither as a
  // project nor as a problem.
  lib.put("6F5E4C52-8D7E-4B8A-9D39-5D1C1A4B0F07/project.json", test::doc_json("6f5e4c52-8d7e-4b8a-9d39-5d1c1a4b0f07"));
  lib.put(".creating-7a5e4c52-8d7e-4b8a-9d39-5d1c1a4b0f08/project.json", "{}");
  // A readable project with a deletion record is left out silently, not reported as a problem.
  const std::string barred = "8b5e4c52-8d7e-4b8a-9d39-5d1c1a4b0f09";
  lib.put_project(barred);
  lib.put(".deleted/" + barred + ".json", "{}");
  const std::string gone = "9c5e4c52-8d7e-4b8a-9d39-5d1c1a4b0f0a";  // index entry without a folder
  // The active id points at an entry whose folder does not exist. The listing drops that entry
  // without a problem and clears the active id.
  lib.put("index.json", "{\"activeProjectId\":\"" + gone + "\",\"projects\":[" + summary(d1, "坏的") + "," +
                            summary(gone) + "]}");
  auto before = snapshot_dir(lib.root());

  Result<ProjectIndex> index = list(lib);
  ASSERT_TRUE(index.ok()) << index.message();
  std::vector<std::string> ids;
  for (const auto& p : index->projects) ids.push_back(p.id);
  // The order is descending by text, not by time: at the first difference "Z" is above ".", so 09Z
  // comes before 09.5Z although it is half a second earlier. kA and kC tie and fall back to their
  // ids.
  EXPECT_EQ(ids, (std::vector<std::string>{kA, kC, kB}));
  EXPECT_FALSE(index->active_project_id);
  ASSERT_EQ(index->problems.size(), 2u);
  EXPECT_EQ(index->problems[0].id, d1);
  EXPECT_EQ(index->problems[0].name, "坏的");
  EXPECT_EQ(index->problems[1].name, "无法读取的项目 " + d2);
  EXPECT_EQ(index->problems[1].error, "项目文件损坏、过大或没有可用备份；已停止写入以保护现有数据。");
  EXPECT_NE(write_project_index(*index).find("\"problems\":[{\"id\""), std::string::npos);
  EXPECT_EQ(snapshot_dir(lib.root()), before);  // a listing never writes
}

// Only a folder itself is a project folder of the listing: a link named by
// an id is passed over unless the index names it, and then refused as a
// folder that leads out of the library is; a file named by an id is no folder.
TEST(ProjectListing, TakesFoldersThemselvesNotLinksOrFilesNamedByAnId) {
  LibraryDir lib;
  lumidra::test::TempDir outside;
  lib.put_project(kA, "甲");
  ASSERT_TRUE(lumidra::test::write_file(outside / "b" / "project.json", test::doc_json(kB)));
  ASSERT_TRUE(lumidra::test::write_file(outside / "c" / "project.json", test::doc_json(kC)));
  const std::string inside = "3d5e4c52-8d7e-4b8a-9d39-5d1c1a4b0f04";
  const std::string file = "4e5e4c52-8d7e-4b8a-9d39-5d1c1a4b0f05";
  const std::string linked_doc = "5f5e4c52-8d7e-4b8a-9d39-5d1c1a4b0f06";
  fs::create_directory_symlink(outside / "b", lib.root() / kB);
  fs::create_directory_symlink(outside / "c", lib.root() / kC);
  // This link stays within the library and leads to a good project, yet it is passed over too:
  // being a link is enough.
  fs::create_directory_symlink(lib.root() / kA, lib.root() / inside);
  lib.put(file, test::doc_json(file));
  lib.put("elsewhere.json", test::doc_json(linked_doc));
  fs::create_directories(lib.root() / linked_doc);
  // The folder is real but its document is a link. The target is readable and carries the matching
  // id, and is still reported as unreadable.
  fs::create_symlink(lib.root() / "elsewhere.json", lib.root() / linked_doc / "project.json");
  // Naming kC here is the sole difference from kB: both link to good folders outside, but kC
  // becomes a problem and kB stays unseen.
  lib.put("index.json", "{\"projects\":[" + summary(kC, "丙") + "]}");

  for (int round = 0; round < 2; ++round) {  // and the same once the process has read them
    SCOPED_TRACE(round);
    Result<ProjectIndex> index = list(lib);
    ASSERT_TRUE(index.ok()) << index.message();
    ASSERT_EQ(index->projects.size(), 1u);
    EXPECT_EQ(index->projects[0].id, kA);
    std::vector<std::pair<std::string, std::string>> problems;
    for (const ProjectProblem& p : index->problems) problems.emplace_back(p.id, p.name + ": " + p.error);
    EXPECT_EQ(problems, (std::vector<std::pair<std::string, std::string>>{
                            {kC, "丙: 项目目录越出受管项目库，已拒绝访问。"},
                            {linked_doc, "无法读取的项目 " + linked_doc +
                                             ": 项目文件损坏、过大或没有可用备份；已停止写入以保护现有数据。"}}));
  }
}

// A backup stands in for an index that cannot be read, but not for one of an unsupported version:
// that case has a good backup and is still refused. A repeated key counts as damage, while entries
// that parse but break a rule get a message of their own.
TEST(ProjectIndexLoad, RefusalsAndFallBacks) {
  const std::string damaged = "项目索引损坏、过大或没有可用备份；已停止写入以保护现有数据。";
  struct Case {
    const char* what;
    std::string index;   // "" = none
    std::string backup;  // "" = none
    std::string expected;  // "" = loads
  } cases[] = {
      {"empty object", "{}", "", ""},
      {"damaged, no backup", "{", "", damaged},
      {"damaged, good backup", "{", "{\"projects\":[" + summary(kA) + "]}", ""},
      {"null flag", R"({"legacyWorkspaceMigrated":null})", "", damaged},
      {"duplicate key", R"({"projects":[],"projects":[]})", "", damaged},
      {"version 2 beside a good backup", R"({"schemaVersion":2})", "{}", "项目索引版本不受支持。"},
      {"untrimmed name", "{\"projects\":[" + summary(kA, " 名") + "]}", "", "项目索引名称格式无效。"},
      {"revision 0", "{\"projects\":[" + summary(kA, "名", "2026-03-01T08:05:09Z", 0) + "]}", "",
       "项目索引包含无效或重复记录。"},
      {"duplicate id", "{\"projects\":[" + summary(kA) + "," + summary(kA) + "]}", "", "项目索引包含无效或重复记录。"},
      {"upper-case active id", R"({"activeProjectId":"0A5E4C52-8D7E-4B8A-9D39-5D1C1A4B0F01"})", "",
       "项目 ID 必须使用规范 UUID。"},
  };
  for (const Case& c : cases) {
    // A new library for each case keeps the index or backup of one case from answering the next.
    LibraryDir lib;
    if (!c.index.empty()) lib.put("index.json", c.index);
    if (!c.backup.empty()) lib.put("index.json.bak", c.backup);
    Result<ProjectIndex> r = load_project_index(lib.root());
    // A load that succeeds is turned into "", so one comparison covers both outcomes.
    EXPECT_EQ(r.ok() ? "" : r.message(), c.expected) << c.what;
  }
}

TEST(ProjectIndexSave, DropsProblemsRefusesAnOversizedIndexAndKeepsTheGoodBackup) {
  LibraryDir lib;
  lib.put("index.json", "{damaged");
  lib.put("index.json.bak", "{}");
  ProjectIndex index;
  // A problem is the only content, so the text written must equal that of an empty index.
  index.problems.push_back(ProjectProblem{kA, "n", "e"});
  ASSERT_TRUE(save_project_index(lib.library(), index).ok());
  EXPECT_EQ(read_file(lib.root() / "index.json"),
            R"({"schemaVersion":1,"activeProjectId":null,"legacyWorkspaceMigrated":false,"projects":[]})");
  EXPECT_EQ(read_file(lib.root() / "index.json.bak"), "{}");  // the damaged file never becomes the backup

  auto before = snapshot_dir(lib.root());
  ProjectIndex big;
  // Each entry writes at least an 80-character name and a 36-character id, 116 bytes before any
  // keys, so cap / 100 entries pass the cap: a cap of 1,000,000 would give 10,000 entries and over
  // 1,160,000 bytes.
  big.projects.assign(kIndexJsonCap / 100, ProjectSummary{kA, std::string(80, 'n'), "t", "t", 1});
  Status refused = save_project_index(lib.library(), big);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "项目索引超过安全大小上限，原索引已保留。");
  // The refusal leaves the index and its backup as they were, and no temporary file behind.
  EXPECT_EQ(snapshot_dir(lib.root()), before);
}

TEST(CreateInPlace, RefusesAnExistingFolderAndTakesTheGivenId) {
  LibraryDir lib;
  // The name is given with spaces around it and is stored trimmed.
  Result<ProjectDocument> doc = create_project_in_place(lib.library(), kLegacyProjectId, " 恢复的项目 ",
                                                        json::Value::object({{"nodes", json::Value::array()}}));
  ASSERT_TRUE(doc.ok()) << doc.message();
  EXPECT_EQ(doc->name, "恢复的项目");
  EXPECT_EQ(doc->created_at, doc->updated_at);
  for (const char* sub : {"assets/references", "assets/outputs", "thumbnails", "recovery"})
    EXPECT_TRUE(fs::is_directory(lib.root() / kLegacyProjectId / sub)) << sub;
  // Reading it back shows that the document reached the disk under the given id, not just the
  // returned value.
  EXPECT_TRUE(load_project(lib.root(), kLegacyProjectId).ok());

  // An empty folder is enough for a refusal; it needs no document inside.
  fs::create_directories(lib.root() / kA);
  Result<ProjectDocument> again = create_project_in_place(lib.library(), kA, "x", json::Value::object());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.message(), "目标项目目录已存在，已拒绝覆盖。");
}

}  // namespace
}  // namespace lumidra::projects
