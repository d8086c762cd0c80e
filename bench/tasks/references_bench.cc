// Reference images of image submissions: 4 parallel submit_task calls of 12
// references each (the JPEG data URLs made on the blocking pool, the POST to
// the in-process fake gateway), first with fresh files (every conversion
// decodes and encodes), then again with the same files (every conversion is
// a cache hit). Prints both wall times, their ratio, and one conversion of
// one file uncached and cached.
//
//   build/release/bench/tasks/tasks_references_bench [rounds]   (default 3)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "config/secret_store.h"
#include "fake_gateway/fake_gateway.h"
#include "lib/dispatcher.h"
#include "support/dispatch.h"
#include "media/data_url.h"
#include "support/temp_dir.h"
#include "tasks/commands.h"

namespace lumidra::tasks {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each pass makes 4 x 12 = 48 uses of references but only 12 distinct files, because all
// submissions of a pass share one list.
constexpr int kSubmissions = 4;
constexpr int kReferences = 12;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Fresh copies of the sample photographs: new files, so nothing is cached.
std::vector<std::string> fresh_references(const fs::path& dir, int round) {
  const fs::path samples = fs::path(LUMIDRA_TESTDATA_DIR) / "exif-orientation";
  std::vector<std::string> out;
  for (int i = 0; i < kReferences; ++i) {
    // Index 0 to 8 takes Landscape_0 to Landscape_8, and 9 to 11 takes Portrait_0 to Portrait_2.
    // The round in the target name keeps the copies of different rounds apart.
    const fs::path from = samples / ((i < 9 ? "Landscape_" : "Portrait_") + std::to_string(i % 9) + ".jpg");
    const fs::path to = dir / ("ref_" + std::to_string(round) + "_" + std::to_string(i) + ".jpg");
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    out.push_back(to.string());
  }
  return out;
}

// Needs at least one value, which the minimum of one round guarantees. With an even number of
// rounds it takes the upper middle value, the third smallest of 4.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int main_impl(int argc, char** argv) {
  // Zero, negative numbers and text that isn't a number all become one round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  test::TempDir dir;
  ::setenv("HOME", dir.path().c_str(), 1);
  test::FakeGateway fake;
  fake.script("POST /v1/tasks", {test::FakeReply::json(201, R"({"taskId":"t","status":"queued"})")});
  config::MemorySecretStore secrets;
  secrets.put(config::secret_account(config::kAccessTokenKind), "tok");
  TaskServices services;
  services.gateway = {fake.environment(), &secrets};
  services.encode_references = [](const std::vector<std::string>& paths) {
    return media::encode_reference_images_blocking(paths);
  };
  // The dispatcher is built from the table and the runtime, so it is declared last and destroyed
  // first.
  lib::CommandTable table;
  register_commands(table, services);
  lib::TaskRuntime runtime;
  lib::Dispatcher dispatcher(table, runtime);

  // Starts all submissions before waiting for any, so they overlap, and returns when the slowest
  // has answered. A failed one ends the benchmark.
  auto submit_all = [&](const std::vector<std::string>& refs) {
    std::string list;
    // Paths go into the JSON unescaped, so they must contain no quotes or backslashes.
    for (const auto& r : refs) list += (list.empty() ? "\"" : ",\"") + r + "\"";
    std::vector<std::future<lib::CallOutcome>> calls;
    for (int i = 0; i < kSubmissions; ++i) {
      // The seven digits complete the last group of the key: i = 2 ends in 718293000002. The keys
      // differ within a pass, but the same four return in every pass.
      const std::string args = R"({"model":"m","prompt":"p","negative":"","aspect":"1:1","resolution":"2k",)"
                               R"("referencePaths":[)" + list + R"(],"useReferenceImages":true,"idempotencyKey":")" +
                               std::string("4a3f3c3e-1b2d-4c5e-9f60-71829") + std::to_string(3000000 + i) + "\"}";
      calls.push_back(test::dispatch_call(dispatcher, "submit_task", args));
    }
    for (auto& c : calls) {
      lib::CallOutcome o = c.get();
      if (!o.ok) {
        std::fprintf(stderr, "submit_task failed: %s\n", o.text.c_str());
        std::exit(1);
      }
    }
  };

  std::vector<double> uncached, cached, one_uncached, one_cached;
  for (int round = 0; round < rounds; ++round) {
    const auto refs = fresh_references(dir.path(), round);
    Clock::time_point t0 = Clock::now();
    submit_all(refs);
    uncached.push_back(ms_since(t0));
    t0 = Clock::now();
    // Passes the very same paths again, with nothing touching the files in between; new copies
    // here would turn this into a second uncached pass.
    submit_all(refs);
    cached.push_back(ms_since(t0));

    // Adding 1000 gives names such as ref_1000_0.jpg, which the submissions haven't used, so the
    // first conversion below starts uncached. Only the first of the 12 copies is converted.
    const auto single = fresh_references(dir.path(), 1000 + round);
    t0 = Clock::now();
    (void)media::image_file_to_data_url(single[0]);
    one_uncached.push_back(ms_since(t0));
    // The clock restarts so that the second conversion of the same file is timed alone.
    t0 = Clock::now();
    (void)media::image_file_to_data_url(single[0]);
    one_cached.push_back(ms_since(t0));
  }
  const double u = median(uncached), c = median(cached);
  std::printf("%d submissions x %d references (sample photos, %d rounds, medians)\n", kSubmissions, kReferences, rounds);
  std::printf("  uncached: %8.1f ms\n  cached:   %8.1f ms\n  cached / uncached: %.3f\n", u, c, c / u);
  std::printf("one conversion: uncached %.2f ms, cached %.4f ms (ratio %.4f)\n", median(one_uncached),
              median(one_cached), median(one_cached) / median(one_uncached));
  // For comparison, the default 3 rounds make 3 x 2 x 4 = 24 submissions.
  std::printf("requests sent: %zu\n", fake.request_count());
  return 0;
}

}  // namespace
}  // namespace lumidra::tasks

int main(int argc, char** argv) { return lumidra::tasks::main_impl(argc, argv); }
