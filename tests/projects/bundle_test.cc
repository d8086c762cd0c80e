// Portable bundles: export of a project with its media and white models,
// import into another data folder, and the refusals of a bundle from
// elsewhere, each checked against the files on disk.

#include "projects/bundle.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "common/base64.h"
#include "config/scoped_env.h"
#include "imaging/test_images.h"
#include "model3d_assets/glb_fixture.h"
#include "model3d_assets/store.h"
#include "projects/debris.h"
#include "projects/index.h"
#include "projects/library_fixture.h"
#include "projects/operations.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::projects {
namespace {
namespace fs = std::filesystem;

// The smallest model the tests need: a header and a JSON part with just the version. The same
// bytes are expected back after export and after import.
const std::string kGlb = model3d::testing::glb_bytes(R"({"asset":{"version":"2.0"}})");
const std::string kCamera = R"({"fov":45,"position":[1,1,1],"target":[0,0,0]})";

// A 2 by 2 picture filled with one shade. Different shades give different bytes, which lets a test
// tell which source file a reference leads to.
std::string png_bytes(std::uint8_t shade) {
  return imaging::test::encode_png({.width = 2, .height = 2, .fill = [shade](std::uint32_t, auto& row) {
                                      std::fill(row.begin(), row.end(), shade);
                                    }});
}

json::Value parse(const std::string& text) { return json::parse_bytes(text).value(); }
std::string str(const json::Value& v) { return std::string(v.as_string()); }

// Makes a file of the wanted length without writing its content: ftruncate extends it with a hole.
// This allows files just over a 1 GiB limit at almost no cost in time or disk space.
bool make_sparse(const fs::path& path, std::uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  bool ok = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// Counts direct entries, not those of subfolders. A folder that cannot be opened counts as 0,
// because the error code ends the loop before its first step.
std::size_t count_entries(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// A data folder with its library, as the app lays it out under HOME.
struct DataFolder {
  lumidra::test::TempDir home;
  // Members are initialised in the order they are declared, and each of these builds on the one
  // before, so the order must stay. The canonical form resolves links in the temporary path, so
  // that the tests can compare paths as text.
  fs::path data = fs::canonical(home.path()) / ".lumidra";
  fs::path assets = data / "assets";
  Library lib{data / "projects", data / "workspace.json"};
  // Because this subfolder is made up front, an untouched media folder has exactly one entry, a
  // number the tests rely on.
  DataFolder() { fs::create_directories(assets / "skill-materials"); }
};

class BundleTest : public ::testing::Test {
 protected:
  DataFolder src;
  DataFolder dst;
  // Declared after `src` because its initialiser reads that folder. HOME stays on the source side
  // even during imports, yet the imported files must land under the library passed in, which is
  // `dst`.
  lumidra::test::ScopedEnv env{"HOME", fs::canonical(src.home.path()).string()};
  fs::path out = fs::canonical(src.home.path()) / "out";
  std::map<std::string, std::string> sources;  // role -> source path
  model3d::Model3dAsset model;

  // Fills the source library with four media files and one white model. The video's extension is
  // in upper case so that the export's change to lower case can be seen, and its content is plain
  // filler, which is enough as the tests only compare bytes.
  void SetUp() override {
    fs::create_directories(out);
    auto put = [&](const std::string& role, const fs::path& path, const std::string& bytes) {
      ASSERT_TRUE(lumidra::test::write_file(path, bytes));
      sources[role] = path.string();
    };
    put("img1", src.assets / "one.png", png_bytes(10));
    put("img2", src.assets / "two.png", png_bytes(200));
    put("video", src.assets / "clip.MP4", std::string(4096, 'v'));
    put("pdf", src.assets / "brief.pdf", "%PDF-1.4 brief");
    model3d::ModelInputs in;
    in.name = "椅子";
    in.glb = kGlb;
    in.recipe = R"({"parts":[]})";
    in.preview = "data:image/png;base64," + base64_encode(png_bytes(90));
    model3d::AssetContext ctx;
    // Export is expected to keep this job id in the bundle, while import is expected to drop it.
    ctx.jobId = "7d9e8f10-1a2b-4c3d-8e4f-5a6b7c8d9e0f";
    ctx.modelName = "m";
    // The model's own context refers to img2 as well, so export and import must rewrite paths in
    // the model record and not just in the canvas.
    ctx.referencePaths = {sources["img2"]};
    in.context = ctx;
    in.camera = parse(kCamera);
    // Writes the model's files into the source media folder; the returned id and path are what
    // canvas_text() puts into the nodes.
    model = model3d::save_model_to_library(src.assets, std::move(in)).value();
  }

  // Seven nodes, each for another place where a path can stand. n1 and n2 share img1, and n2's
  // list also holds a blank text and a number that are not paths. n4 embeds the model and n5
  // points at it by id and path. n6 holds a material, n7 a plain list of sources. The running
  // status, the error text, the task fields and the session are run-time state for import to
  // clear. It needs SetUp() to have filled `sources` and `model`.
  std::string canvas_text() const {
    auto q = [](const std::string& s) { return "\"" + s + "\""; };
    return R"({"nodes":[)"
           R"({"id":"n1","data":{"kind":"image","localPath":)" + q(sources.at("img1")) +
           R"(,"status":"running","errorText":"boom","taskId":"t1"}},)"
           R"({"id":"n2","data":{"kind":"image","localPath":)" + q(sources.at("img1")) +
           R"(,"referencePaths":[)" + q(sources.at("img2")) + R"(,"  ",5]}},)"
           R"({"id":"n3","data":{"kind":"video","localPath":)" + q(sources.at("video")) + R"(,"previewPath":""}},)"
           R"({"id":"n4","data":{"kind":"model3d","jobId":"j","requestId":"r","camera":)" + kCamera +
           R"(,"asset":)" + model3d::model3d_asset_json(model) + R"(}},)"
           R"({"id":"n5","data":{"kind":"image","localPath":)" + q(sources.at("img2")) +
           R"(,"modelView":{"modelId":)" + q(model.id) + R"(,"modelPath":)" + q(model.localPath) + R"(}}},)"
           R"({"id":"n6","data":{"kind":"folder","status":"running","materials":[{"localPath":)" +
           q(sources.at("pdf")) + R"(}]}},)"
           R"({"id":"n7","data":{"kind":"helpwrite","sourcePaths":[)" + q(sources.at("img2")) + "," +
           q(sources.at("img1")) + R"(]}}],)"
           R"("taskLinks":[{"taskId":"t1","nodeId":"n1"}],"taskSnapshots":[1],"workflowSession":{"a":1}})";
  }

  // The default name holds a slash, a colon and a question mark, so an ordinary export also
  // exercises the clean-up of the folder name.
  ProjectDocument make_project(const std::string& name = "方案 1/2:3?") {
    return create_project(src.lib, name, parse(canvas_text())).value();
  }

  // Uses EXPECT because a fatal assertion needs a function returning void. On failure the caller
  // gets an empty path, and its own checks then fail too.
  fs::path export_bundle() {
    ProjectDocument doc = make_project();
    Result<std::string> path = export_local_project_blocking(src.lib.root, doc.id, out.string());
    EXPECT_TRUE(path.ok()) << path.message();
    return path.ok() ? fs::path(*path) : fs::path();
  }
};

// The index counts from zero, so node "n1" is 0 and "n7" is 6.
const json::Value& node_data(const json::Value& canvas, std::size_t i) { return canvas["nodes"].items()[i]["data"]; }

TEST_F(BundleTest, ExportPacksEveryDistinctFileOnceUnderOneReference) {
  fs::path bundle = export_bundle();
  // Each of the three awkward characters becomes an underscore, while the space stays: "1/2:3?"
  // turns into "1_2_3_". The manifest still has the name as typed.
  EXPECT_EQ(bundle, out / "方案 1_2_3_.lumidra-project");
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(bundle)) top.insert(e.path().filename().string());
  // An exact comparison, so a staging file left beside the two entries would fail it.
  EXPECT_EQ(top, (std::set<std::string>{"assets", "project.json"}));
  // img1, img2, video, pdf, model, recipe, preview
  EXPECT_EQ(count_entries(bundle / "assets"), 7u);

  json::Value m = parse(*lumidra::test::read_file(bundle / "project.json"));
  EXPECT_EQ(str(m["format"]), "lumidra-project");
  EXPECT_EQ(m["version"].as_u64(), 1u);
  EXPECT_EQ(str(m["name"]), "方案 1/2:3?");
  // The source project's id stays out of the manifest; an import makes its own.
  EXPECT_EQ(m.find("id"), nullptr);
  const json::Value& canvas = m["canvas"];
  auto file_of = [&](const json::Value& ref) {
    std::string r = str(ref);
    EXPECT_TRUE(r.starts_with("bundle://assets/")) << r;
    return *lumidra::test::read_file(bundle / "assets" / r.substr(16));
  };
  // Two nodes naming the same source file must share one packed copy, hence the same reference
  // text.
  EXPECT_EQ(str(node_data(canvas, 0)["localPath"]), str(node_data(canvas, 1)["localPath"]));
  EXPECT_EQ(file_of(node_data(canvas, 0)["localPath"]), png_bytes(10));
  const json::Value& refs = node_data(canvas, 1)["referencePaths"];
  EXPECT_EQ(str(refs.items()[0]), str(node_data(canvas, 4)["localPath"]));
  // The blank text and the number go through unchanged and keep their places, so the list keeps
  // its length and order.
  EXPECT_EQ(str(refs.items()[1]), "  ");
  EXPECT_EQ(refs.items()[2].as_u64(), 5u);
  const json::Value& help = node_data(canvas, 6)["sourcePaths"];
  ASSERT_EQ(help.size(), 2u);
  EXPECT_EQ(str(help.items()[0]), str(refs.items()[0]));
  EXPECT_EQ(str(help.items()[1]), str(node_data(canvas, 0)["localPath"]));
  EXPECT_EQ(file_of(node_data(canvas, 2)["localPath"]), std::string(4096, 'v'));
  EXPECT_TRUE(str(node_data(canvas, 2)["localPath"]).ends_with(".mp4"));  // the extension in lower case
  EXPECT_EQ(str(node_data(canvas, 2)["previewPath"]), "");
  EXPECT_EQ(file_of(node_data(canvas, 5)["materials"].items()[0]["localPath"]), "%PDF-1.4 brief");
  EXPECT_EQ(file_of(node_data(canvas, 3)["asset"]["localPath"]), kGlb);

  ASSERT_EQ(m["model3dAssets"].size(), 1u);
  const json::Value& rec = m["model3dAssets"].items()[0];
  EXPECT_EQ(str(rec["id"]), model.id);
  EXPECT_EQ(rec["createdAt"].as_u64(), 0u);
  EXPECT_EQ(str(rec["localPath"]), str(node_data(canvas, 3)["asset"]["localPath"]));
  EXPECT_EQ(file_of(rec["recipePath"]), R"({"parts":[]})");
  EXPECT_EQ(file_of(rec["previewPath"]), png_bytes(90));
  EXPECT_EQ(str(rec["context"]["jobId"]), "7d9e8f10-1a2b-4c3d-8e4f-5a6b7c8d9e0f");
  // The reference inside the model record leads to the same packed file as n2's, so sharing works
  // across canvas and record.
  EXPECT_EQ(str(rec["context"]["referencePaths"].items()[0]), str(refs.items()[0]));
  EXPECT_EQ(rec["camera"]["fov"].as_u64(), 45u);
  // The node that only views the model must name the same packed file as the record, or an import
  // could not tie the two together.
  EXPECT_EQ(str(node_data(canvas, 4)["modelView"]["modelPath"]), str(rec["localPath"]));
  // The record's keys in their declared order.
  std::string text = *lumidra::test::read_file(bundle / "project.json");
  EXPECT_TRUE(text.starts_with(R"({"format":"lumidra-project","version":1,"name":)")) << text.substr(0, 80);
}

TEST_F(BundleTest, ExportNumbersTakenNamesAndCutsLongNamesOnACharacter) {
  ProjectDocument doc = make_project("备份");
  // A plain file takes the first name, so the export has to move on to -2 although no bundle of
  // that name exists. The second export then finds -2 taken as well and gets -3. The slash after
  // the first target must not show up in the returned path.
  ASSERT_TRUE(lumidra::test::write_file(out / "备份.lumidra-project", "a file"));
  EXPECT_EQ(export_local_project_blocking(src.lib.root, doc.id, out.string() + "/").value(),
            (out / "备份-2.lumidra-project").string());
  EXPECT_EQ(export_local_project_blocking(src.lib.root, doc.id, out.string()).value(),
            (out / "备份-3.lumidra-project").string());
  std::string wide_name, cut_name;
  // Each of these characters takes 3 bytes in UTF-8 and the suffix takes 16. With 80 of them the
  // folder name would be 240 + 16 = 256 bytes, one more than the usual limit of 255 for a file
  // name. With 79 it is 237 + 16 = 253 and fits, and no character is cut in half.
  for (int i = 0; i < 80; ++i) wide_name += "名";
  for (int i = 0; i < 79; ++i) cut_name += "名";
  ProjectDocument wide = make_project(wide_name);
  fs::path cut = export_local_project_blocking(src.lib.root, wide.id, out.string()).value();
  EXPECT_EQ(cut.filename().string(), cut_name + ".lumidra-project");
  // The cut concerns the folder name; the manifest keeps the full project name.
  EXPECT_EQ(str(parse(*lumidra::test::read_file(cut / "project.json"))["name"]), wide.name);
}

TEST_F(BundleTest, ExportRefusalsLeaveNoBundle) {
  ASSERT_TRUE(lumidra::test::write_file(src.home.path() / "outside.pdf", "%PDF"));
  ASSERT_TRUE(lumidra::test::write_file(src.assets / "anim.gif", "GIF89a"));
  fs::create_symlink(sources["img1"], src.assets / "link.png");
  // Each size is one byte over a limit: 64 MiB is 67,108,864 here, 1 GiB is 1,073,741,824 for the
  // video, and 2 MiB is 2,097,152 for the recipe below.
  ASSERT_TRUE(make_sparse(src.assets / "huge.glb", 67'108'865));
  ASSERT_TRUE(make_sparse(src.assets / "huge.mp4", 1'073'741'825));
  ASSERT_TRUE(lumidra::test::write_file(src.assets / "big.model3d", std::string(2'097'153, ' ')));
  ASSERT_TRUE(lumidra::test::write_file(src.assets / "notes.docx", "PK"));
  // Pairs one canvas node with the exact refusal it should cause. The last case names two existing
  // files ahead of a missing one, so the export has already met usable files when it fails.
  struct Case {
    std::string node;
    std::string message;
  } cases[] = {
      {R"({"data":{"localPath":")" + (src.assets / "gone.png").string() + "\"}}", "项目引用的本地媒体不存在，无法完整备份。"},
      {R"({"data":{"localPath":")" + (src.assets / "link.png").string() + "\"}}", "项目引用的本地媒体无效、过大或为符号链接。"},
      {R"({"data":{"localPath":")" + src.assets.string() + "\"}}", "项目引用的本地媒体无效、过大或为符号链接。"},
      {R"({"data":{"localPath":")" + (src.assets / "huge.mp4").string() + "\"}}", "项目引用的本地媒体无效、过大或为符号链接。"},
      {R"({"data":{"previewPath":")" + (src.assets / "anim.gif").string() + "\"}}", "项目包含不支持打包的本地媒体格式。"},
      {R"({"data":{"kind":"folder","items":[{"localPath":")" + (src.assets / "notes.docx").string() + "\"}]}}",
       "项目包含不支持打包的本地媒体格式。"},
      {R"({"data":{"kind":"folder","materials":[{"localPath":")" + (src.home.path() / "outside.pdf").string() +
           "\"}]}}",
       "只能使用已导入或已生成的本地素材。"},
      {R"({"data":{"modelPath":")" + (src.assets / "huge.glb").string() + "\"}}", "模型超过 64 MB。"},
      {R"({"data":{"recipePath":")" + (src.assets / "big.model3d").string() + "\"}}", "模型配方过大。"},
      {R"({"data":{"modelPath":")" + sources["img1"] + R"("},"x":{"localPath":")" + sources["video"] +
           R"("},"y":{"modelPath":")" + (src.assets / "gone.glb").string() + "\"}}",
       "项目引用的本地媒体不存在，无法完整备份。"},
  };
  for (const Case& c : cases) {
    // Creating the project must succeed even with a bad path in it, since value() is taken at
    // once; the refusal is the export's.
    ProjectDocument doc = create_project(src.lib, "p", parse(R"({"nodes":[)" + c.node + "]}")).value();
    Result<std::string> r = export_local_project_blocking(src.lib.root, doc.id, out.string());
    ASSERT_FALSE(r.ok()) << c.node;
    EXPECT_EQ(r.message(), c.message) << c.node;
    // The target folder starts empty and is shared by the cases, so neither a finished bundle nor
    // a staging folder may remain after any of them.
    EXPECT_EQ(count_entries(out), 0u) << c.node;
  }
  ProjectDocument doc = make_project();
  ASSERT_TRUE(lumidra::test::write_file(out / "file", "x"));
  // A file, a folder that does not exist and an empty text get the same answer. The one entry
  // counted afterwards is the file written just above.
  for (std::string target : {(out / "file").string(), (out / "missing").string(), std::string()})
    EXPECT_EQ(export_local_project_blocking(src.lib.root, doc.id, target).message(), "请选择有效的项目备份位置。");
  EXPECT_EQ(count_entries(out), 1u);
}

TEST_F(BundleTest, ImportRestoresEveryFileAndReCreatesTheWhiteModel) {
  fs::path bundle = export_bundle();
  Result<ProjectDocument> imported = import_local_project_blocking(dst.lib, bundle.string());
  ASSERT_TRUE(imported.ok()) << imported.message();
  EXPECT_EQ(imported->name, "方案 1/2:3?（导入）");
  const json::Value& c = imported->canvas;
  // Checks that a path lies directly in the expected folder under an "imported-" name, then
  // returns its content for comparison with the source bytes.
  auto restored = [&](const json::Value& path, const fs::path& dir) {
    fs::path p(str(path));
    EXPECT_EQ(p.parent_path(), dir) << p;
    EXPECT_TRUE(p.filename().string().starts_with("imported-")) << p;
    return *lumidra::test::read_file(p);
  };
  EXPECT_EQ(restored(node_data(c, 0)["localPath"], dst.assets), png_bytes(10));
  // Files shared in the source project stay shared: both nodes name one restored copy, not two
  // equal ones.
  EXPECT_EQ(str(node_data(c, 1)["localPath"]), str(node_data(c, 0)["localPath"]));
  EXPECT_EQ(restored(node_data(c, 1)["referencePaths"].items()[0], dst.assets), png_bytes(200));
  EXPECT_EQ(restored(node_data(c, 2)["localPath"], dst.assets), std::string(4096, 'v'));
  const json::Value& help = node_data(c, 6)["sourcePaths"];
  ASSERT_EQ(help.size(), 2u);
  EXPECT_EQ(str(help.items()[0]), str(node_data(c, 1)["referencePaths"].items()[0]));
  EXPECT_EQ(restored(help.items()[1], dst.assets), png_bytes(10));
  EXPECT_EQ(restored(node_data(c, 5)["materials"].items()[0]["localPath"], dst.assets / "skill-materials"),
            "%PDF-1.4 brief");
  // Run-time state is cleared.
  EXPECT_EQ(str(node_data(c, 0)["status"]), "idle");
  EXPECT_EQ(str(node_data(c, 0)["errorText"]), "");
  EXPECT_TRUE(node_data(c, 0)["taskId"].is_null());
  // This node was "running" like the first one, but a folder goes back to "ready" where an image
  // node goes back to "idle".
  EXPECT_EQ(str(node_data(c, 5)["status"]), "ready");
  EXPECT_TRUE(c["taskLinks"].is_array() && c["taskLinks"].empty());
  EXPECT_TRUE(c["taskSnapshots"].is_array() && c["taskSnapshots"].empty());
  // The session key is removed altogether, unlike the two task lists above, which stay as empty
  // arrays.
  EXPECT_EQ(c.find("workflowSession"), nullptr);
  // The white model is a new asset of the destination library.
  const json::Value& asset = node_data(c, 3)["asset"];
  // An exact number of keys, so a field that slips from the model record into the node's asset is
  // noticed.
  EXPECT_EQ(asset.size(), 5u);
  const std::string new_id = str(asset["id"]);
  EXPECT_NE(new_id, model.id);
  // The folder is named after the new id, so the following checks also tie the id in the canvas to
  // the files on disk.
  const fs::path folder = dst.assets / ("model3d-" + new_id);
  EXPECT_EQ(str(asset["localPath"]), (folder / "model.glb").string());
  EXPECT_EQ(*lumidra::test::read_file(folder / "model.glb"), kGlb);
  EXPECT_EQ(*lumidra::test::read_file(folder / "recipe.model3d"), R"({"parts":[]})");
  EXPECT_EQ(*lumidra::test::read_file(folder / "preview.png"), png_bytes(90));
  // Both request fields keep their keys but lose their values: null for the job, an empty text for
  // the request.
  EXPECT_TRUE(node_data(c, 3)["jobId"].is_null());
  EXPECT_EQ(str(node_data(c, 3)["requestId"]), "");
  // n5 held the old id and path as its own copies; both must follow the re-created model or the
  // view would point to nothing in this library.
  EXPECT_EQ(str(node_data(c, 4)["modelView"]["modelId"]), new_id);
  EXPECT_EQ(str(node_data(c, 4)["modelView"]["modelPath"]), str(asset["localPath"]));
  model3d::SavedAsset record = model3d::read_saved_asset(*lumidra::test::read_file(folder / "asset.json")).value();
  ASSERT_TRUE(record.context.has_value());
  // The job belonged to the source library and is dropped, while the model name and the reference
  // pictures are kept.
  EXPECT_FALSE(record.context->jobId.has_value());
  EXPECT_EQ(record.context->modelName, "m");
  ASSERT_EQ(record.context->referencePaths.size(), 1u);
  // Reading through the stored path proves that it was rewritten to a file that exists, with
  // img2's content.
  EXPECT_EQ(*lumidra::test::read_file(record.context->referencePaths[0]), png_bytes(200));
  // The project is the destination's one active project.
  ProjectIndex index = list_local_projects(dst.lib.root).value();
  ASSERT_EQ(index.projects.size(), 1u);
  EXPECT_EQ(index.active_project_id, imported->id);
  // A second import is independent.
  ProjectDocument again = import_local_project_blocking(dst.lib, bundle.string()).value();
  EXPECT_NE(again.id, imported->id);
  // The second import restores its own copies of the media, so the two projects do not share
  // files.
  EXPECT_NE(str(node_data(again.canvas, 0)["localPath"]), str(node_data(c, 0)["localPath"]));
}

// One refused bundle: a change to a good bundle, and the message it gets.
struct Refusal {
  const char* name;
  // Gets a private copy of the bundle on disk and of the manifest in memory. The loop writes the
  // manifest back after the call, so a change must edit `manifest` and not project.json, which
  // would be overwritten.
  std::function<void(const fs::path& bundle, json::Value& manifest)> change;
  std::string message;
};

// Replaces one path inside a node. The lookups are not checked, so the node and its data must
// exist in the manifest.
void set_node_path(json::Value& m, std::size_t node, const std::string& key, const std::string& value) {
  m.find("canvas")->find("nodes")->items()[node].find("data")->set(key, json::Value(value));
}
std::string asset_name(const json::Value& m, std::size_t node) {
  return str(m["canvas"]["nodes"].items()[node]["data"]["localPath"]).substr(16);
}

TEST_F(BundleTest, RefusedImportsLeaveNothingBehind) {
  const fs::path good = export_bundle();
  const json::Value good_manifest = parse(*lumidra::test::read_file(good / "project.json"));
  // The file really exists and can be read, so a refusal must come from the form of the path and
  // not from a missing file.
  const std::string outside = (src.home.path() / "outside.mp4").string();
  ASSERT_TRUE(lumidra::test::write_file(outside, "outside"));
  const fs::path ssh_key = dst.home.path() / ".ssh" / "id_ed25519";
  // Holds a real picture, so its content gives no reason for a refusal; the path alone has to.
  ASSERT_TRUE(lumidra::test::write_file(ssh_key, png_bytes(1)));
  // Most path cases change node 2, the video, and leave the rest of the bundle valid, so that each
  // message has one cause.
  const Refusal cases[] = {
      {"climbs out", [](auto&, auto& m) { set_node_path(m, 2, "localPath", "bundle://assets/../project.json"); },
       "项目备份媒体路径越界。"},
      {"parent as a name", [](auto&, auto& m) { set_node_path(m, 2, "localPath", "bundle://assets/.."); },
       "项目备份媒体无效、过大或为符号链接。"},
      {"nothing after the prefix", [](auto&, auto& m) { set_node_path(m, 2, "localPath", "bundle://assets/"); },
       "项目备份媒体路径越界。"},
      {"local path", [&](auto&, auto& m) { set_node_path(m, 2, "localPath", outside); },
       "项目备份包含不安全的媒体路径。"},
      {"a file of this machine as a help-write source",
       [&](auto&, auto& m) {
         m.find("canvas")->find("nodes")->items()[6].find("data")->find("sourcePaths")->items()[0] =
             json::Value(ssh_key.string());
       },
       "项目备份包含不安全的媒体路径。"},
      {"leading blank", [](auto&, auto& m) { set_node_path(m, 2, "localPath", " bundle://assets/" + asset_name(m, 2)); },
       "项目备份包含不安全的媒体路径。"},
      {"missing file", [](auto&, auto& m) { set_node_path(m, 2, "localPath", "bundle://assets/gone.mp4"); },
       "项目备份缺少媒体文件。"},
      {"link inside",
       [&](auto& b, auto& m) {
         // The manifest stays as it is: the name it gives is still there, but now leads out of the
         // bundle through a link.
         fs::remove(b / "assets" / asset_name(m, 2));
         fs::create_symlink(outside, b / "assets" / asset_name(m, 2));
       },
       "项目备份媒体无效、过大或为符号链接。"},
      {"assets a link",
       [&](auto& b, auto&) {
         // Every file can still be reached under its old path, but the folder itself now resolves
         // to a place outside the bundle.
         fs::rename(b / "assets", src.home.path() / "elsewhere");
         fs::create_directory_symlink(src.home.path() / "elsewhere", b / "assets");
       },
       "项目备份媒体路径越界。"},
      {"over 1 GiB",
       [](auto& b, auto& m) {
         ASSERT_TRUE(make_sparse(b / "assets" / "big.mp4", 1'073'741'825));
         set_node_path(m, 2, "localPath", "bundle://assets/big.mp4");
       },
       "项目备份媒体无效、过大或为符号链接。"},
      {"FIFO",
       [](auto& b, auto& m) {
         // Opening a FIFO for reading normally blocks until a writer appears, so the entry has to
         // be refused without waiting on it.
         ASSERT_TRUE(lumidra::test::make_special_entry(b / "assets" / "pipe.mp4", lumidra::test::SpecialEntry::kFifo));
         set_node_path(m, 2, "localPath", "bundle://assets/pipe.mp4");
       },
       "项目备份媒体无效、过大或为符号链接。"},
      {"empty material",
       [](auto& b, auto& m) {
         // Materials have a rule of their own: an empty file is refused with a message about
         // materials, not the general media one.
         ASSERT_TRUE(lumidra::test::write_file(b / "assets" / "empty.pdf", ""));
         m.find("canvas")->find("nodes")->items()[5].find("data")->find("materials")->items()[0].set(
             "localPath", json::Value("bundle://assets/empty.pdf"));
       },
       "项目材料为空或超过 256 MiB 上限。"},
      {"unsupported kind",
       [](auto& b, auto& m) {
         ASSERT_TRUE(lumidra::test::write_file(b / "assets" / "a.gif", "GIF89a"));
         set_node_path(m, 2, "localPath", "bundle://assets/a.gif");
       },
       "项目包含不支持打包的本地媒体格式。"},
      {"damaged GLB",
       [](auto& b, auto& m) {
         // The file keeps its name and its place, so the refusal has to come from a look at the
         // content.
         ASSERT_TRUE(lumidra::test::write_file(b / "assets" / str(m["model3dAssets"].items()[0]["localPath"]).substr(16), "x"));
       },
       "GLB 文件格式无效、包含外部资源或超过限制。"},
      {"second model fails after the first was saved",
       [](auto&, auto& m) {
         // A copy of the good record under another id, pointing at img1, which is a picture and no
         // GLB. It comes after the good record, so that model has been saved by the time this one
         // fails and must be taken away again.
         json::Value second = m["model3dAssets"].items()[0];
         second.set("id", json::Value("ffffffff-ffff-4fff-bfff-ffffffffffff"));
         second.set("localPath", m["canvas"]["nodes"].items()[0]["data"]["localPath"]);
         m.find("model3dAssets")->push_back(std::move(second));
       },
       "GLB 文件格式无效、包含外部资源或超过限制。"},
      {"same model id, other file",
       [](auto&, auto& m) {
         // The node's asset keeps its id but names img1, while the record with the same id names
         // the GLB. The import must stop and not choose one of them.
         m.find("canvas")->find("nodes")->items()[3].find("data")->find("asset")->set(
             "localPath", m["canvas"]["nodes"].items()[0]["data"]["localPath"]);
       },
       "同一白模编号指向不同文件，已停止导入。"},
      {"canvas not an object, found at the create step",
       [](auto&, auto& m) {
         // The nodes move into an array unchanged, so their media paths remain valid and only the
         // shape of the canvas is wrong.
         json::Value nodes = m["canvas"]["nodes"];
         m.set("canvas", json::Value::array({json::Value::object({{"nodes", nodes}})}));
       },
       "项目画布必须是 JSON 对象。"},
      {"format in other case", [](auto&, auto& m) { m.set("format", json::Value("Lumidra-project")); },
       "项目备份格式或版本不受支持。"},
      {"blank name", [](auto&, auto& m) { m.set("name", json::Value("  ")); }, "项目名称不能为空。"},
  };
  for (const Refusal& c : cases) {
    // A fresh copy for each case, so that a change made for one cannot affect the next.
    lumidra::test::TempDir scratch;
    const fs::path bundle = scratch.path() / "b.lumidra-project";
    fs::copy(good, bundle, fs::copy_options::recursive);
    json::Value manifest = good_manifest;
    c.change(bundle, manifest);
    ASSERT_TRUE(lumidra::test::write_file(bundle / "project.json", json::to_compact(manifest)));
    // Compares the destination's data folder before and after, which catches leftovers that the
    // returned message would not show.
    const auto before = lumidra::test::snapshot_dir(dst.data);
    Result<ProjectDocument> r = import_local_project_blocking(dst.lib, bundle.string());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.message(), c.message) << c.name;
    EXPECT_EQ(lumidra::test::snapshot_dir(dst.data), before) << c.name;
  }
  EXPECT_EQ(count_entries(dst.assets), 1u);  // "skill-materials", still empty
  // Without an index, no refused import got as far as registering a project.
  EXPECT_FALSE(fs::exists(dst.lib.root / "index.json"));
}

TEST_F(BundleTest, ImportChecksTheFolderAndItsManifest) {
  const fs::path good = export_bundle();
  lumidra::test::TempDir scratch;
  // The name lacks the .lumidra-project ending on purpose: a folder is judged by what it contains.
  const fs::path b = scratch.path() / "plain-folder";
  fs::copy(good, b, fs::copy_options::recursive);
  auto message = [&](const fs::path& p) { return import_local_project_blocking(dst.lib, p.string()).message(); };
  EXPECT_EQ(message(scratch.path() / "missing"), "项目备份目录不存在。");
  EXPECT_EQ(message(b / "project.json"), "请选择 .lumidra-project 备份目录。");
  // With just the backup copy present the import still succeeds. Removing that copy too leads to
  // the message about a missing project.json.
  fs::rename(b / "project.json", b / "project.json.bak");
  EXPECT_TRUE(import_local_project_blocking(dst.lib, b.string()).ok());  // from the backup, any folder name
  fs::remove(b / "project.json.bak");
  EXPECT_EQ(message(b), "项目备份缺少 project.json。");
  // The link leads to a good manifest, so being a link is the only reason for the refusal.
  fs::create_symlink(good / "project.json", b / "project.json");
  EXPECT_EQ(message(b), "项目备份损坏、过大或没有可用备份；已停止写入以保护现有数据。");
  fs::remove(b / "project.json");
  std::string text = *lumidra::test::read_file(good / "project.json");
  // Drops the closing brace and adds a second "name" before closing again. A reader that lets the
  // last key win would accept this, so the case shows that duplicate keys count as damage.
  ASSERT_TRUE(lumidra::test::write_file(b / "project.json", text.substr(0, text.size() - 1) + R"(,"name":"x"})"));
  EXPECT_EQ(message(b), "项目备份损坏、过大或没有可用备份；已停止写入以保护现有数据。");
}

// Every path text of the canvas that names a file of the media folder.
void media_paths(const json::Value& v, const std::string& media, std::vector<std::string>& out) {
  // Matches by prefix and appends to `out` without removing repeats, so a file named by two nodes
  // is listed twice.
  if (v.is_string() && v.as_string().starts_with(media)) out.emplace_back(v.as_string());
  if (v.is_array())
    for (const json::Value& item : v.items()) media_paths(item, media, out);
  if (v.is_object())
    for (const json::Member& m : v.members()) media_paths(m.value, media, out);
}

// Killed before each of its steps on disk, an import leaves after the next
// start either nothing of its own (no project, no white model, no file) or
// its whole project with every file it names in place.
TEST_F(BundleTest, AnImportKilledAtAnyStepLeavesAllOrNothingOnceTheLibraryOpens) {
  const fs::path bundle = export_bundle();
  // One undisturbed import counts the steps on disk, which sets the range of the loop below. The
  // lower bound of 10 guards against a count so small that the loop would prove little.
  test::StepFs counting;
  ASSERT_TRUE(import_local_project_blocking(Library{dst.lib.root, dst.lib.workspace, &counting}, bundle.string()).ok());
  ASSERT_GT(counting.calls, 10);  // staging, creation, the moves
  // Runs up to and including the full count: at k equal to the count nothing is left to interrupt,
  // so that run must finish normally, which the WIFSIGNALED comparison checks.
  for (int k = 0; k <= counting.calls; ++k) {
    // A new data folder for each step, so what one killed run leaves cannot hide or cause a
    // finding in the next.
    DataFolder d;
    const std::string at = "killed before step " + std::to_string(k);
    // Within this lambda `fs` is the file system passed in, which hides the namespace alias of the
    // same name.
    const int status = test::run_killed_before(k, [&](const FileSystem& fs) {
      (void)import_local_project_blocking(Library{d.lib.root, d.lib.workspace, &fs}, bundle.string());
    });
    ASSERT_NE(status, -1) << at;
    EXPECT_EQ(k < counting.calls, WIFSIGNALED(status)) << at;
    // Stands for the next start of the app. The promise of all or nothing holds after this sweep,
    // not at the moment of the kill, when staged files may still lie about.
    sweep_library_debris(d.lib, std::chrono::system_clock::now());

    std::set<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(d.assets)) {
      if (e.is_regular_file()) left.insert(e.path().string());
    }
    Result<ProjectIndex> listed = list_local_projects(d.lib.root);
    ASSERT_TRUE(listed.ok()) << at;
    if (listed->projects.empty()) {
      // The streamed part is evaluated only if the check fails, and then the set has an element,
      // so reading its first one is valid.
      EXPECT_TRUE(left.empty()) << at << ": " << *left.begin();
      EXPECT_EQ(count_entries(d.assets), 1u) << at;  // "skill-materials"
      continue;
    }
    // Once a project is listed, the import counts as done: the document must load and every media
    // path in its canvas must exist.
    ASSERT_EQ(listed->projects.size(), 1u) << at;
    Result<ProjectDocument> doc = load_project(d.lib.root, listed->projects[0].id);
    ASSERT_TRUE(doc.ok()) << at;
    std::vector<std::string> named;
    media_paths(doc->canvas, d.assets.string(), named);
    // Keeps the next loop from passing on an empty list, which would happen if the paths no longer
    // started with this media folder.
    EXPECT_GE(named.size(), 5u) << at;
    for (const std::string& p : named) EXPECT_TRUE(fs::exists(p)) << at << ": " << p;
    // No staging folder may remain beside a completed project either; the branch above covers the
    // case without a project through its entry count.
    for (const auto& e : fs::directory_iterator(d.assets))
      EXPECT_FALSE(e.path().filename().string().starts_with(".importing-")) << at;
  }
}

}  // namespace
}  // namespace lumidra::projects
