/*
 * Drives the project operations from creation to forced deletion and compares their results with
 * the bytes on disk. A project's document carries a revision, and save, rename and trash take the
 * revision the caller last saw, so a stale caller is refused. A project moves from its folder to
 * ".trash" and back, or is deleted for good; a forced deletion also leaves a record in ".deleted"
 * that bars the id. Refusals are checked by their exact message and, in many tests, by equal
 * snapshots before and after, which show that nothing was written.
 */
#include "projects/operations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "projects/deletion_records.h"
#include "projects/library_fixture.h"
#include "projects/trash.h"

namespace lumidra::projects {
namespace {

namespace fs = std::filesystem;

using lumidra::test::read_file;
using lumidra::test::snapshot_dir;
using test::kA;
using test::kB;
using test::LibraryDir;

// Bad text fails the test but still returns a default value, so the caller never reads a result
// that holds none.
json::Value canvas(std::string_view text) {
  Result<json::Value> v = json::parse_text(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// Gives the rows as the project documents have them, which can differ from the saved index after a
// save that stopped half way.
Result<ProjectIndex> list(const LibraryDir& lib) { return list_local_projects(lib.root()); }

std::vector<std::string> listed_ids(const LibraryDir& lib) {
  std::vector<std::string> ids;
  Result<ProjectIndex> index = list(lib);
  EXPECT_TRUE(index.ok()) << index.message();
  if (index.ok())
    for (const auto& p : index->projects) ids.push_back(p.id);
  return ids;
}

// Each test gets its own fixture object and so its own empty library. Tests that add projects by
// hand write files directly, and the index knows nothing of those until an operation takes them
// in.
class Operations : public ::testing::Test {
 protected:
  // A failure here is recorded without ending the test, and an empty document comes back, whose id
  // and revision then fail the checks that follow.
  ProjectDocument create(std::string_view name = "方案", std::string_view text = "{}") {
    Result<ProjectDocument> doc = create_project(lib_.library(), name, canvas(text));
    EXPECT_TRUE(doc.ok()) << doc.message();
    return doc.ok() ? *doc : ProjectDocument{};
  }
  // Reads index.json as the last operation saved it, to tell what was written from what list()
  // works out.
  Result<ProjectIndex> stored_index() { return load_project_index(lib_.root()); }
  LibraryDir lib_;
};

TEST_F(Operations, CreateAssemblesTheProjectAndMakesItActive) {
  fs::remove(lib_.root());  // the first creation makes the library
  ProjectDocument first = create("  第一个  ", R"({"b":1,"a":2})");
  EXPECT_EQ(first.name, "第一个");
  EXPECT_EQ(first.revision, 1u);
  EXPECT_EQ(first.created_at, first.updated_at);
  // Made ids are version 4 UUIDs, hence the fixed 4 and the [89ab]. This is narrower than what
  // parse_project_id accepts.
  EXPECT_TRUE(std::regex_match(first.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  ProjectDocument second = create("第二个");
  for (const char* sub : {"project.json", "assets/references", "assets/outputs", "thumbnails", "recovery"})
    EXPECT_TRUE(fs::exists(lib_.root() / second.id / sub)) << sub;
  // A project is put together in a ".creating-" folder, and none may be left once creation has
  // succeeded.
  for (const auto& e : fs::directory_iterator(lib_.root()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".creating-"));
  // The returned document must write out to the very bytes on disk, so a caller can go on from it
  // without loading the project again.
  EXPECT_EQ(read_file(lib_.root() / first.id / "project.json"), write_project_document(first));
  // The keys went in as b, a and come out as a, b: the order of the input is not kept.
  EXPECT_NE(write_project_document(first).find(R"("canvas":{"a":2,"b":1})"), std::string::npos);

  Result<ProjectIndex> index = stored_index();
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(index->active_project_id, second.id);
  ASSERT_EQ(index->projects.size(), 2u);
  EXPECT_EQ(index->projects[0].id, second.id);
}

TEST_F(Operations, CreateRefusesBadInputBeforeAnythingIsWritten) {
  auto before = snapshot_dir(lib_.root());
  EXPECT_EQ(create_project(lib_.library(), "x", canvas("[]")).message(), "项目画布必须是 JSON 对象。");
  // Names are trimmed before the check, so a lone tab counts as empty.
  EXPECT_EQ(create_project(lib_.library(), "\t", canvas("{}")).message(), "项目名称不能为空。");
  // Cut-off JSON without a backup. Creation must stop before it makes a folder, and must leave the
  // damaged bytes as they are.
  lib_.put("index.json", "{");
  before = snapshot_dir(lib_.root());
  EXPECT_EQ(create_project(lib_.library(), "x", canvas("{}")).message(),
            "项目索引损坏、过大或没有可用备份；已停止写入以保护现有数据。");
  EXPECT_EQ(snapshot_dir(lib_.root()), before);
}

TEST_F(Operations, SaveRaisesTheRevisionAndRefusesAStaleOneWritingNothing) {
  ProjectDocument doc = create();
  const auto first = read_file(lib_.root() / doc.id / "project.json");
  // The third argument is the revision the caller started from. It equals the stored 1, so the
  // save goes through and stores 1 + 1 = 2.
  Result<ProjectDocument> saved = save_local_project(lib_.library(), doc.id, 1, " 新名 ", canvas(R"({"n":1})"));
  ASSERT_TRUE(saved.ok()) << saved.message();
  EXPECT_EQ(saved->revision, 2u);
  EXPECT_EQ(saved->name, "新名");
  EXPECT_EQ(saved->created_at, doc.created_at);
  // Not strictly greater, since both stamps can fall within the same tick of the clock.
  EXPECT_GE(saved->updated_at, doc.updated_at);
  EXPECT_EQ(read_file(lib_.root() / doc.id / "project.json"), write_project_document(*saved));
  // The backup holds the file as it was just before this save, here revision 1.
  EXPECT_EQ(read_file(lib_.root() / doc.id / "project.json.bak"), first);
  EXPECT_EQ(stored_index()->projects[0].revision, 2u);

  auto before = snapshot_dir(lib_.root());
  // The same base revision again, but the file is now at 2. The message names both numbers, and
  // neither the document, its backup nor the index may change.
  Result<ProjectDocument> stale = save_local_project(lib_.library(), doc.id, 1, "又一个", canvas("{}"));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.message(), "项目已在其他位置更新（当前版本 2，提交版本 1），已拒绝覆盖。");
  EXPECT_EQ(save_local_project(lib_.library(), doc.id, 0, "x", canvas("{}")).message(),
            "项目已在其他位置更新（当前版本 2，提交版本 0），已拒绝覆盖。");
  EXPECT_EQ(snapshot_dir(lib_.root()), before);

  // A rename follows the same revision rule as a save: base 2 matches, 3 is stored, the canvas is
  // carried over, and the backup moves on to revision 2.
  Result<ProjectDocument> renamed = rename_local_project(lib_.library(), doc.id, 2, "改名");
  ASSERT_TRUE(renamed.ok()) << renamed.message();
  EXPECT_EQ(renamed->revision, 3u);
  EXPECT_EQ(renamed->canvas, saved->canvas);
  EXPECT_EQ(read_file(lib_.root() / doc.id / "project.json"), write_project_document(*renamed));
  EXPECT_EQ(read_file(lib_.root() / doc.id / "project.json.bak"), write_project_document(*saved));
  EXPECT_EQ(rename_local_project(lib_.library(), doc.id, 2, "再改").message(),
            "项目已在其他位置更新（当前版本 3，提交版本 2），已拒绝覆盖。");
}

// A save starts from the head this process wrote last, before the file is
// read back; when the file does not hold that head after all, the save is
// made again from the file, and a revision it did not hold is refused.
TEST_F(Operations, AKeptCopyHoldsTheStoredFileOfItsRevisionAndOutlivesTheSavesAfterIt) {
  ProjectDocument doc = create("方案", R"({"nodes":[{"id":"x","type":"future-kind"}]})");
  // The returned path is compared as text below and comes back resolved, so a temporary folder
  // reached through a link would not match without this.
  const fs::path dir = fs::canonical(lib_.root() / doc.id);
  const auto stored = read_file(dir / "project.json");
  ASSERT_TRUE(stored.has_value());
  // Only the revision now in the file can be kept; 2 does not exist yet.
  EXPECT_EQ(keep_project_copy(lib_.library(), doc.id, 2).message(), "项目已在其他位置更新（当前版本 1，提交版本 2），已拒绝保留原文件。");
  Result<std::string> kept = keep_project_copy(lib_.library(), doc.id, 1);
  ASSERT_TRUE(kept.ok()) << kept.message();
  EXPECT_EQ(*kept, (dir / "project.r1.original.json").string());
  EXPECT_EQ(read_file(dir / "project.r1.original.json"), stored);
  // Two saves later the backup no longer holds it; the copy does, and asking again keeps it as it is.
  for (std::uint64_t r : {1u, 2u}) ASSERT_TRUE(save_local_project(lib_.library(), doc.id, r, "方案", canvas("{}")).ok());
  // The two saves brought the file to revision 3, so this makes a second copy named r3 and must
  // leave the r1 copy alone.
  ASSERT_TRUE(keep_project_copy(lib_.library(), doc.id, 3).ok());
  EXPECT_EQ(read_file(dir / "project.r1.original.json"), stored);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The full list of names also shows that neither the saves nor the copies left a temporary file.
  EXPECT_EQ(names, (std::vector<std::string>{"assets", "project.json", "project.json.bak", "project.r1.original.json",
                                             "project.r3.original.json", "recovery", "thumbnails"}));
  // The extra JSON files in the folder must not show up as projects of their own.
  EXPECT_EQ(listed_ids(lib_), std::vector<std::string>{doc.id});
  EXPECT_EQ(keep_project_copy(lib_.library(), kB, 1).message(), "项目不存在。");
}

TEST_F(Operations, ASaveFromAHeadTheFileDoesNotHoldIsMadeFromTheFile) {
  ProjectDocument doc = create();
  Result<ProjectDocument> saved = save_local_project(lib_.library(), doc.id, 1, "甲", canvas(R"({"n":1})"));
  ASSERT_TRUE(saved.ok()) << saved.message();
  const fs::path file = fs::canonical(lib_.root() / doc.id) / "project.json";
  // Builds the false head from a real document and changes only the revision, so a save can be
  // caught trusting memory over the file.
  auto plant = [&](std::uint64_t revision) {  // a head with the file's fingerprint but not its bytes
    ProjectDocument claimed = *saved;
    claimed.revision = revision;
    remember_written_document(file, "other bytes", claimed);
  };
  // The caller submits 7, which agrees with the false head but not with the file at 2. The refusal
  // must name 2, the number read from disk.
  plant(7);
  auto before = snapshot_dir(lib_.root());
  EXPECT_EQ(save_local_project(lib_.library(), doc.id, 7, "乙", canvas("{}")).message(),
            "项目已在其他位置更新（当前版本 2，提交版本 7），已拒绝覆盖。");
  EXPECT_EQ(snapshot_dir(lib_.root()), before);
  // Planted again so that this save meets a false head too, whatever the refused one did with the
  // first.
  plant(7);
  // Now the caller is right and the head is wrong: base 2 matches the file, so the save must
  // succeed and store 3, not 8 and not a refusal.
  Result<ProjectDocument> again = save_local_project(lib_.library(), doc.id, 2, "乙", canvas(R"({"m":2})"));
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(again->revision, 3u);
  EXPECT_EQ(read_file(file), write_project_document(*again));
  EXPECT_EQ(stored_index()->projects[0].revision, 3u);
}

TEST_F(Operations, TheLargestRevisionCannotBeRaised) {
  // The submitted revision equals the stored one, so the stale check passes and only the raise is
  // left to fail. It must be refused rather than wrap round to a small number.
  lib_.put_project(kA, "满", "2026-03-01T08:05:09Z", kRevisionMax);
  auto before = snapshot_dir(lib_.root());
  EXPECT_EQ(save_local_project(lib_.library(), kA, kRevisionMax, "满", canvas("{}")).message(), "项目版本号已达上限。");
  EXPECT_EQ(snapshot_dir(lib_.root()), before);
}

TEST_F(Operations, AFailedDocumentWriteLeavesARetryPossible) {
  // The index's temporary file is prepared, then the document's, then the
  // two are put in place in that order: the outcome is that of the index
  // written before the document, and no temporary file is left behind.
  struct Case {
    // The number of the change that fails, counted from 0 as in StepFs.
    int step;
    const char* message;
    // What the saved index shows after the failure: 1 if it was not replaced, 2 if it was.
    std::uint64_t index_revision;
  };
  for (const Case& c : {Case{0, "写入本地数据失败：Injected failure (os error 5)", 1},
                        Case{1, "写入本地数据失败：Injected failure (os error 5)", 2},
                        Case{2, "原子替换本地数据失败：Injected failure (os error 5)", 1},
                        Case{3, "原子替换本地数据失败：Injected failure (os error 5)", 2}}) {
    SCOPED_TRACE(c.step);
    // A new project for each case, because the retry at the end of the case before has brought
    // that one to revision 2.
    ProjectDocument doc = create();
    const fs::path folder = lib_.root() / doc.id;
    auto before = snapshot_dir(folder);
    test::StepFs faulty;
    faulty.fail = {c.step};
    Result<ProjectDocument> failed = save_local_project(lib_.library(&faulty), doc.id, 1, "n", canvas("{}"));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.message(), c.message);
    std::vector<std::string> steps{"prepare_record index.json", "prepare_record project.json",
                                   "commit_record index.json", "commit_record project.json"};
    // A failed prepare is reported only at its commit. For step 0 both files are still prepared,
    // the index's commit then fails, and the document's is never reached: three entries, as for
    // step 2. For step 1 the index goes in first and the document's commit reports the failure:
    // four entries.
    if (c.index_revision == 1) steps.pop_back();  // a failed index write ends the save
    EXPECT_EQ(faulty.log, steps);
    // Looks the project up by id, since the index still holds those of the earlier cases. An
    // absent project gives 0, which matches neither expected revision.
    auto revision_of = [&](const Result<ProjectIndex>& index) {
      for (const ProjectSummary& p : index->projects)
        if (p.id == doc.id) return p.revision;
      return std::uint64_t{0};
    };
    EXPECT_EQ(revision_of(stored_index()), c.index_revision);
    // The document, and any backup beside it, must be as they were, even where the index has
    // already moved on to 2.
    EXPECT_EQ(snapshot_dir(folder), before);
    for (const fs::directory_entry& e : fs::directory_iterator(lib_.root()))
      EXPECT_NE(e.path().extension(), ".tmp") << e.path();  // nor the index's
    EXPECT_EQ(revision_of(list(lib_)), 1u);  // the listing follows the document
    // The base is still 1, also in the cases where the index says 2: a save is checked against the
    // document, so an index that ran ahead cannot block the retry.
    Result<ProjectDocument> retried = save_local_project(lib_.library(), doc.id, 1, "n", canvas("{}"));
    ASSERT_TRUE(retried.ok()) << retried.message();
    EXPECT_EQ(retried->revision, 2u);
  }
}

TEST_F(Operations, ActivationAppendsAMissingSummaryWithoutSortingOrWritingTheDocument) {
  ProjectDocument a = create("甲");
  // By its date this project would sort first, so finding it second below proves that the row was
  // appended.
  lib_.put_project(kB, "外来", "2099-01-01T00:00:00Z");  // not in the index, newest
  auto document = read_file(lib_.root() / kB / "project.json");
  Result<ProjectIndex> index = set_active_local_project(lib_.library(), kB);
  ASSERT_TRUE(index.ok()) << index.message();
  EXPECT_EQ(index->active_project_id, kB);
  ASSERT_EQ(index->projects.size(), 2u);
  EXPECT_EQ(index->projects[0].id, a.id);
  EXPECT_EQ(index->projects[1].id, kB);
  EXPECT_EQ(read_file(lib_.root() / kB / "project.json"), document);
  // This is kA in capitals, refused for its form and not as an unknown project.
  EXPECT_EQ(set_active_local_project(lib_.library(), "0A5E4C52-8D7E-4B8A-9D39-5D1C1A4B0F01").message(),
            "项目 ID 必须使用规范 UUID。");
}

TEST_F(Operations, TrashRefusesQueuedWorkAndRestoreBringsTheProjectBackUnchanged) {
  ProjectDocument busy = create("忙", R"({"nodes":[{"id":"n","data":{"status":"queued"}}]})");
  auto before = snapshot_dir(lib_.root());
  // The project is both queued and submitted with the wrong revision. The revision is checked
  // first, so a stale caller learns that before anything about the work.
  EXPECT_EQ(trash_local_project(lib_.library(), busy.id, 2).message(),
            "项目已在其他位置更新（当前版本 1，提交版本 2），已拒绝删除。");
  EXPECT_EQ(trash_local_project(lib_.library(), busy.id, 1).message(), "项目仍有未完成任务，已拒绝移到回收站。");
  EXPECT_EQ(snapshot_dir(lib_.root()), before);

  ProjectDocument doc = create("闲", R"({"nodes":[{"id":"n","data":{"status":"succeeded"}}]})");
  // Kept as bytes, because trash and restore must each bring the document through without
  // rewriting it or raising its revision.
  const std::string stored = *read_file(lib_.root() / doc.id / "project.json");
  Result<TrashedProjectSummary> trashed = trash_local_project(lib_.library(), doc.id, 1);
  ASSERT_TRUE(trashed.ok()) << trashed.message();
  EXPECT_EQ(trashed->revision, 1u);
  EXPECT_EQ(trashed->updated_at, doc.updated_at);
  EXPECT_FALSE(fs::exists(lib_.root() / doc.id));
  EXPECT_EQ(read_file(lib_.root() / ".trash" / doc.id / "project.json"), stored);
  Result<ProjectIndex> index = stored_index();
  EXPECT_FALSE(index->active_project_id);  // it was the active one
  EXPECT_EQ(index->projects.size(), 1u);
  EXPECT_EQ(load_project(lib_.root(), doc.id).message(), "项目不存在。");
  EXPECT_EQ(listed_ids(lib_), (std::vector<std::string>{busy.id}));
  Result<std::vector<TrashedProjectSummary>> rows = list_local_project_trash(lib_.root());
  ASSERT_TRUE(rows.ok()) << rows.message();
  ASSERT_EQ(rows->size(), 1u);
  // The listing must give the same deletion time as the call that trashed the project, not one
  // worked out afresh.
  EXPECT_EQ((*rows)[0].deleted_at, trashed->deleted_at);

  Result<ProjectDocument> restored = restore_local_project(lib_.library(), doc.id);
  ASSERT_TRUE(restored.ok()) << restored.message();
  EXPECT_EQ(write_project_document(*restored), stored);
  EXPECT_EQ(read_file(lib_.root() / doc.id / "project.json"), stored);
  // What the trash noted about the entry does not come back into the library with the project.
  EXPECT_FALSE(fs::exists(lib_.root() / doc.id / "trash.json"));
  EXPECT_EQ(listed_ids(lib_).size(), 2u);
  EXPECT_FALSE(stored_index()->active_project_id);  // restoring never activates
  // A restore moves the entry out of the trash, so a second one finds nothing.
  EXPECT_EQ(restore_local_project(lib_.library(), doc.id).message(), "回收站中没有这个项目。");
}

TEST_F(Operations, TrashAndRestoreRefuseToOverwrite) {
  ProjectDocument doc = create();
  ASSERT_TRUE(trash_local_project(lib_.library(), doc.id, 1).ok());
  // Even an empty folder blocks the restore, in line with a folder move that never replaces one;
  // the entry must stay in the trash.
  fs::create_directories(lib_.root() / doc.id);  // an empty folder of that id is back
  EXPECT_EQ(restore_local_project(lib_.library(), doc.id).message(), "项目库中已存在同 ID 项目，已拒绝覆盖恢复。");
  EXPECT_TRUE(fs::exists(lib_.root() / ".trash" / doc.id / "project.json"));
  fs::remove(lib_.root() / doc.id);
  // The planted project is at revision 1, so the revision check passes and the refusal can only
  // come from the entry already in the trash.
  lib_.put_project(doc.id);
  EXPECT_EQ(trash_local_project(lib_.library(), doc.id, 1).message(), "回收站中已存在同 ID 项目，已拒绝覆盖。");
}

TEST_F(Operations, ALinkedTrashFolderIsNeverUsed) {
  ProjectDocument doc = create();
  ASSERT_TRUE(trash_local_project(lib_.library(), doc.id, 1).ok());
  // ".trash" swapped for a link to a folder outside that holds the same entry.
  lumidra::test::TempDir outside;
  // The entry behind the link is whole and would be found by following it. The refusal therefore
  // has to come from looking at ".trash" itself, before anything inside it is read or removed.
  fs::rename(lib_.root() / ".trash", outside / "trash");
  fs::create_symlink(outside / "trash", lib_.root() / ".trash");
  auto outside_before = snapshot_dir(outside.path());
  EXPECT_EQ(delete_local_project_permanently(lib_.library(), doc.id).message(), "项目回收站目录无效。");
  EXPECT_EQ(restore_local_project(lib_.library(), doc.id).message(), "项目回收站目录无效。");
  EXPECT_EQ(list_local_project_trash(lib_.root()).message(), "项目回收站目录无效。");
  EXPECT_EQ(snapshot_dir(outside.path()), outside_before);
}

TEST_F(Operations, PermanentDeletionRemovesTheEntryAndLeavesNoRecord) {
  ProjectDocument doc = create();
  // The project is still in the library. This deletion takes entries from the trash only, so a
  // live project has to be trashed first.
  EXPECT_EQ(delete_local_project_permanently(lib_.library(), doc.id).message(), "回收站中没有这个项目。");
  ASSERT_TRUE(trash_local_project(lib_.library(), doc.id, 1).ok());
  // A link inside the entry is removed as a link; its target stays.
  lumidra::test::TempDir outside;
  ASSERT_TRUE(lumidra::test::write_file(outside / "keep.txt", "keep"));
  fs::create_symlink(outside.path(), lib_.root() / ".trash" / doc.id / "assets" / "elsewhere");
  ASSERT_TRUE(delete_local_project_permanently(lib_.library(), doc.id).ok());
  EXPECT_FALSE(fs::exists(lib_.root() / ".trash" / doc.id));
  EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
  // Unlike a forced deletion, this one leaves nothing behind that bars the id.
  EXPECT_FALSE(fs::exists(lib_.root() / ".deleted"));
  EXPECT_TRUE(read_deletion_records(lib_.root(), false)->empty());
}

TEST_F(Operations, PermanentDeletionRefusesRunningWork) {
  // Put straight into the trash, since trashing refuses unfinished work. The status stands on the
  // node itself here, while the queued case has it under "data"; both places count.
  lib_.put(std::string(".trash/") + kA + "/project.json",
           test::doc_json(kA, "忙", "2026-03-01T08:05:09Z", 1, R"({"nodes":[{"status":"running"}]})"));
  auto before = snapshot_dir(lib_.root());
  EXPECT_EQ(delete_local_project_permanently(lib_.library(), kA).message(), "项目仍有未完成任务，已拒绝永久删除。");
  EXPECT_EQ(snapshot_dir(lib_.root()), before);
}

TEST_F(Operations, ForcedDeletionBarsTheIdAndCleansWhereverItIs) {
  ProjectDocument doc = create();
  // No revision is asked for and the project need not be in the trash.
  Result<ForceDeleteOutcome> out = force_delete_local_project(lib_.library(), doc.id);
  ASSERT_TRUE(out.ok()) << out.message();
  EXPECT_EQ(json::write(*out), "{\"id\":\"" + doc.id + "\",\"deleted\":true,\"cleanupPending\":false}");
  EXPECT_FALSE(fs::exists(lib_.root() / doc.id));
  EXPECT_TRUE(stored_index()->projects.empty());
  EXPECT_FALSE(stored_index()->active_project_id);
  // With false the call returns every barred id, with true only those whose cleanup is unfinished.
  // A clean deletion therefore shows in the first list and not in the second.
  EXPECT_EQ(*read_deletion_records(lib_.root(), false), std::vector<std::string>{doc.id});
  EXPECT_TRUE(read_deletion_records(lib_.root(), true)->empty());
  EXPECT_EQ(load_project(lib_.root(), doc.id).message(), "项目已被强制永久删除，已拒绝恢复或写入。");
  // The folder is gone by now, so only the record can be what stops the id from being used again.
  EXPECT_EQ(create_project_in_place(lib_.library(), doc.id, "x", json::Value::object()).message(),
            "项目已被强制永久删除，已拒绝恢复或写入。");
}

TEST_F(Operations, ForcedDeletionOfAPlainFileStaysPending) {
  // Neither place holds a sound project: a plain file stands where the folder should be, and the
  // trash entry cannot be parsed. A forced deletion must cope with both.
  lib_.put(kA, "not a folder");
  lib_.put(std::string(".trash/") + kA + "/project.json", "{damaged");
  Result<ForceDeleteOutcome> out = force_delete_local_project(lib_.library(), kA);
  ASSERT_TRUE(out.ok()) << out.message();
  // The call itself succeeds, because the id is barred. What could not be removed is reported in
  // the outcome, and the obstacle in one place does not stop the cleanup of the other.
  EXPECT_TRUE(out->cleanup_pending);
  EXPECT_EQ(out->error, "待清理项目路径不是目录，已停止清理。");
  EXPECT_TRUE(fs::is_regular_file(lib_.root() / kA));               // left as it was
  EXPECT_FALSE(fs::exists(lib_.root() / ".trash" / kA));            // the trash entry went
  EXPECT_EQ(*read_deletion_records(lib_.root(), true), std::vector<std::string>{kA});
  // A retry still cannot remove it; once it is gone, the record finishes.
  EXPECT_TRUE(force_delete_local_project(lib_.library(), kA)->cleanup_pending);
  fs::remove(lib_.root() / kA);
  // Calling again for an id that is already barred is the way to finish: with the file gone, the
  // cleanup completes and the record leaves the pending list.
  EXPECT_FALSE(force_delete_local_project(lib_.library(), kA)->cleanup_pending);
  EXPECT_TRUE(read_deletion_records(lib_.root(), true)->empty());
}

TEST_F(Operations, ALinkNamedByTheIdIsRefusedAndItsTargetKept) {
  lumidra::test::TempDir outside;
  ASSERT_TRUE(lumidra::test::write_file(outside / "project.json", test::doc_json(kA)));
  // Following this link would reach a valid project outside the library, and deleting through it
  // would empty that folder.
  fs::create_symlink(outside.path(), lib_.root() / kA);
  Result<ForceDeleteOutcome> out = force_delete_local_project(lib_.library(), kA);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->error, "不支持符号链接或目录联接路径。");
  EXPECT_TRUE(fs::exists(outside / "project.json"));
}

TEST_F(Operations, ADamagedDeletionRecordStillBarsItsId) {
  lib_.put_project(kA);
  // Only the backup's name exists and its content is unreadable. The id is barred all the same,
  // since reading the damage as "no record" would bring a deleted project back.
  lib_.put(std::string(".deleted/") + kA + ".json.bak", "\x01 not a record");
  EXPECT_EQ(load_project(lib_.root(), kA).message(), "项目已被强制永久删除，已拒绝恢复或写入。");
  EXPECT_EQ(save_local_project(lib_.library(), kA, 1, "x", canvas("{}")).message(),
            "项目已被强制永久删除，已拒绝恢复或写入。");
  EXPECT_TRUE(listed_ids(lib_).empty());
  // The barred folder is left out silently and is not reported as a damaged project.
  EXPECT_TRUE(list(lib_)->problems.empty());
  // A record that cannot be read cannot show that its cleanup was finished, so it counts as
  // pending.
  EXPECT_EQ(*read_deletion_records(lib_.root(), true), std::vector<std::string>{kA});
}

TEST(ProjectWriteLock, AFaultWhileHoldingItBreaksItForTheRestOfTheProcess) {
  // The block runs in a child process, because the lock stays broken for as long as its process
  // lives and would fail later tests here. The child exits with 0 only if the creation was refused
  // with the lock's own message.
  EXPECT_EXIT(
      {
        LibraryDir lib;
        {
          auto guard = project_write_lock().lock();
          try {
            // Moved into a local of the try block, so that the lock is let go while the exception
            // unwinds the stack and not on a normal exit.
            auto held = std::move(guard).value();
            throw std::runtime_error("fault");
          } catch (const std::exception&) {
          }
        }
        Result<ProjectDocument> doc = create_project(lib.library(), "x", json::Value::object());
        std::_Exit(!doc.ok() && doc.message() == "项目写入锁不可用。" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lumidra::projects
