#include "projects/legacy.h"

#include <gtest/gtest.h>

#include "projects/index.h"
#include "projects/library_fixture.h"

namespace lumidra::projects {
namespace {

namespace fs = std::filesystem;

using lumidra::test::read_file;
using lumidra::test::snapshot_dir;
using test::kA;
using test::LibraryDir;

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

  auto before = snapshot_dir(lib.root());
  ASSERT_FALSE(init_project_library(lib.library(), canvas(R"({"other":1})"), true));
  EXPECT_EQ(snapshot_dir(lib.root()), before);
}

TEST(LegacyCanvas, AnExistingProjectIsLoadedNotMadeAgainAndTheActiveOneStays) {
  LibraryDir lib;
  lib.put_project(kA);
  lib.put("index.json", "{\"activeProjectId\":null}");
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
  EXPECT_EQ(init_project_library(lib.library(), canvas("[]"), true), "项目画布必须是 JSON 对象。");
  EXPECT_FALSE(fs::exists(lib.root() / "index.json"));
  EXPECT_FALSE(init_project_library(lib.library(), canvas("{}"), true));
  EXPECT_TRUE(fs::exists(lib.root() / kLegacyProjectId));
}

TEST(LegacyCanvas, AReadOnlyLoadWritesNothingSoTheRealCanvasMovesLater) {
  LibraryDir lib;
  ASSERT_FALSE(init_project_library(lib.library(), std::nullopt, false));
  EXPECT_TRUE(snapshot_dir(lib.root()).empty());
  ASSERT_FALSE(init_project_library(lib.library(), canvas("{}"), true));
  EXPECT_TRUE(fs::exists(lib.root() / kLegacyProjectId / "project.json"));
}

TEST(LegacyCanvas, ADamagedIndexIsTheCause) {
  LibraryDir lib;
  lib.put("index.json", "{");
  EXPECT_EQ(init_project_library(lib.library(), canvas("{}"), true),
            "项目索引损坏、过大或没有可用备份；已停止写入以保护现有数据。");
}

}  // namespace
}  // namespace lumidra::projects
