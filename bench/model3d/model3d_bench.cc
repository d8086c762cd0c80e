// White-model work against the plainest way to touch the same bytes, in the
// same run (ratios below 1.0 mean we are faster):
//   validate_glb on a 64 MiB GLB against a plain read of that file;
//   a page of the library and a find that matches nothing (every record
//     opened) over 20,000 model folders, against a bare directory scan that
//     reads one file per folder.
// Usage: model3d_bench [folder count]; the fixtures go to a temporary folder.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "model3d_assets/glb.h"
#include "model3d_assets/glb_fixture.h"
#include "model3d_assets/record.h"
#include "model3d_assets/store.h"
#include "model3d_library/library.h"
#include "common/uuid.h"

namespace {
namespace fs = std::filesystem;
using namespace lumidra;
using Clock = std::chrono::steady_clock;

double median_ms(int runs, const std::function<void()>& fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

std::string read_plain(const fs::path& p) {
  std::string out;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[1 << 16];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

void write_plain(const fs::path& p, const std::string& bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const int folders = argc > 1 ? std::atoi(argv[1]) : 20000;
  char tmpl[] = "/tmp/model3d-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = fs::canonical(tmpl);

  // 1. The GLB check on the largest file it accepts.
  const std::string json = R"({"asset":{"version":"2.0"},"nodes":[{},{}],"buffers":[{"byteLength":1}]})";
  const std::string glb = model3d::testing::glb_bytes(json, model3d::kGlbMaxBytes);
  write_plain(dir / "big.glb", glb);
  std::size_t sink = 0;
  const double read_ms = median_ms(9, [&] { sink += read_plain(dir / "big.glb").size(); });
  const double check_ms = median_ms(9, [&] {
    std::string bytes = read_plain(dir / "big.glb");
    sink += model3d::validate_glb(bytes).ok();
  });
  std::printf("validate_glb 64 MiB: read %.2f ms, read + check %.2f ms, ratio %.3f\n", read_ms, check_ms,
              check_ms / read_ms);

  // 2. A library of `folders` models, written directly.
  const fs::path root = dir / "assets";
  fs::create_directories(root);
  const std::string small_glb = model3d::testing::glb_bytes(R"({"asset":{"version":"2.0"}})");
  for (int i = 0; i < folders; ++i) {
    const std::string id = new_uuid_v4_string();
    const fs::path f = root / ("model3d-" + id);
    fs::create_directory(f);
    write_plain(f / "model.glb", small_glb);
    model3d::SavedAsset r;
    r.id = id;
    r.name = "model " + std::to_string(i);
    r.localPath = (f / "model.glb").string();
    r.createdAt = 1700000000000ull + static_cast<std::uint64_t>(i);
    r.context = model3d::AssetContext{};
    r.context->jobId = new_uuid_v4_string();
    write_plain(f / "asset.json", model3d::write_saved_asset(r));
  }
  const double scan_ms = median_ms(5, [&] {
    DIR* d = ::opendir(root.c_str());
    for (dirent* e; (e = ::readdir(d)) != nullptr;) {
      if (e->d_name[0] == '.') continue;
      sink += read_plain(root / e->d_name / "asset.json").size();
    }
    ::closedir(d);
  });
  const double list_ms = median_ms(5, [&] { sink += model3d::list_model3d_assets_task(root, 0)->items.size(); });
  const double find_ms = median_ms(
      5, [&] { sink += model3d::find_model3d_asset_task(root, new_uuid_v4_string())->has_value(); });
  std::printf("%d folders: bare scan + one read each %.1f ms; list page %.1f ms (ratio %.3f); "
              "find, no match %.1f ms (ratio %.3f)\n",
              folders, scan_ms, list_ms, list_ms / scan_ms, find_ms, find_ms / scan_ms);
  fs::remove_all(dir);
  return sink == 0 ? 1 : 0;
}
