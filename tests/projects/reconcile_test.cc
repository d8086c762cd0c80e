/*
 * Checks that task outcomes handed in as evidence reach a project's canvas only when the workspace
 * history confirms them. Tests build a small library on disk through the fixture, call
 * reconcile_project_tasks, and compare the returned document, the files and the exact refusal
 * text. The revision links one call to the next: a call that changes a node moves 4 to 5, so the
 * following call must pass 5. Directory snapshots show that refused and idle calls write nothing.
 * The last test calls apply_task_evidence on a document in memory.
 */
#include "projects/reconcile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "projects/index.h"
#include "projects/library_fixture.h"
#include "projects/trash.h"

namespace lumidra::projects {
namespace {

namespace fs = std::filesystem;

using lumidra::test::read_file;
using lumidra::test::snapshot_dir;
using lumidra::test::write_file;
using test::kA;
using test::kB;
using test::LibraryDir;

// Values go in without JSON escaping, so pass plain text. Evidence is matched against
// sourceTaskId, which holds the bare task id, and not against id with its h- prefix.
std::string record(std::string_view project, std::string_view task, std::string_view status) {
  return "{\"id\":\"h-" + std::string(task) +
         "\",\"createdAt\":\"t\",\"prompt\":\"p\",\"aspect\":\"1:1\",\"standardName\":\"s\",\"standardVersion\":1,"
         "\"status\":\"" + std::string(status) + "\",\"sourceTaskId\":\"" + std::string(task) +
         "\",\"projectId\":\"" + std::string(project) + "\"}";
}

// Four nodes: n1 and n2 linked to t1 and t2, n3 linked to t3 but carrying
// another task, n4 not linked at all.
constexpr const char* kCanvas =
    R"({"nodes":[{"id":"n1","data":{"taskId":"t1","status":"running","x":1}},)"
    R"({"id":"n2","data":{"status":null}},)"
    R"({"id":"n3","data":{"taskId":"other","status":"running"}},)"
    R"({"id":"n4","data":{"taskId":"t1","status":"running"}}],)"
    R"("taskLinks":[{"taskId":"t1","nodeId":"n1"},{"taskId":"t2","nodeId":"n2"},{"taskId":"t3","nodeId":"n3"}],)"
    R"("viewport":{"zoom":1}})";

// Tests start with kA at revision 4, kB, an empty index and one history. The history stores t1 as
// done while tests submit it as succeeded, so a stored done has to count as success.
class Reconcile : public ::testing::Test {
 protected:
  Reconcile() {
    lib_.put_project(kA, "项目", "2026-03-01T08:05:09Z", 4, kCanvas);
    lib_.put_project(kB, "另一个", "2026-01-01T00:00:00Z");
    lib_.put("index.json", R"({"projects":[]})");
    write_history({record(kA, "t1", "done"), record(kA, "t2", "failed"), record(kA, "t3", "succeeded"),
                   record(kB, "t4", "succeeded")});
  }
  // Replaces the whole workspace file, so a test can call it again to change recorded outcomes.
  // Record t9 sits in historyCleanupBackup alone, to prove that the backup does not confirm
  // evidence.
  void write_history(const std::vector<std::string>& records) {
    std::string list;
    for (const auto& r : records) list += (list.empty() ? "" : ",") + r;
    ASSERT_TRUE(write_file(lib_.data() / "workspace.json",
                           "{\"history\":[" + list + "],\"historyCleanupBackup\":[" + record(kA, "t9", "failed") + "]}"));
  }
  Result<ProjectDocument> run(std::uint64_t expected, std::vector<LocalProjectTaskEvidence> evidence,
                              bool trashed = false) {
    return reconcile_project_tasks(lib_.library(), kA, expected, evidence, trashed);
  }
  LibraryDir lib_;
};

using E = LocalProjectTaskEvidence;

TEST_F(Reconcile, ChangesOnlyTheLinkedNodesStatusesOnceAndAppendsTheSummary) {
  // The t3 evidence is valid, but n3 carries another task id and keeps its status. n4 names t1 yet
  // has no link, so it stays running. n2 has no taskId in its data and is still updated through
  // its link.
  Result<ProjectDocument> doc = run(4, {E{"t1", "succeeded", kA}, E{"t2", "failed", kA}, E{"t3", "succeeded", kA}});
  ASSERT_TRUE(doc.ok()) << doc.message();
  EXPECT_EQ(doc->revision, 5u);  // one step for two changed nodes
  EXPECT_NE(doc->updated_at, "2026-03-01T08:05:09Z");
  std::string expected = kCanvas;
  // Replaces the first match only. n1 and n4 contain the same t1 text, and n1 comes first in the
  // canvas, so the expected value changes the linked node and not n4.
  auto swap = [&](std::string_view from, std::string_view to) { expected.replace(expected.find(from), from.size(), to); };
  swap(R"({"taskId":"t1","status":"running")", R"({"taskId":"t1","status":"succeeded")");
  swap(R"("status":null)", R"("status":"failed")");
  Result<json::Value> want = json::parse_text(expected);
  ASSERT_TRUE(want.ok()) << want.message();
  EXPECT_EQ(doc->canvas, *want);
  EXPECT_EQ(read_file(lib_.root() / kA / "project.json"), write_project_document(*doc));
  Result<ProjectIndex> index = load_project_index(lib_.root());
  ASSERT_TRUE(index.ok());
  // kB is on disk too, so a size of one shows that the summary of the reconciled project is added
  // without filling the index from the folders.
  ASSERT_EQ(index->projects.size(), 1u);
  EXPECT_EQ(index->projects.back().revision, 5u);

  // The same call again changes nothing and writes nothing.
  auto before = snapshot_dir(lib_.root());
  Result<ProjectDocument> again = run(5, {E{"t1", "succeeded", kA}, E{"t2", "failed", kA}});
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(again->revision, 5u);
  EXPECT_EQ(snapshot_dir(lib_.root()), before);
}

TEST_F(Reconcile, EvidenceMustBeWellFormedAndDurablyRecorded) {
  auto before = snapshot_dir(lib_.dir().path());
  // The rows also pin down the order of checks: the first has both revision 0 and evidence for the
  // wrong project, and the revision is reported. An id of only blanks, including U+3000, counts as
  // missing, but " t1" is looked up untrimmed. The last row has good evidence and fails because
  // revision 3 is not the stored 4.
  struct Case {
    std::uint64_t expected;
    std::vector<E> evidence;
    const char* message;
  } cases[] = {
      {0, {E{"t1", "succeeded", kB}}, "项目版本号无效。"},
      {4, {E{"t1", "succeeded", kB}}, "任务终态证据项目归属不一致。"},
      {4, {E{" \u3000", "succeeded", kA}}, "任务终态证据缺少 taskId。"},
      {4, {E{"t1", "done", kA}}, "任务终态证据只允许 succeeded 或 failed。"},
      {4, {E{"t1", "Succeeded", kA}}, "任务终态证据只允许 succeeded 或 failed。"},
      {4, {E{"t3", "failed", kA}}, "任务终态证据未在受管持久化历史中找到匹配记录。"},
      {4, {E{" t1", "succeeded", kA}}, "任务终态证据未在受管持久化历史中找到匹配记录。"},
      {4, {E{"t9", "failed", kA}}, "任务终态证据未在受管持久化历史中找到匹配记录。"},  // cleanup backup only
      {4, {E{"t4", "succeeded", kA}}, "任务终态证据未在受管持久化历史中找到匹配记录。"},  // another project
      {3, {E{"t1", "succeeded", kA}}, "项目已在其他位置更新（当前版本 4，提交版本 3），已拒绝协调。"},
  };
  for (const Case& c : cases) {
    Result<ProjectDocument> r = run(c.expected, c.evidence);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.message(), c.message);
  }
  EXPECT_EQ(snapshot_dir(lib_.dir().path()), before);
}

TEST_F(Reconcile, TheWorkspaceIsReadStrictlyOnlyWhenThereIsEvidence) {
  // A directory in place of the file makes reading it fail, so the success of the call without
  // evidence shows that it does not depend on the workspace.
  fs::remove(lib_.data() / "workspace.json");
  fs::create_directories(lib_.data() / "workspace.json");
  Result<ProjectDocument> none = run(4, {});
  ASSERT_TRUE(none.ok()) << none.message();
  EXPECT_EQ(none->revision, 4u);
  EXPECT_EQ(run(4, {E{"t1", "succeeded", kA}}).message(), "严格读取工作区失败：工作区文件无效。");

  // A FIFO in its place is refused at once, not waited on.
  fs::remove(lib_.data() / "workspace.json");
  ASSERT_EQ(::mkfifo((lib_.data() / "workspace.json").c_str(), 0600), 0);
  EXPECT_EQ(run(4, {E{"t1", "succeeded", kA}}).message(), "严格读取工作区失败：工作区文件无效。");

  fs::remove(lib_.data() / "workspace.json");
  ASSERT_TRUE(write_file(lib_.data() / "workspace.json", "{} x"));
  EXPECT_TRUE(run(4, {E{"t1", "succeeded", kA}}).message().starts_with("严格读取工作区失败：trailing characters"));

  // An empty object padded to one byte over the cap is refused for its size. After pop_back it is
  // exactly at the cap, is parsed, and fails only because it holds no matching record.
  std::string big(kWorkspaceStrictCap + 1, ' ');
  big[0] = '{';
  big[1] = '}';
  ASSERT_TRUE(write_file(lib_.data() / "workspace.json", big));
  EXPECT_EQ(run(4, {E{"t1", "succeeded", kA}}).message(), "严格读取工作区失败：工作区文件过大。");
  big.pop_back();
  ASSERT_TRUE(write_file(lib_.data() / "workspace.json", big));
  EXPECT_EQ(run(4, {E{"t1", "succeeded", kA}}).message(), "任务终态证据未在受管持久化历史中找到匹配记录。");
}

// The outcomes of an unchanged workspace are kept between calls; a history
// rewritten at once after a call is the one the next call checks.
TEST_F(Reconcile, AHistoryChangedRightAfterACallIsReadAgain) {
  ASSERT_TRUE(run(4, {E{"t1", "succeeded", kA}}).ok());
  write_history({record(kA, "t1", "failed"), record(kA, "t2", "failed"), record(kA, "t3", "succeeded"),
                 record(kB, "t4", "succeeded")});  // the same size, in place
  auto before = snapshot_dir(lib_.root());
  // Revision 5 is current after the first call, so this refusal comes from the history, where t1
  // is now failed. The matching evidence below then moves the node from succeeded to failed.
  EXPECT_EQ(run(5, {E{"t1", "succeeded", kA}}).message(), "任务终态证据未在受管持久化历史中找到匹配记录。");
  EXPECT_EQ(snapshot_dir(lib_.root()), before);
  Result<ProjectDocument> failed = run(5, {E{"t1", "failed", kA}});
  ASSERT_TRUE(failed.ok()) << failed.message();
  EXPECT_EQ(failed->revision, 6u);
  fs::remove(lib_.data() / "workspace.json");
  EXPECT_TRUE(run(6, {E{"t1", "failed", kA}}).message().starts_with("严格读取工作区失败：No such file"));
}

TEST_F(Reconcile, ATrashedProjectKeepsItsRecordInStepAndLeavesTheIndexAlone) {
  // Trashing kB first provides the .trash folder, which the rename needs because it does not
  // create parent directories. The index is read afterwards, so this step does not disturb the
  // later comparison.
  ASSERT_TRUE(trash_local_project(lib_.library(), kB, 1).ok());
  fs::rename(lib_.root() / kA, lib_.root() / ".trash" / kA);  // a trash entry without a record
  auto index_before = read_file(lib_.root() / "index.json");
  Result<ProjectDocument> unchanged = run(4, {}, true);
  ASSERT_TRUE(unchanged.ok()) << unchanged.message();
  auto before = snapshot_dir(lib_.root());
  // An idle call passes without trash.json, but a change needs it to store the new revision. The
  // snapshot shows that the missing record is noticed before the project file is written.
  EXPECT_EQ(run(4, {E{"t1", "succeeded", kA}}, true).message(), "回收站记录不存在。");
  EXPECT_EQ(snapshot_dir(lib_.root()), before);

  ASSERT_TRUE(write_file(lib_.root() / ".trash" / kA / "trash.json",
                         "{\"schemaVersion\":1,\"id\":\"" + std::string(kA) + "\",\"deletedAt\":\"2026-03-02T00:00:00Z\"}"));
  Result<ProjectDocument> doc = run(4, {E{"t1", "succeeded", kA}}, true);
  ASSERT_TRUE(doc.ok()) << doc.message();
  EXPECT_EQ(doc->revision, 5u);
  EXPECT_EQ(read_file(lib_.root() / ".trash" / kA / "trash.json"),
            "{\"schemaVersion\":1,\"id\":\"" + std::string(kA) + "\",\"deletedAt\":\"2026-03-02T00:00:00Z\",\"revision\":5}");
  EXPECT_EQ(read_file(lib_.root() / "index.json"), index_before);
  EXPECT_EQ(run(5, {}, false).message(), "项目不存在。");
}

// The limit matters only if a node would change, since that needs a revision above kRevisionMax.
// Without evidence the result is false, meaning no change; with it, n would gain a status and the
// call fails.
TEST(ApplyTaskEvidence, TheLargestRevisionRefusesAChangeButNotAnIdleCall) {
  ProjectDocument doc;
  doc.revision = kRevisionMax;
  doc.canvas = *json::parse_text(R"({"nodes":[{"id":"n","data":{}}],"taskLinks":[{"taskId":"t","nodeId":"n"}]})");
  EXPECT_FALSE(*apply_task_evidence(doc, {}));
  Result<bool> changed = apply_task_evidence(doc, {E{"t", "failed", kA}});
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.message(), "项目版本号已达上限。");
}

}  // namespace
}  // namespace lumidra::projects
