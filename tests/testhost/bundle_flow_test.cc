// A project travels in a portable bundle as the interface sends it: media
// imported and a white model saved on one machine, the project exported,
// then imported through another test host into an empty data folder. Bundles
// that were tampered with are refused and leave nothing behind.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include "common/base64.h"
#include "imaging/test_images.h"
#include "json/value.h"
#include "model3d_assets/glb_fixture.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "testhost/host_process.h"

namespace lumidra {
namespace {
namespace fs = std::filesystem;

// Moves projects between separate data folders through real test hosts, and checks the files on
// disk as well as the replies. The first test builds a project in one folder, exports it, imports
// it into another and follows each path in the new canvas to its bytes; it then damages copies of
// that same bundle and compares folder snapshots around each refusal. The second kills a host
// during an import and counts what remains once another host has opened the folder. The PNG helper
// gives each picture its own shade, so that mixed-up files show.
std::string png_bytes(std::uint8_t shade) {
  return imaging::test::encode_png({.width = 4, .height = 4, .fill = [shade](std::uint32_t, auto& row) {
                                      std::fill(row.begin(), row.end(), shade);
                                    }});
}

// Returns the text quoted and escaped, ready to be spliced into a JSON literal: a"b becomes
// "a\"b".
std::string jtext(std::string_view s) { return json::to_compact(json::Value(s)); }
std::string str(const json::Value& v) { return std::string(v.as_string()); }
// The reference points into the canvas passed in, which has to outlive it.
const json::Value& data_of(const json::Value& canvas, std::size_t i) { return canvas["nodes"].items()[i]["data"]; }

TEST(BundleFlowTest, ExportThenImportIntoAnEmptyDataFolder) {
  test::TempDir home_a;
  // Paths are compared as text below, so links in the temporary path are resolved first.
  const fs::path a = fs::canonical(home_a.path());
  const std::string glb = model3d::testing::glb_bytes(R"({"asset":{"version":"2.0"}})", 4096);
  // The length 12 keeps the leading NUL bytes: four bytes of size and eight of "ftypmp42". The
  // literal is split after \x18 because "f" is a hex digit and would otherwise be read as part of
  // the escape.
  const std::string video = std::string("\0\0\0\x18" "ftypmp42", 12) + std::string(200000, 'm');
  ASSERT_TRUE(test::write_file(a / "in" / "front.png", png_bytes(30)));
  ASSERT_TRUE(test::write_file(a / "in" / "side.png", png_bytes(220)));
  ASSERT_TRUE(test::write_file(a / "in" / "spin.mp4", video));
  fs::path bundle;
  std::string front, side, spin, model_id;
  {
    // This host ends with the block, so the import later runs with no help from the machine that
    // exported. The bundle stays on disk because home_a lives until the end of the test.
    TestHost host(a);
    ASSERT_GT(host.port, 0) << host.first_line;
    // The replies are matched to the files by position, so the order here decides which path is
    // front, side and spin.
    json::Value items = host.call("import_canvas_media_paths",
                               "{\"paths\":[" + jtext((a / "in" / "front.png").string()) + "," +
                                   jtext((a / "in" / "side.png").string()) + "," +
                                   jtext((a / "in" / "spin.mp4").string()) + "],\"source\":\"local\"}");
    ASSERT_EQ(items.size(), 3u) << json::to_compact(items);
    front = str(items.items()[0]["localPath"]);
    side = str(items.items()[1]["localPath"]);
    spin = str(items.items()[2]["localPath"]);
    json::Value saved = host.call("save_model3d_asset",
                               R"({"name":"椅子","glbBase64":")" + base64_encode(glb) +
                                   R"(","recipe":"{\"parts\":[1]}","preview":"data:image/png;base64,)" +
                                   base64_encode(png_bytes(90)) + R"(","camera":{"position":[1,1,1],"target":[0,0,0],"fov":45}})");
    ASSERT_TRUE(saved.is_object()) << json::to_compact(saved);
    model_id = str(saved["id"]);
    // Four nodes, with two things shared on purpose: the side picture is a reference of node a and
    // the image of node d, and the model belongs to node c and is named again in d's modelView.
    // The import has to keep both pairs together. Node b is saved as "queued" to see what becomes
    // of a running state.
    const std::string canvas =
        R"({"nodes":[{"id":"a","data":{"kind":"image","localPath":)" + jtext(front) + R"(,"referencePaths":[)" +
        jtext(side) + R"(]}},{"id":"b","data":{"kind":"video","localPath":)" + jtext(spin) +
        R"(,"status":"queued"}},{"id":"c","data":{"kind":"model3d","asset":)" + json::to_compact(saved) +
        R"(}},{"id":"d","data":{"kind":"image","localPath":)" + jtext(side) + R"(,"modelView":{"modelId":)" +
        jtext(model_id) + R"(,"modelPath":)" + jtext(str(saved["localPath"])) +
        R"(}}}],"taskLinks":[]})";
    json::Value project = host.call("create_local_project", R"({"name":"样品","canvas":)" + canvas + "}");
    ASSERT_TRUE(project.is_object()) << json::to_compact(project);
    fs::create_directories(a / "out");
    json::Value exported = host.call("export_local_project",
                                  R"({"id":)" + jtext(str(project["id"])) + R"(,"targetDir":)" +
                                      jtext((a / "out").string()) + "}");
    ASSERT_TRUE(exported.is_string()) << json::to_compact(exported);
    EXPECT_EQ(str(exported), (a / "out" / "样品.lumidra-project").string());
    bundle = str(exported);
  }

  test::TempDir home_b;
  const fs::path b = fs::canonical(home_b.path());
  const fs::path media = b / ".lumidra" / "assets";
  TestHost host(b);
  ASSERT_GT(host.port, 0) << host.first_line;
  json::Value doc = host.call("import_local_project", R"({"bundlePath":)" + jtext(bundle.string()) + "}");
  ASSERT_TRUE(doc.is_object()) << json::to_compact(doc);
  EXPECT_EQ(str(doc["name"]), "样品（导入）");
  EXPECT_EQ(doc["revision"].as_u64(), 1u);
  const json::Value& c = doc["canvas"];
  // Checks that the file lies directly in the new media folder and returns its bytes. A missing
  // file gives "(missing)", which fails the comparison without ending the test.
  auto arrived = [&](const json::Value& path) {
    fs::path p(str(path));
    EXPECT_EQ(p.parent_path(), media) << p;
    return test::read_file(p).value_or("(missing)");
  };
  EXPECT_EQ(arrived(data_of(c, 0)["localPath"]), *test::read_file(front));
  EXPECT_EQ(arrived(data_of(c, 0)["referencePaths"].items()[0]), *test::read_file(side));
  // One file used in two places must arrive as one path, not as two copies.
  EXPECT_EQ(str(data_of(c, 3)["localPath"]), str(data_of(c, 0)["referencePaths"].items()[0]));
  EXPECT_EQ(arrived(data_of(c, 1)["localPath"]), video);
  // Node b was exported as "queued"; the imported copy is not left waiting for a job.
  EXPECT_EQ(str(data_of(c, 1)["status"]), "idle");
  const json::Value& asset = data_of(c, 2)["asset"];
  const std::string new_id = str(asset["id"]);
  // The model gets a fresh id, so its folder name, its three paths and node d's modelView all have
  // to be rewritten to match, as the next checks require.
  EXPECT_NE(new_id, model_id);
  const fs::path folder = media / ("model3d-" + new_id);
  EXPECT_EQ(str(asset["localPath"]), (folder / "model.glb").string());
  EXPECT_EQ(str(asset["recipePath"]), (folder / "recipe.model3d").string());
  EXPECT_EQ(str(asset["previewPath"]), (folder / "preview.png").string());
  EXPECT_EQ(*test::read_file(folder / "model.glb"), glb);
  EXPECT_EQ(*test::read_file(folder / "recipe.model3d"), R"({"parts":[1]})");
  EXPECT_EQ(*test::read_file(folder / "preview.png"), png_bytes(90));
  EXPECT_EQ(str(data_of(c, 3)["modelView"]["modelId"]), new_id);
  EXPECT_EQ(str(data_of(c, 3)["modelView"]["modelPath"]), str(asset["localPath"]));
  // The stored project is what the reply says, and the library's one project.
  json::Value stored = host.call("get_local_project", R"({"id":)" + jtext(str(doc["id"])) + "}");
  EXPECT_EQ(stored, doc);
  json::Value listed = host.call("list_local_projects", "{}");
  ASSERT_EQ(listed["projects"].size(), 1u);
  EXPECT_EQ(str(listed["activeProjectId"]), str(doc["id"]));
  json::Value models = host.call("list_model3d_assets", R"({"offset":0})");
  EXPECT_EQ(models["items"].size(), 1u);

  // Tampered copies of the bundle: refused, nothing imported.
  const json::Value manifest = json::parse_bytes(*test::read_file(bundle / "project.json")).value();
  const std::string video_ref = str(data_of(manifest["canvas"], 1)["localPath"]);
  const std::string outside = (b / "outside.mp4").string();
  ASSERT_TRUE(test::write_file(outside, "not in the bundle"));
  // Where file stays 0, only the path in the manifest is changed and the media is left as
  // exported.
  struct Case {
    std::string name, path, message;
    int file = 0;  // 1: the video is a link to a file outside, 2: the video is over 1 GiB
  } cases[] = {
      {"escaping assets", "bundle://assets/../project.json", "项目备份媒体路径越界。"},
      {"a local path", outside, "项目备份包含不安全的媒体路径。"},
      {"another scheme", "file://" + outside, "项目备份包含不安全的媒体路径。"},
      {"missing media", "bundle://assets/absent.mp4", "项目备份缺少媒体文件。"},
      {"a link inside the folder", video_ref, "项目备份媒体无效、过大或为符号链接。", 1},
      {"a file over its limit", video_ref, "项目备份媒体无效、过大或为符号链接。", 2},
  };
  for (const Case& k : cases) {
    test::TempDir scratch;
    const fs::path copy = fs::canonical(scratch.path()) / "tampered.lumidra-project";
    // Each case starts from a fresh copy, so one kind of damage cannot hide behind another and the
    // original bundle stays whole.
    fs::copy(bundle, copy, fs::copy_options::recursive);
    json::Value m = manifest;
    // Index 1 is the video node, whose path is the only thing changed in the manifest.
    m.find("canvas")->find("nodes")->items()[1].find("data")->set("localPath", json::Value(k.path));
    ASSERT_TRUE(test::write_file(copy / "project.json", json::to_compact(m)));
    const fs::path video_file = copy / "assets" / video_ref.substr(16);
    if (k.file == 1) {
      fs::remove(video_file);
      // The target exists and can be read, so the refusal must come from the link and not from
      // missing media.
      fs::create_symlink(outside, video_file);
    } else if (k.file == 2) {
      // 1'073'741'825 is 1024 * 1024 * 1024 + 1, one byte over the limit. truncate() extends the
      // file with zeros, so the test need not write a gigabyte itself.
      ASSERT_EQ(::truncate(video_file.c_str(), 1'073'741'825), 0);
    }
    // Taken anew for each case, because the folder already holds the project imported above.
    // Comparing whole snapshots also catches stray temporary files.
    const auto before = test::snapshot_dir(b / ".lumidra");
    json::Value refused = host.call("import_local_project", R"({"bundlePath":)" + jtext(copy.string()) + "}");
    EXPECT_EQ(json::to_compact(refused), jtext("error: " + k.message)) << k.name;
    EXPECT_EQ(test::snapshot_dir(b / ".lumidra"), before) << k.name;
    EXPECT_EQ(host.call("list_local_projects", "{}")["projects"].size(), 1u) << k.name;
  }
}

// The test host killed while it imports a bundle of many files: once the
// next host has loaded the workspace (the library's opening), the data folder
// holds either nothing of the import or its whole project. The next start
// is dated an hour after the kill rather than waited for.
TEST(BundleFlowTest, AnImportKilledMidWayLeavesNothingOnceTheNextHostOpensTheLibrary) {
  test::TempDir home_a, home_b;
  const fs::path a = fs::canonical(home_a.path()), b = fs::canonical(home_b.path());
  std::string nodes;
  fs::path bundle;
  {
    TestHost host(a);
    for (int batch = 0; batch < 4; ++batch) {  // ten a call, the most one call takes being twelve
      std::string paths;
      for (int i = batch * 10; i < batch * 10 + 10; ++i) {
        const fs::path in = a / "in" / ("p" + std::to_string(i) + ".png");
        // The megabyte of zeros after each picture makes the import copy about 40 MiB, which gives
        // the kill time to land in the middle. The shade i keeps the forty files distinct.
        ASSERT_TRUE(test::write_file(in, png_bytes(static_cast<std::uint8_t>(i)) + std::string(1 << 20, '\0')));
        paths += (paths.empty() ? "" : ",") + jtext(in.string());
      }
      json::Value items = host.call("import_canvas_media_paths", "{\"paths\":[" + paths + "],\"source\":\"local\"}");
      ASSERT_EQ(items.size(), 10u) << json::to_compact(items);
      // Node ids use the length of the text built so far: the first is n0, and later ones differ
      // because the text only grows.
      for (const json::Value& item : items.items())
        nodes += std::string(nodes.empty() ? "" : ",") + R"({"id":"n)" + std::to_string(nodes.size()) +
                 R"(","data":{"kind":"image","localPath":)" + jtext(str(item["localPath"])) + "}}";
    }
    json::Value project = host.call("create_local_project", R"({"name":"多图","canvas":{"nodes":[)" + nodes + "]}}");
    fs::create_directories(a / "out");
    bundle = str(host.call("export_local_project",
                           R"({"id":)" + jtext(str(project["id"])) + R"(,"targetDir":)" + jtext((a / "out").string()) + "}"));
  }
  const fs::path assets = b / ".lumidra" / "assets";
  {
    TestHost host(b);
    ASSERT_GT(host.port, 0) << host.first_line;
    // The call blocks until the import ends or the host dies, so it needs its own thread. Its
    // result is dropped, since the kill usually breaks the connection.
    std::thread importing([&] { (void)host.invoke("import_local_project", R"({"bundlePath":)" + jtext(bundle.string()) + "}", host.key); });
    // Killed once the import has staged a file (or has finished, if it got there first).
    auto staged = [&] {
      // With an error code, a folder that does not exist yet gives an empty walk instead of an
      // exception.
      std::error_code ec;
      for (const auto& e : fs::recursive_directory_iterator(assets, ec))
        if (e.path().string().find(".importing-") != std::string::npos && e.is_regular_file(ec)) return true;
      return fs::exists(b / ".lumidra" / "projects" / "index.json");
    };
    while (!staged()) std::this_thread::yield();
    // kill_now() also waits for the process to end, so nothing is written to the folder after this
    // line.
    host.kill_now();
    // The thread uses host and bundle by reference and has to finish before the block destroys the
    // host.
    importing.join();
  }
  const auto hour_ago = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - std::chrono::hours(1));
  // Access and modification time, in that order, both set to an hour ago.
  const timespec times[2] = {{hour_ago, 0}, {hour_ago, 0}};
  // Has to follow the kill, as later writes would renew the times. Only the top entries are dated,
  // and a link would be dated itself rather than its target.
  for (const auto& e : fs::directory_iterator(assets)) (void)::utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW);

  TestHost next(b);
  // Has to come before the listing and the count, which would otherwise see the folder before the
  // library was opened.
  ASSERT_TRUE(next.call("get_workspace_data", "{}").is_object());
  const json::Value listed = next.call("list_local_projects", "{}")["projects"];
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(assets)) {
    EXPECT_EQ(e.path().string().find(".importing-"), std::string::npos) << e.path();
    if (e.is_regular_file()) ++files;
  }
  // Four batches of ten make 40 files, which must all be there if the project is listed; without
  // it the count must be 0. Any number in between is a half-finished import.
  EXPECT_EQ(files, listed.size() == 1 ? 40u : 0u) << listed.size() << " projects";
}

}  // namespace
}  // namespace lumidra
