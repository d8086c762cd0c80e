/*
 * Runs init_project_library against real folders on disk and checks both what it reports and what
 * it leaves there. The call moves at most one canvas into a project under the fixed id
 * kLegacyProjectId, records in the index that the move is settled, and clears old temporary files.
 * Its result is empty on success and holds the message on failure, so ASSERT_FALSE means that the
 * call worked. The last argument says whether it may write. State passes between calls only
 * through the LibraryDir, so a second call on the same one stands for the next start of the
 * program.
 */
#include "projects/legacy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "projects/index.h"
#include "projects/library_fixture.h"

namespace lumidra::projects {
namespace {

namespace fs = std::filesystem;

using lumidra::test::read_file;
using lumidra::test::snapshot_dir;
using test::kA;
using test::LibraryDir;

// The text must be valid JSON, since the parse result is used unchecked. It need not be an object:
// "[]" gets through here, and the library itself has to refuse it.
std::optional<json::Value> canvas(std::string_view text) { return *json::parse_text(text); }

TEST(LegacyCanvas, MovesIntoItsProjectOnceAndBecomesActive) {
  LibraryDir lib;
  ASSERT_FALSE(init_project_library(lib.library(), canvas(R"({"nodes":[]})"), true));
  Result<ProjectIndex> index = load_project_index(lib.root());
  ASSERT_TRUE(index.ok());
  EXPECT_TRUE(index->legacy_workspace_migrated);
  EXPECT_EQ(index->active_project_id, kLegacyProjectId);
  Result<ProjectDocument> doc = load_project(lib.root(), kLegacyProjectId);
  ASSERT_TRUE(doc.ok()) << doc.message();
  EXPECT_EQ(doc->name, "恢复的项目");

  // The second canvas differs from the first, so a repeated move would change the stored bytes and
  // show in the snapshot.
  auto before = snapshot_dir(lib.root());
  ASSERT_FALSE(init_project_library(lib.library(), canvas(R"({"other":1})"), true));
  EXPECT_EQ(snapshot_dir(lib.root()), before);
}

TEST(LegacyCanvas, AnExistingProjectIsLoadedNotMadeAgainAndTheActiveOneStays) {
  LibraryDir lib;
  lib.put_project(kA);
  // This index neither carries the migrated flag nor lists the two projects, so the move is still
  // due and the rows must come from the folders.
  lib.put("index.json", "{\"activeProjectId\":null}");
  // Revision 3 and the older date mark this document: a newly made one would have other values,
  // and the date puts it behind kA in the index.
  lib.put_project(kLegacyProjectId, "早先的", "2026-01-01T00:00:00Z", 3);
  const auto stored = read_file(lib.root() / kLegacyProjectId / "project.json");
  ASSERT_FALSE(init_project_library(lib.library(), canvas("{}"), true));
  EXPECT_EQ(read_file(lib.root() / kLegacyProjectId / "project.json"), stored);
  Result<ProjectIndex> index = load_project_index(lib.root());
  ASSERT_EQ(index->projects.size(), 2u);
  EXPECT_EQ(index->projects[0].id, kA);  // newest first
  EXPECT_EQ(index->projects[1].revision, 3u);
}

TEST(LegacyCanvas, ABarredIdOrNoCanvasOnlySetsTheFlag) {
  LibraryDir lib;
  // The record's content is only "{}", yet the file's name is enough to bar the id. The move is
  // then settled without a project, so later loads don't try it again.
  lib.put(".deleted/" + std::string(kLegacyProjectId) + ".json", "{}");
  ASSERT_FALSE(init_project_library(lib.library(), canvas("{}"), true));
  EXPECT_FALSE(fs::exists(lib.root() / kLegacyProjectId));
  EXPECT_TRUE(load_project_index(lib.root())->legacy_workspace_migrated);

  LibraryDir none;
  ASSERT_FALSE(init_project_library(none.library(), std::nullopt, true));
  EXPECT_TRUE(load_project_index(none.root())->legacy_workspace_migrated);
}

TEST(LegacyCanvas, ABadCanvasIsTheCauseAndTheMoveIsTriedAgain) {
  LibraryDir lib;
  // An array parses but is no canvas. The refusal comes before index.json exists, so no flag is
  // set and the next call, given an object, still makes the move.
  EXPECT_EQ(init_project_library(lib.library(), canvas("[]"), true), "项目画布必须是 JSON 对象。");
  EXPECT_FALSE(fs::exists(lib.root() / "index.json"));
  EXPECT_FALSE(init_project_library(lib.library(), canvas("{}"), true));
  EXPECT_TRUE(fs::exists(lib.root() / kLegacyProjectId));
}

TEST(LegacyCanvas, AReadOnlyLoadWritesNothingSoTheRealCanvasMovesLater) {
  LibraryDir lib;
  // With writing allowed, a missing canvas would set the flag and settle the move for good. The
  // read-only call must therefore leave even the index unwritten.
  ASSERT_FALSE(init_project_library(lib.library(), std::nullopt, false));
  EXPECT_TRUE(snapshot_dir(lib.root()).empty());
  ASSERT_FALSE(init_project_library(lib.library(), canvas("{}"), true));
  EXPECT_TRUE(fs::exists(lib.root() / kLegacyProjectId / "project.json"));
}

TEST(LegacyCanvas, ADamagedIndexIsTheCause) {
  LibraryDir lib;
  // Cut-off JSON with no backup beside it, so there is nothing to fall back on and the load stops
  // with the index's own message.
  lib.put("index.json", "{");
  EXPECT_EQ(init_project_library(lib.library(), canvas("{}"), true),
            "项目索引损坏、过大或没有可用备份；已停止写入以保护现有数据。");
}

// A migration killed before each of its steps on disk, or left as earlier
// versions left it (the folders without the file): the next load moves the
// canvas in and leaves no staging folder.
TEST(LegacyCanvas, AMigrationKilledAtAnyStepIsDoneByTheNextLoad) {
  // An undisturbed move is run first to learn how many changes it makes, so the loop below follows
  // the code when steps are added or removed.
  test::StepFs counting;
  {
    LibraryDir lib;
    ASSERT_FALSE(init_project_library(lib.library(&counting), canvas(R"({"n":1})"), true));
  }
  // The bound is inclusive on purpose. With 4 changes, k = 0 to 3 kill the child before each one,
  // and k = 4 lets it finish, so the next load also meets a completed move.
  for (int k = 0; k <= counting.calls; ++k) {
    LibraryDir lib;
    const std::string at = "killed before step " + std::to_string(k);
    // The child works in the same folder as this process, so what it wrote before dying is what
    // the next load finds. Only a failed fork or wait gives -1.
    ASSERT_NE(test::run_killed_before(
                  k, [&](const FileSystem& fs) { (void)init_project_library(lib.library(&fs), canvas(R"({"n":1})"), true); }),
              -1)
        << at;
    EXPECT_FALSE(init_project_library(lib.library(), canvas(R"({"n":1})"), true)) << at;
    Result<ProjectDocument> doc = load_project(lib.root(), kLegacyProjectId);
    ASSERT_TRUE(doc.ok()) << at << ": " << doc.message();
    EXPECT_EQ(json::write(doc->canvas), R"({"n":1})") << at;
    for (const auto& [name, bytes] : snapshot_dir(lib.root())) EXPECT_FALSE(name.starts_with(".creating-")) << at;
  }
  // The project's folder exists but holds no project.json, so the folder alone must not count as a
  // finished move.
  LibraryDir wedged;
  fs::create_directories(wedged.root() / kLegacyProjectId / "assets" / "references");
  fs::create_directories(wedged.root() / kLegacyProjectId / "thumbnails");
  EXPECT_FALSE(init_project_library(wedged.library(), canvas("{}"), true));
  EXPECT_TRUE(load_project(wedged.root(), kLegacyProjectId).ok());
}

// What a write killed mid-way left (older than this process) goes when the
// library opens; a temporary file of this process, and names that are no
// temporary of the library's, stay.
TEST(LibraryDebris, StaleTemporariesGoWhenTheLibraryOpens) {
  LibraryDir lib;
  lib.put_project(kA);
  const std::string u = "5b1f0c6e-1d2a-4b3c-8d4e-9f0a1b2c3d4e";
  // A record's name, a full UUID and ".tmp", in each of the places where records lie: the root, a
  // project folder and the deletion records.
  const std::vector<std::string> stale = {"index.json." + u + ".tmp", std::string(kA) + "/project.json." + u + ".tmp",
                                          std::string(kA) + "/project.json.bak." + u + ".tmp",
                                          ".deleted/" + std::string(kA) + ".json." + u + ".tmp"};
  // The first has a short id instead of a full UUID, the second is no record's name, and the third
  // lies in a folder that is not named by a project id.
  const std::vector<std::string> kept = {"index.json.5b1f0c6e.tmp", std::string(kA) + "/photo." + u + ".tmp",
                                         "fresh/index.json." + u + ".tmp"};
  const auto hour_ago = std::chrono::system_clock::now() - std::chrono::hours(1);
  const timespec when{std::chrono::system_clock::to_time_t(hour_ago), 0};
  const timespec times[2] = {when, when};
  for (const std::string& name : stale) lib.put(name, "x");
  for (const std::string& name : kept) lib.put(name, "x");
  // Times are set after the writes, because writing would make the files new again.
  for (const std::string& name : stale) ASSERT_EQ(::utimensat(AT_FDCWD, (lib.root() / name).c_str(), times, 0), 0);
  // These two are made just as old as the stale ones, so only their names can save them.
  ASSERT_EQ(::utimensat(AT_FDCWD, (lib.root() / kept[0]).c_str(), times, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (lib.root() / kept[1]).c_str(), times, 0), 0);
  // The name fits the stale pattern exactly, so only its fresh modification time can save it.
  lib.put("index.json." + std::string("6b1f0c6e-1d2a-4b3c-8d4e-9f0a1b2c3d4e") + ".tmp", "mine");  // this process's
  ASSERT_FALSE(init_project_library(lib.library(), std::nullopt, true));
  for (const std::string& name : stale) EXPECT_FALSE(fs::exists(lib.root() / name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(lib.root() / name)) << name;
  EXPECT_TRUE(fs::exists(lib.root() / "index.json.6b1f0c6e-1d2a-4b3c-8d4e-9f0a1b2c3d4e.tmp"));
}

}  // namespace
}  // namespace lumidra::projects
