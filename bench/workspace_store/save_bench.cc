// save_workspace_data latency on generated workspaces of about 1, 10 and 60
// MB, against writing the same bytes with a bare write + fsync + rename in
// the same run. The bare write, like the save, keeps the file its rename
// replaces open and frees it after its clock stops (freeing a large file
// costs about as much as writing a fair part of it). Each benchmark reports
// min, median and p95 in milliseconds, the fsync time of the bare write
// apart, and the ratios of the mins and of the medians. The save
// serialises straight into its temporary file, so its serialising is in
// serialise_write_fsync_ms. BM_FirstSaveAfterLoad is the first save after a
// load, which the load's read vouches for as the last save's write does.
//
//   build/release/bench/workspace_store/workspace_store_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "common/io.h"
#include "common/unique_fd.h"
#include "lib/process_heap.h"
#include "support/temp_dir.h"
#include "workspace/fixtures.h"
#include "workspace/workspace.h"
#include "workspace_store/workspace_codec.h"
#include "workspace_store/workspace_store.h"

namespace lumidra::workspace_store {
namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double ratio(double ours, double reference) { return reference > 0 ? ours / reference : 0; }

struct Samples {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  double min() { return quantile(0); }
  double quantile(double q) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    std::size_t i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
  }
};

// write + fsync + rename + folder fsync of `text`, the reference. The file
// the rename replaces is held open across it and closed once the clock has
// stopped, as the save hands that close to a thread of its own.
struct BareTimes {
  double write, fsync, rename;
};
BareTimes bare_write(const std::filesystem::path& dir, const std::string& text) {
  auto tmp = dir / "bare.json.tmp";
  auto target = dir / "bare.json";
  Clock::time_point t0 = Clock::now();
  UniqueFd replaced(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + off, text.size() - off);
    if (n <= 0) std::abort();
    off += static_cast<std::size_t>(n);
  }
  Clock::time_point t1 = Clock::now();
  if (::fsync(fd.get()) != 0) std::abort();
  fd.close();
  Clock::time_point t2 = Clock::now();
  if (::rename(tmp.c_str(), target.c_str()) != 0) std::abort();
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  (void)::fsync(d.get());
  Clock::time_point t3 = Clock::now();
  replaced.close();
  return {ms(t1 - t0), ms(t2 - t1), ms(t3 - t2)};
}

// A generated workspace of the benchmark's size, saved once into a folder on
// the data disk (not in memory) through `recovery`.
struct SavedWorkspace {
  std::optional<WorkspaceData> doc;
  test::TempDir dir;
  std::filesystem::path file = dir / "workspace.json";
  std::string text;
};
bool save_once(benchmark::State& state, SavedWorkspace& w, WorkspaceRecoveryState& recovery) {
  auto fixture = workspace::fixtures::make_workspace(static_cast<std::size_t>(state.range(0)) * 1000 * 1000);
  auto doc = workspace::read_bytes<WorkspaceData>(fixture.json);
  if (!doc.ok()) {
    state.SkipWithError(doc.message().c_str());
    return false;
  }
  w.doc = std::move(doc).value();
  (void)get_workspace_data_blocking(w.file, recovery);
  if (!save_workspace_data_blocking(*w.doc, w.file, recovery).ok()) {
    state.SkipWithError("first save failed");
    return false;
  }
  w.text = write_workspace_compact(*w.doc);
  return true;
}

void BM_SaveWorkspace(benchmark::State& state) {
  SavedWorkspace w;
  WorkspaceRecoveryState recovery;
  if (!save_once(state, w, recovery)) return;

  Samples save, bare, bare_fsync, check, temp_write, backup, replace;
  for (auto _ : state) {
    SaveTimings t;
    Clock::time_point a = Clock::now();
    Status s = save_workspace_data_blocking(*w.doc, w.file, recovery, &t);
    Clock::time_point b = Clock::now();
    if (!s.ok()) {
      state.SkipWithError(s.message().c_str());
      return;
    }
    // The old backup the save replaced is freed after it returns; the bare
    // write runs once that is done, undisturbed, and frees its own after.
    wait_for_replaced_files_freed();
    BareTimes r = bare_write(w.dir.path(), w.text);
    double total = ms(b - a);
    state.SetIterationTime(total / 1000.0);
    save.add(total);
    bare.add(r.write + r.fsync + r.rename);
    bare_fsync.add(r.fsync);
    check.add(ms(t.check));
    temp_write.add(ms(t.write.write_and_sync));
    backup.add(ms(t.write.backup));
    replace.add(ms(t.write.replace));
  }
  const double save_median = save.quantile(0.5);
  const double bare_median = bare.quantile(0.5);
  state.counters["bytes_MB"] = static_cast<double>(w.text.size()) / 1e6;
  state.counters["save_min_ms"] = save.min();
  state.counters["save_median_ms"] = save_median;
  state.counters["save_p95_ms"] = save.quantile(0.95);
  state.counters["bare_min_ms"] = bare.min();
  state.counters["bare_median_ms"] = bare_median;
  state.counters["bare_p95_ms"] = bare.quantile(0.95);
  state.counters["bare_fsync_ms"] = bare_fsync.quantile(0.5);
  state.counters["check_ms"] = check.quantile(0.5);
  state.counters["serialise_write_fsync_ms"] = temp_write.quantile(0.5);
  state.counters["bak_copy_ms"] = backup.quantile(0.5);
  state.counters["rename_ms"] = replace.quantile(0.5);
  state.counters["ratio_min"] = ratio(save.min(), bare.min());
  state.counters["ratio"] = ratio(save_median, bare_median);
}

// The first save after a load, each time in a fresh process state (as after
// a start), against the bare write of the same bytes.
void BM_FirstSaveAfterLoad(benchmark::State& state) {
  SavedWorkspace w;
  {
    WorkspaceRecoveryState seed;
    if (!save_once(state, w, seed)) return;
  }
  Samples save, bare;
  for (auto _ : state) {
    WorkspaceRecoveryState fresh;
    (void)get_workspace_data_blocking(w.file, fresh);
    Clock::time_point a = Clock::now();
    Status s = save_workspace_data_blocking(*w.doc, w.file, fresh);
    Clock::time_point b = Clock::now();
    if (!s.ok()) {
      state.SkipWithError(s.message().c_str());
      return;
    }
    wait_for_replaced_files_freed();
    BareTimes r = bare_write(w.dir.path(), w.text);
    state.SetIterationTime(ms(b - a) / 1000.0);
    save.add(ms(b - a));
    bare.add(r.write + r.fsync + r.rename);
  }
  const double save_median = save.quantile(0.5);
  const double bare_median = bare.quantile(0.5);
  state.counters["first_save_min_ms"] = save.min();
  state.counters["first_save_median_ms"] = save_median;
  state.counters["bare_min_ms"] = bare.min();
  state.counters["bare_median_ms"] = bare_median;
  state.counters["ratio_min"] = ratio(save.min(), bare.min());
  state.counters["ratio"] = ratio(save_median, bare_median);
}

BENCHMARK(BM_SaveWorkspace)->Arg(1)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveWorkspace)->Arg(10)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveWorkspace)->Arg(60)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstSaveAfterLoad)->Arg(60)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lumidra::workspace_store

int main(int argc, char** argv) {
  lumidra::lib::bound_process_heap();  // as the application sets up its process
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
