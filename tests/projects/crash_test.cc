// Every changing operation stopped at each of its steps in turn, once by a
// failure of that step and once by the end of the process just before it:
// afterwards the library lists and its trash reads without error, every
// project that existed is still found at its old or its new state, nothing
// outside the library has changed, and the library takes new work.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <regex>

#include "projects/debris.h"
#include "projects/deletion_records.h"
#include "projects/index.h"
#include "projects/library_fixture.h"
#include "projects/operations.h"
#include "projects/reconcile.h"
#include "projects/trash.h"

namespace lumidra::projects {
namespace {

namespace fs = std::filesystem;

using lumidra::test::DirSnapshot;
using lumidra::test::snapshot_dir;
using test::kA;
using test::kB;
using test::LibraryDir;
using test::StepFs;

// Where a project is after the stop, and at which revision.
struct Place {
  // Both flags are kept because one id could turn up in both listings, and places() reports that
  // as an error instead of letting one hide the other.
  bool listed = false;
  bool trashed = false;
  // Taken from the library listing, or from the trash listing when the project is found there,
  // since the trash is read second and overwrites it.
  std::uint64_t revision = 0;
};

// One changing operation with its starting library and its verdict. setup works on the plain
// library, so its own writes are not among the counted steps; run gets a library built on a
// StepFs, which counts, fails or ends the process at a chosen step. A new operation joins both
// CrashSafety loops by adding an entry to scenarios().
struct Scenario {
  const char* name;
  std::function<void(const LibraryDir&)> setup;
  std::function<void(const Library&)> run;
  // Checks the places of the projects (id -> place) after a stop.
  std::function<void(const std::map<std::string, Place>&, const std::string& at)> check;
  // Compared with the log of an undisturbed run, with every id written as {id}. A position in this
  // list, counted from 0, is the number given to StepFs::fail and StepFs::exit_at.
  std::vector<std::string> steps;  // the changes on disk, in order
};

// The parse result is dereferenced unchecked, so the text passed in must be valid JSON.
json::Value object(std::string_view text) { return *json::parse_text(text); }

// Lists two projects at revision 1: kA, which the operations act on, and kB, the bystander. The
// index is built by scanning the folders from an empty one and then saved with kA active, so a
// change to kA also meets the active project. A failing ASSERT leaves this helper but does not end
// the test that called it.
void put_listed_with(const LibraryDir& lib, std::string_view canvas) {
  lib.put_project(kA, "甲", "2026-03-01T08:05:09Z", 1, canvas);
  lib.put_project(kB, "乙", "2026-02-01T08:05:09Z", 1);
  Result<ProjectIndex> index = scan_project_library(lib.root(), ProjectIndex{});
  ASSERT_TRUE(index.ok());
  index->active_project_id = kA;
  ASSERT_TRUE(save_project_index(lib.library(), *index).ok());
}

void put_listed(const LibraryDir& lib) { put_listed_with(lib, "{}"); }

// Trashes kA through the plain library, so that a scenario starting here counts the steps of its
// own operation and not those of the trashing.
void put_trashed(const LibraryDir& lib) {
  put_listed(lib);
  ASSERT_TRUE(trash_local_project(lib.library(), kA, 1).ok());
}

// The library as the next listing and the trash listing see it.
std::map<std::string, Place> places(const LibraryDir& lib, const std::string& at) {
  std::map<std::string, Place> out;
  Result<ProjectIndex> index = list_local_projects(lib.root());
  EXPECT_TRUE(index.ok()) << at << ": " << index.message();
  // Without an index there is nothing to dereference; the empty map then makes the scenario's
  // check fail too, as the kept projects are missing from it.
  if (!index.ok()) return out;
  // The streamed message is evaluated when the expectation fails, so problems[0] is not touched
  // while the list is empty.
  EXPECT_TRUE(index->problems.empty()) << at << ": " << index->problems[0].error;
  for (const auto& p : index->projects) {
    out[p.id].listed = true;
    out[p.id].revision = p.revision;
  }
  Result<std::vector<TrashedProjectSummary>> trash = list_local_project_trash(lib.root());
  EXPECT_TRUE(trash.ok()) << at << ": " << trash.message();
  if (trash.ok()) {
    for (const auto& t : *trash) {
      // operator[] adds an entry for an id that the listing did not have, with listed false, so
      // this fails just for an id that both listings returned.
      EXPECT_FALSE(out[t.id].listed) << at << ": " << t.id << " is in two places";
      out[t.id].trashed = true;
      out[t.id].revision = t.revision;
    }
  }
  return out;
}

// Everything but the library: its parent folder, and a folder beside it.
DirSnapshot outside_of(const LibraryDir& lib) {
  // The snapshot is keyed by relative path, so dropping the keys under .lumidra/projects leaves
  // the rest of the temporary folder to be compared before and after an operation.
  DirSnapshot all = snapshot_dir(lib.dir().path());
  std::erase_if(all, [](const auto& e) { return e.first.starts_with(".lumidra/projects"); });
  return all;
}

// Accepts a project in either place, listed or trashed; what matters is that it is there at this
// revision. The ASSERT must come first, because p.at() throws for a missing id.
void expect_kept(const std::map<std::string, Place>& p, const char* id, std::uint64_t revision, const std::string& at) {
  ASSERT_TRUE(p.contains(id)) << at << ": " << id << " was lost";
  EXPECT_EQ(p.at(id).revision, revision) << at;
}

// The results of the operations are thrown away on purpose: with a step failing, an error is a
// legitimate outcome, and the checks judge by what the next listings find on disk.
std::vector<Scenario> scenarios() {
  return {
      {"create", put_listed,
       [](const Library& l) { (void)create_project(l, "新", object("{}")); },
       [](const std::map<std::string, Place>& p, const std::string& at) {
         expect_kept(p, kA, 1, at);
         expect_kept(p, kB, 1, at);
         // The two old projects plus at most one new one: the creation may or may not have taken
         // effect, but it must not leave two.
         EXPECT_LE(p.size(), 3u) << at;
       },
       {"make_dirs projects", "make_dir .creating-{id}", "make_dirs references", "make_dirs outputs", "make_dirs thumbnails", "make_dirs recovery", "write_record project.json", "write_record index.json", "move_dir {id}"}},
      {"save", put_listed,
       [](const Library& l) { (void)save_local_project(l, kA, 1, "新名", object(R"({"n":1})")); },
       [](const std::map<std::string, Place>& p, const std::string& at) {
         ASSERT_TRUE(p.contains(kA) && p.at(kA).listed) << at;
         // A save raises the revision from 1 to 2, and the stop may fall on either side of that.
         // Both records are prepared before either is committed, and the index is committed first,
         // so a stop between the commits leaves the two files at different revisions.
         EXPECT_TRUE(p.at(kA).revision == 1 || p.at(kA).revision == 2) << at;
         expect_kept(p, kB, 1, at);
       },
       {"prepare_record index.json", "prepare_record project.json", "commit_record index.json",
        "commit_record project.json"}},
      {"rename", put_listed,
       [](const Library& l) { (void)rename_local_project(l, kA, 1, "改名"); },
       [](const std::map<std::string, Place>& p, const std::string& at) {
         ASSERT_TRUE(p.contains(kA) && p.at(kA).listed) << at;
         EXPECT_TRUE(p.at(kA).revision == 1 || p.at(kA).revision == 2) << at;
       },
       {"prepare_record index.json", "prepare_record project.json", "commit_record index.json",
        "commit_record project.json"}},
      {"trash", put_listed,
       [](const Library& l) { (void)trash_local_project(l, kA, 1); },
       [](const std::map<std::string, Place>& p, const std::string& at) {
         // Either place will do, since the folder moves before trash.json is written: a stop
         // between the two leaves it in the trash without its record, and it must still be found.
         // Moving does not change the revision.
         expect_kept(p, kA, 1, at);
         expect_kept(p, kB, 1, at);
       },
       {"make_dirs .trash", "move_dir {id}", "write_record trash.json", "write_record index.json"}},
      {"restore", put_trashed,
       [](const Library& l) { (void)restore_local_project(l, kA); },
       [](const std::map<std::string, Place>& p, const std::string& at) {
         // The move back comes first and trash.json is removed last, so a stop in between must not
         // hide kA from both listings or show it in both.
         expect_kept(p, kA, 1, at);
         expect_kept(p, kB, 1, at);
       },
       {"move_dir {id}", "write_record index.json", "remove_file trash.json"}},
      {"permanent deletion", put_trashed,
       [](const Library& l) { (void)delete_local_project_permanently(l, kA); },
       [](const std::map<std::string, Place>& p, const std::string& at) {
         // kA is gone or still in the trash; a half-done deletion must not bring it back to the
         // library listing.
         if (p.contains(kA)) {
           EXPECT_TRUE(p.at(kA).trashed) << at;
         }
         expect_kept(p, kB, 1, at);
       },
       {"remove_tree {id}"}},
      {"forced deletion", put_listed,
       [](const Library& l) { (void)force_delete_local_project(l, kA); },
       [](const std::map<std::string, Place>& p, const std::string& at) {
         // The deletion record is written before the tree is removed and again at the end, so kA
         // may be missing after an early stop; if it is found, it must be unchanged.
         if (p.contains(kA)) {
           EXPECT_EQ(p.at(kA).revision, 1u) << at;
         }
         expect_kept(p, kB, 1, at);
       },
       {"write_record {id}.json", "remove_tree {id}", "write_record index.json", "write_record {id}.json"}},
      {"reconciliation",
       [](const LibraryDir& lib) {
         // Node n is running and linked to task t. The history entry in workspace.json names the
         // same task and project, and run() supplies evidence that t succeeded, so reconciling has
         // a change to write and kA may move to revision 2.
         put_listed_with(lib, R"({"nodes":[{"id":"n","data":{"status":"running"}}],"taskLinks":[{"taskId":"t","nodeId":"n"}]})");
         ASSERT_TRUE(lumidra::test::write_file(
             lib.data() / "workspace.json",
             "{\"history\":[{\"id\":\"h\",\"createdAt\":\"t\",\"prompt\":\"p\",\"aspect\":\"1:1\",\"standardName\":"
             "\"s\",\"standardVersion\":1,\"status\":\"done\",\"sourceTaskId\":\"t\",\"projectId\":\"" +
                 std::string(kA) + "\"}]}"));
       },
       [](const Library& l) {
         (void)reconcile_project_tasks(l, kA, 1, {LocalProjectTaskEvidence{"t", "succeeded", kA}}, false);
       },
       [](const std::map<std::string, Place>& p, const std::string& at) {
         ASSERT_TRUE(p.contains(kA) && p.at(kA).listed) << at;
         EXPECT_TRUE(p.at(kA).revision == 1 || p.at(kA).revision == 2) << at;
       },
       {"write_record index.json", "write_record project.json"}},
  };
}

// The state after a stop, then one more piece of work on the library.
void verify(const Scenario& s, const LibraryDir& lib, const DirSnapshot& outside_before, const std::string& at) {
  // The check and the comparison outside the library must precede the creation below, which adds a
  // project and would upset a count such as the limit of three.
  s.check(places(lib, at), at);
  EXPECT_EQ(outside_of(lib), outside_before) << at;
  Result<ProjectDocument> fresh = create_project(lib.library(), "之后", object("{}"));
  EXPECT_TRUE(fresh.ok()) << at << ": " << fresh.message();
  // After a failed creation an empty id is looked up, which adds a second failure instead of
  // reading a result that holds no document.
  EXPECT_TRUE(places(lib, at + ", then a creation").contains(fresh.ok() ? fresh->id : ""));
}

// Runs the operation once undisturbed and returns how many steps it took, which bounds the loops
// of both tests. Creation, for example, takes 9 steps, so it is failed at steps 0 to 8. An
// operation that gains, loses or reorders a step fails here until its list in scenarios() is
// brought in line.
int count_steps(const Scenario& s) {
  LibraryDir lib;
  s.setup(lib);
  StepFs counting;
  s.run(lib.library(&counting));
  std::vector<std::string> steps;
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  // New projects get a fresh id on each run, so ids are masked before comparing: "make_dir
  // .creating-" followed by an id becomes "make_dir .creating-{id}".
  for (const std::string& l : counting.log) steps.push_back(std::regex_replace(l, uuid, "{id}"));
  EXPECT_EQ(steps, s.steps) << s.name;
  return counting.calls;
}

TEST(CrashSafety, EveryStepFailedInTurnLeavesAHealthyLibrary) {
  for (const Scenario& s : scenarios()) {
    const int steps = count_steps(s);
    // With no steps the loop below would not run and the scenario would pass without testing
    // anything.
    ASSERT_GT(steps, 0) << s.name;
    for (int k = 0; k < steps; ++k) {
      LibraryDir lib;
      s.setup(lib);
      // Taken after setup, so that files which setup puts outside the library are part of the
      // expected state.
      DirSnapshot outside_before = outside_of(lib);
      StepFs faulty;
      faulty.fail = {k};
      s.run(lib.library(&faulty));
      // No sweep runs here: the process lives on, so the library must be sound as the failed
      // operation itself left it. Up to step k the run matches the counting run, so log[k] exists
      // and names the failed step.
      verify(s, lib, outside_before, std::string(s.name) + " failing " + faulty.log[k]);
    }
  }
}

TEST(CrashSafety, AProcessEndingBeforeEachStepLeavesAHealthyLibrary) {
  for (const Scenario& s : scenarios()) {
    const int steps = count_steps(s);
    // Goes one past the last step: with k equal to steps the operation runs to its end and the
    // process then exits, so the finished state is checked as well.
    for (int k = 0; k <= steps; ++k) {
      LibraryDir lib;
      s.setup(lib);
      DirSnapshot outside_before = outside_of(lib);
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      // The operation runs in a child so that its end leaves the files as they are at that moment,
      // with no error handling after it. Leaving by _exit skips destructors and exit handlers, so
      // the child does not tear down its copies of lib and of the test framework.
      if (child == 0) {
        StepFs stopping;
        stopping.exit_at = k;
        s.run(lib.library(&stopping));
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      // A child killed by a signal would be a crash of the operation itself and not the planned
      // stop.
      ASSERT_TRUE(WIFEXITED(status));
      const std::string at = std::string(s.name) + " stopped before step " + std::to_string(k);
      // The next start finds none of the stopped change's temporary files.
      sweep_library_debris(lib.library(), std::chrono::system_clock::now());
      // Names are relative to the library, so the prefix finds unfinished creations at its top
      // level, while the suffix finds temporary files at any depth.
      for (const auto& [name, bytes] : snapshot_dir(lib.root()))
        EXPECT_TRUE(!name.ends_with(".tmp") && !name.starts_with(".creating-")) << at << ": " << name;
      verify(s, lib, outside_before, at);
    }
  }
}

TEST(CrashSafety, DoubleFailuresOfTheMovesBackSayWhereTheProjectIs) {
  {
    LibraryDir lib;
    put_listed(lib);
    StepFs faulty;
    // Step 2 is writing trash.json. Its failure makes step 3 the move back, where an undisturbed
    // run would write the index; with that failing too, the folder stays in the trash.
    faulty.fail = {2, 3};  // trash: make_dirs, move, record, move back
    Result<TrashedProjectSummary> r = trash_local_project(lib.library(&faulty), kA, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(),
              "保存回收站记录失败且自动恢复失败；项目数据仍保留在回收站目录：写入本地数据失败：Injected failure (os error 5)");
    // Indexing the returned map yields an empty Place for a lost project, so the expectation fails
    // instead of throwing.
    EXPECT_TRUE(places(lib, "trash")[kA].trashed);
  }
  {
    LibraryDir lib;
    put_listed(lib);
    StepFs faulty;
    // The same failure with the move back allowed to succeed: the message and the listing must
    // both say that the project is in its old place.
    faulty.fail = {2};
    Result<TrashedProjectSummary> r = trash_local_project(lib.library(&faulty), kA, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "保存回收站记录失败，项目已恢复原位：写入本地数据失败：Injected failure (os error 5)");
    EXPECT_TRUE(places(lib, "trash")[kA].listed);
  }
  {
    LibraryDir lib;
    put_trashed(lib);
    StepFs faulty;
    // The folder is already back in the library when the index write and the move back fail, and
    // the next listing must find it there despite the index.
    faulty.fail = {1, 2};  // restore: move, index, move back
    Result<ProjectDocument> r = restore_local_project(lib.library(&faulty), kA);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(),
              "更新项目索引失败且自动回滚失败；项目数据仍保留在项目库目录：写入本地数据失败：Injected failure (os error 5)");
    EXPECT_TRUE(places(lib, "restore")[kA].listed);
  }
}

}  // namespace
}  // namespace lumidra::projects
