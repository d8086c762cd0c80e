/*
 * Drives the repairs applied to a document after it is loaded, using stub services that record or
 * compute what the repairs ask for. Each test sets the services it needs, leaves the others at
 * their defaults, and inspects the document that `apply_load_repairs` changed in place. The last
 * test passes the same repairs as the hook of the real load, to show that they run for a first
 * start and for a damaged file alike.
 */
#include "workspace_store/load_repairs.h"

#include <gtest/gtest.h>

#include "config/scoped_env.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace_store/workspace_store.h"

namespace lumidra::workspace_store {
namespace {

namespace fs = std::filesystem;
using workspace::DeliveryStatus;

// Builds a record whose folder delivery succeeded. Results and copies are matched by position, so
// `copies[0]` is the delivered copy of `results[0]`. Passing no results gives a record that has
// copies alone, as the video case needs.
workspace::HistoryRecord delivered(std::vector<std::string> results, std::vector<std::string> copies) {
  workspace::HistoryRecord r;
  for (std::size_t i = 0; i < results.size(); ++i) r.results.push_back({i, "u", results[i]});
  r.delivery.emplace();
  r.delivery->folder.status = DeliveryStatus::kSucceeded;
  r.delivery->folder.paths = std::move(copies);
  return r;
}

TEST(LoadRepairs, TheLibraryStepSeesTheCanvasAndItsFailureJoinsTheWarning) {
  LoadRepairServices s;
  std::vector<std::pair<bool, bool>> calls;  // (canvas given, migrate)
  // A returned text is a failure cause and nullopt means success. This stub fails on each call so
  // that the warning text can be checked.
  s.init_project_library = [&](const std::optional<json::Value>& canvas, bool migrate) -> std::optional<std::string> {
    calls.emplace_back(canvas.has_value(), migrate);
    return std::string("项目画布必须是 JSON 对象。");
  };
  WorkspaceData restored;
  restored.canvas = json::Value::array();
  restored.workspace_warning = std::string(kRestoredWarning);
  apply_load_repairs(restored, s);
  // The new warning is appended after a space, so the notice about the restored backup is kept. A
  // library failure alone does not make the document read-only.
  EXPECT_EQ(restored.workspace_warning,
            std::string(kRestoredWarning) + " 项目库初始化失败：项目画布必须是 JSON 对象。");
  EXPECT_FALSE(restored.workspace_read_only);

  WorkspaceData read_only;
  read_only.workspace_read_only = true;
  apply_load_repairs(read_only, s);
  EXPECT_EQ(calls, (std::vector<std::pair<bool, bool>>{{true, true}, {false, false}}));
  EXPECT_TRUE(read_only.canvas == std::nullopt);
}

// The four references differ in one condition each: r1 qualifies, r2 lies outside the media root,
// r3 is inside it but has no file, and r4 already has a thumbnail.
TEST(LoadRepairs, ThumbnailsAreMadeOnlyFromManagedMediaAndOnlyWhereMissing) {
  test::TempDir dir;
  const fs::path assets = dir / "assets";
  ASSERT_TRUE(test::write_file(assets / "ref.png", "png"));
  ASSERT_TRUE(test::write_file(dir / "elsewhere.png", "png"));
  LoadRepairServices s;
  std::vector<fs::path> asked;
  s.media_roots = [&] { return std::vector<fs::path>{assets}; };
  s.thumbnail_data_url = [&](const fs::path& p) {
    asked.push_back(p);
    return std::string("data:image/jpeg;base64,AA==");
  };
  WorkspaceData doc;
  doc.references.push_back({"r1", "n", (assets / "ref.png").string(), "", "s", "t", "a", ""});
  doc.references.push_back({"r2", "n", (dir / "elsewhere.png").string(), "", "s", "t", "a", ""});
  doc.references.push_back({"r3", "n", (assets / "gone.png").string(), "", "s", "t", "a", ""});
  doc.references.push_back({"r4", "n", (assets / "ref.png").string(), "kept", "s", "t", "a", ""});
  workspace::StandardRecord standard;
  standard.images.push_back({});
  standard.images.back().local_path = (assets / "ref.png").string();
  standard.images.push_back({});  // no path: left alone
  doc.standards.push_back(standard);
  apply_load_repairs(doc, s);
  EXPECT_EQ(doc.references[0].thumbnail, "data:image/jpeg;base64,AA==");
  EXPECT_EQ(doc.references[1].thumbnail, "");
  EXPECT_EQ(doc.references[2].thumbnail, "");
  EXPECT_EQ(doc.references[3].thumbnail, "kept");
  EXPECT_EQ(doc.standards[0].images[0].thumbnail, "data:image/jpeg;base64,AA==");
  EXPECT_EQ(doc.standards[0].images[1].thumbnail, "");
  // The two requests come from r1 and the first standard image. Both name the same file, so
  // results are not shared between records, and the missing file of r3 was filtered out before the
  // service was asked.
  EXPECT_EQ(asked.size(), 2u);
}

TEST(LoadRepairs, DeliveredResultsFollowTheirCopiesAndTheHistoryIsAdmitted) {
  LoadRepairServices s;
  // Takes the copy at the same index for sources under "/moved/" and keeps other sources. For the
  // first record, {/moved/a.png, /here/b.png} with its two copies becomes {/copy/a.png,
  // /here/b.png}.
  s.pick_result_paths = [](const std::vector<std::string>& sources, const std::vector<std::string>& copies) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < sources.size(); ++i)
      out.push_back(sources[i].starts_with("/moved/") && i < copies.size() ? copies[i] : sources[i]);
    return out;
  };
  std::vector<std::string> admitted;
  s.authorize_result_preview = [&](const fs::path& p) {
    admitted.push_back(p.string());
    return true;
  };
  WorkspaceData doc;
  doc.history.push_back(delivered({"/moved/a.png", "/here/b.png"}, {"/copy/a.png", "/copy/b.png"}));
  // This entry names the same path as a moved result and has to follow it to the copy. The next
  // one matches no result and keeps its path.
  doc.history[0].delivery->eagle_files.push_back({"/moved/a.png", DeliveryStatus::kSucceeded, std::nullopt});
  doc.history[0].delivery->eagle_files.push_back({"/other.png", DeliveryStatus::kSucceeded, std::nullopt});
  // With no image results, the video path is the source that is paired with the first copy.
  doc.history.push_back(delivered({}, {"/copy/v.mp4"}));
  doc.history[1].video = workspace::StoredVideoResult{"u", "/moved/v.mp4"};
  doc.history.push_back(delivered({"/moved/c.png"}, {"/copy/c.png"}));
  doc.history[2].delivery->folder.status = DeliveryStatus::kFailed;  // not delivered: left alone
  // Records in the cleanup backup are neither redirected nor admitted for preview, even though
  // this one is marked as delivered.
  doc.history_cleanup_backup.push_back(delivered({"/moved/d.png"}, {"/copy/d.png"}));
  apply_load_repairs(doc, s);

  EXPECT_EQ(doc.history[0].results[0].local_path, "/copy/a.png");
  EXPECT_EQ(doc.history[0].results[1].local_path, "/here/b.png");
  EXPECT_EQ(doc.history[0].delivery->eagle_files[0].local_path, "/copy/a.png");
  EXPECT_EQ(doc.history[0].delivery->eagle_files[1].local_path, "/other.png");
  EXPECT_EQ(doc.history[1].video->local_path, "/copy/v.mp4");
  EXPECT_EQ(doc.history[2].results[0].local_path, "/moved/c.png");
  EXPECT_EQ(doc.history_cleanup_backup[0].results[0].local_path, "/moved/d.png");
  // Admission comes after the redirection, so the list holds the new paths in history order. The
  // undelivered record is admitted too, under its unchanged path.
  EXPECT_EQ(admitted, (std::vector<std::string>{"/copy/a.png", "/here/b.png", "/copy/v.mp4", "/moved/c.png"}));
}

TEST(LoadRepairs, RunOnEveryLoadOutcome) {
  test::TempDir home;
  test::ScopedEnv env("HOME", home.path().string());
  const fs::path file = home / ".lumidra" / "workspace.json";
  // Counts one run for the first start and one for the damaged file. A repair hooked to successful
  // reads alone would leave this at 1.
  int runs = 0;
  LoadRepairServices s;
  s.init_project_library = [&](const std::optional<json::Value>&, bool) -> std::optional<std::string> {
    ++runs;
    return std::nullopt;
  };
  WorkspaceRecoveryState state;
  (void)get_workspace_data_blocking(file, state, load_repairs(s));  // a first start
  ASSERT_TRUE(test::write_file(file, "{damaged"));
  WorkspaceData read_only = get_workspace_data_blocking(file, state, load_repairs(s));
  EXPECT_TRUE(read_only.workspace_read_only);
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace lumidra::workspace_store
