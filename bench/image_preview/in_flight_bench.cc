// A workspace save's latency while two hundred previews of distinct
// 2400 x 1800 sources are in flight, against the same save with none, in the
// same run: the app's command table, default task runtime and the real
// preview service (two workers making every file). Prints median and p95 of
// each and the ratio of the medians.
//
//   build/release/bench/image_preview/image_preview_in_flight_bench [previews]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "support/app_commands.h"
#include "support/command_latency.h"
#include "config/scoped_env.h"
#include "image_preview/preview_service.h"
#include "imaging/encode.h"
#include "imaging/image.h"
#include "json/value.h"
#include "lib/dispatcher.h"
#include "support/app_commands.h"
#include "support/command_latency.h"
#include "support/dispatch.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra {
namespace {
namespace fs = std::filesystem;

// A photograph-like picture: smooth gradients with some grain, so decoding
// and encoding cost what a real one does.
std::string source_jpeg() {
  imaging::Image img{2400, 1800, 3, 8, {}};
  img.pixels.resize(std::size_t{img.width} * img.height * 3);
  std::uint32_t seed = 1;
  for (std::uint32_t y = 0; y < img.height; ++y)
    for (std::uint32_t x = 0; x < img.width; ++x) {
      seed = seed * 1664525u + 1013904223u;
      std::uint8_t* p = &img.pixels[(std::size_t{y} * img.width + x) * 3];
      p[0] = static_cast<std::uint8_t>(x * 255 / img.width + (seed >> 29));
      p[1] = static_cast<std::uint8_t>(y * 255 / img.height + (seed >> 28 & 7));
      p[2] = static_cast<std::uint8_t>((x + y) / 17 + (seed >> 25 & 7));
    }
  auto jpeg = imaging::encode_jpeg(img, 90);
  if (!jpeg.ok()) {
    std::fprintf(stderr, "encode: %s\n", jpeg.message().c_str());
    std::exit(1);
  }
  return *jpeg;
}

int run(int previews) {
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()}, xdg{"XDG_DATA_HOME", std::nullopt};
  const std::string jpeg = source_jpeg();
  std::vector<std::string> args;
  for (int i = 0; i < previews; ++i) {
    fs::path p = home / ("photo-" + std::to_string(i) + ".jpg");
    if (!test::write_file(p, jpeg)) return 1;
    args.push_back(json::to_compact(json::Value::object({{"path", p.string()}, {"size", 512}, {"priority", false}})));
  }

  bench::AppCommands app(home.path() / ".lumidra" / "assets");
  lib::TaskRuntime runtime;
  lib::Dispatcher dispatcher(app.table, runtime);

  const std::string save = R"({"data":{}})";
  if (!test::dispatch_call(dispatcher, "get_workspace_data").get().ok) return 1;
  const bench::Latency idle = bench::command_latency(dispatcher, "save_workspace_data", save);

  auto& service = image_preview::PreviewService::shared();
  std::vector<std::future<lib::CallOutcome>> asked;
  for (const std::string& a : args) asked.push_back(test::dispatch_call(dispatcher, "get_image_preview", a));
  // Every request has passed its source check and waits in the preview queue
  // (or is already answered).
  for (;;) {
    if (bench::answered(asked) + service.pending_count() >= asked.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::size_t pending_before = service.pending_count();
  const bench::Latency busy = bench::command_latency(dispatcher, "save_workspace_data", save);
  const std::size_t pending_after = service.pending_count();
  int ok = 0;
  for (auto& f : asked) ok += f.get().ok;

  bench::print_against("save_workspace_data, no preview in flight", idle,
                       "save_workspace_data, " + std::to_string(previews) + " previews in flight", busy,
                       "previews pending: " + std::to_string(pending_before) + " before sampling, " +
                           std::to_string(pending_after) + " after; ok: " + std::to_string(ok) + " of " +
                           std::to_string(previews));
  return ok == previews ? 0 : 1;
}

}  // namespace
}  // namespace lumidra

int main(int argc, char** argv) { return lumidra::run(argc > 1 ? std::atoi(argv[1]) : 200); }
