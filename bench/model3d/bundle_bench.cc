// Portable bundles against copying the same files with `cp -r`, in the same
// run (a ratio of 1.0 means as fast as cp):
//   export of a project whose canvas names 500 MiB of media (images, videos,
//     a white model) into a new bundle;
//   import of that bundle into an empty data folder.
// Bundles sync every copy to the disk before they report success; cp does
// not, so the second reference is `cp -r` followed by `sync -f` on the copy.
// Usage: bundle_bench [runs] [MiB]; the fixtures go to a temporary folder.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/random.h"
#include "json/value.h"
#include "model3d_assets/glb_fixture.h"
#include "model3d_assets/store.h"
#include "projects/bundle.h"
#include "projects/operations.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using namespace lumidra;
using Clock = std::chrono::steady_clock;

double ms_of(const std::function<void()>& fn) {
  auto start = Clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void run_or_die(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

void report(const char* what, std::vector<double> ratios) {
  std::sort(ratios.begin(), ratios.end());
  std::printf("%-34s min %.2f  median %.2f\n", what, ratios.front(), ratios[ratios.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 3;
  const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 500;
  test::TempDir tmp;
  const fs::path home = fs::canonical(tmp.path());
  ::setenv("HOME", home.c_str(), 1);
  const fs::path data = home / ".lumidra";
  const fs::path media = data / "assets";
  fs::create_directories(media);

  // 40 files of equal size: images and videos, incompressible bytes.
  const std::size_t files = 40;
  const std::size_t each = static_cast<std::size_t>(mib * 1024 * 1024 / files);
  std::string bytes(each, '\0');
  fill_random_or_die(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
  std::string canvas = R"({"nodes":[)";
  for (std::size_t i = 0; i < files; ++i) {
    bytes[0] = static_cast<char>(i);
    const fs::path p = media / ("m" + std::to_string(i) + (i % 4 == 0 ? ".mp4" : ".png"));
    if (!test::write_file(p, bytes)) return 1;
    canvas += (i ? "," : "") + std::string(R"({"id":"n)") + std::to_string(i) + R"(","data":{"localPath":)" +
              json::to_compact(json::Value(p.string())) + "}}";
  }
  model3d::ModelInputs in;
  in.name = "白模";
  in.glb = model3d::testing::glb_bytes(R"({"asset":{"version":"2.0"}})", 1 << 20);
  model3d::Model3dAsset model = model3d::save_model_to_library(media, std::move(in)).value();
  canvas += R"(,{"id":"m","data":{"kind":"model3d","asset":)" + model3d::model3d_asset_json(model) + "}}]}";

  projects::Library lib{data / "projects", data / "workspace.json"};
  projects::ProjectDocument doc = projects::create_project(lib, "基准", json::parse_bytes(canvas).value()).value();
  std::printf("bundle of %zu files, %llu MiB, %d runs\n", files + 1, static_cast<unsigned long long>(mib), runs);

  std::vector<double> export_cp, import_cp, export_sync, import_sync;
  for (int run = 0; run < runs; ++run) {
    const fs::path out = home / ("out" + std::to_string(run));
    const fs::path copy = home / ("copy" + std::to_string(run));
    const fs::path synced = home / ("synced" + std::to_string(run));
    fs::create_directories(out);
    run_or_die("sync");
    double cp = ms_of([&] { run_or_die("cp -r " + quoted(media) + " " + quoted(copy)); });
    run_or_die("sync");
    double cp_sync = ms_of([&] { run_or_die("cp -r " + quoted(media) + " " + quoted(synced) + " && sync -f " + quoted(synced)); });
    std::string bundle;
    double exported = ms_of([&] { bundle = projects::export_local_project_blocking(lib.root, doc.id, out.string()).value(); });
    run_or_die("sync");
    const fs::path other = home / ("import" + std::to_string(run)) / ".lumidra";
    projects::Library target{other / "projects", other / "workspace.json"};
    double imported = ms_of([&] {
      auto r = projects::import_local_project_blocking(target, bundle);
      if (!r.ok()) {
        std::fprintf(stderr, "import: %s\n", r.message().c_str());
        std::exit(1);
      }
    });
    std::printf("run %d: cp -r %.0f ms, cp -r + sync %.0f ms, export %.0f ms, import %.0f ms\n", run + 1, cp, cp_sync,
                exported, imported);
    export_cp.push_back(exported / cp);
    import_cp.push_back(imported / cp);
    export_sync.push_back(exported / cp_sync);
    import_sync.push_back(imported / cp_sync);
    for (const fs::path& p : {out, copy, synced, other.parent_path()}) fs::remove_all(p);
  }
  report("export / cp -r", export_cp);
  report("import / cp -r", import_cp);
  report("export / (cp -r + sync)", export_sync);
  report("import / (cp -r + sync)", import_sync);
  return 0;
}
