// Typed reading and writing of whole workspaces against the JSON core's plain
// free-value parse of the same bytes, in the same run. Sizes: about 1, 10 and
// 60 MB of generated workspace. Throughput is MB/s of the document's bytes;
// peak is the most heap the operation held at once beyond what it started
// with, counted by the allocator hooks below. The summary at the end prints
// each operation as a ratio to the plain parse (time and peak).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "json/value.h"
#include "workspace/fixtures.h"
#include "workspace/workspace.h"

namespace {

std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void note_alloc(void* p) {
  if (!p) return;
  long long now = g_live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                  static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
void note_free(void* p) {
  if (p) g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}

}  // namespace

// The hooks pair malloc with free themselves.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using lumidra::workspace::WorkspaceData;
namespace fixtures = lumidra::workspace::fixtures;
namespace json = lumidra::json;

constexpr size_t kSizes[] = {1'000'000, 10'000'000, 60'000'000};

const std::string& fixture(size_t bytes) {
  static std::map<size_t, std::string> cache;
  auto it = cache.find(bytes);
  if (it == cache.end()) it = cache.emplace(bytes, fixtures::make_workspace(bytes).json).first;
  return it->second;
}

// Peak heap of one run of fn, beyond what was live before it.
template <class Fn>
double peak_mb(Fn&& fn) {
  long long base = g_live.load();
  g_peak.store(base);
  fn();
  return static_cast<double>(g_peak.load() - base) / 1e6;
}

template <class Fn>
void run(benchmark::State& state, const std::string& input, Fn&& fn) {
  double peak = peak_mb(fn);
  for (auto _ : state) fn();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
  state.counters["peak_MB"] = peak;
  state.counters["input_MB"] = static_cast<double>(input.size()) / 1e6;
}

void BM_PlainParse(benchmark::State& state) {
  const std::string& in = fixture(static_cast<size_t>(state.range(0)));
  run(state, in, [&] {
    auto v = json::parse_bytes(in);
    if (!v.ok()) std::abort();
    benchmark::DoNotOptimize(v);
  });
}

void BM_ReadBytes(benchmark::State& state) {
  const std::string& in = fixture(static_cast<size_t>(state.range(0)));
  run(state, in, [&] {
    auto d = lumidra::workspace::read_bytes<WorkspaceData>(in);
    if (!d.ok()) std::abort();
    benchmark::DoNotOptimize(d);
  });
}

void BM_ReadText(benchmark::State& state) {
  const std::string& in = fixture(static_cast<size_t>(state.range(0)));
  run(state, in, [&] {
    auto d = lumidra::workspace::read_text<WorkspaceData>(in);
    if (!d.ok()) std::abort();
    benchmark::DoNotOptimize(d);
  });
}

// The save command's path: the document arrives as a free value already.
void BM_ReadValue(benchmark::State& state) {
  const std::string& in = fixture(static_cast<size_t>(state.range(0)));
  json::Value value = *json::parse_bytes(in);
  run(state, in, [&] {
    auto d = lumidra::workspace::read_value<WorkspaceData>(value);
    if (!d.ok()) std::abort();
    benchmark::DoNotOptimize(d);
  });
}

void BM_WriteCompact(benchmark::State& state) {
  const std::string& in = fixture(static_cast<size_t>(state.range(0)));
  WorkspaceData doc = *lumidra::workspace::read_bytes<WorkspaceData>(in);
  run(state, in, [&] {
    std::string out = lumidra::workspace::write_compact(doc);
    benchmark::DoNotOptimize(out);
  });
}

void sizes(benchmark::internal::Benchmark* b) {
  for (size_t s : kSizes) b->Arg(static_cast<int64_t>(s));
  b->Unit(benchmark::kMillisecond)->MinTime(0.5);
}

BENCHMARK(BM_PlainParse)->Apply(sizes);
BENCHMARK(BM_ReadBytes)->Apply(sizes);
BENCHMARK(BM_ReadText)->Apply(sizes);
BENCHMARK(BM_ReadValue)->Apply(sizes);
BENCHMARK(BM_WriteCompact)->Apply(sizes);

// Keeps every run so the summary can divide by the plain parse of its size.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Figure {
    double ns_per_iter = 0;
    double peak_mb = 0;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      std::string name = run.benchmark_name();
      auto peak = run.counters.find("peak_MB");
      figures_[name] = {run.GetAdjustedRealTime(), peak == run.counters.end() ? 0.0 : double(peak->second)};
    }
  }
  void PrintRatios() const {
    std::printf("\nratio to the plain free-value parse of the same bytes (time, peak heap):\n");
    for (size_t s : kSizes) {
      std::string arg = "/" + std::to_string(s);
      auto base = figures_.find("BM_PlainParse" + arg);
      if (base == figures_.end()) continue;
      std::printf("  %5.1f MB  plain parse %.1f ms, peak %.1f MB\n", static_cast<double>(fixture(s).size()) / 1e6,
                  base->second.ns_per_iter, base->second.peak_mb);
      for (const char* op : {"BM_ReadBytes", "BM_ReadText", "BM_ReadValue", "BM_WriteCompact"}) {
        auto it = figures_.find(op + arg);
        if (it == figures_.end()) continue;
        std::printf("    %-16s time %.2fx  peak %.2fx\n", op + 3, it->second.ns_per_iter / base->second.ns_per_iter,
                    base->second.peak_mb > 0 ? it->second.peak_mb / base->second.peak_mb : 0.0);
      }
    }
  }

 private:
  std::map<std::string, Figure> figures_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
