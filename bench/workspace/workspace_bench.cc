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
#include <memory>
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

template <class Op>
void register_op(const char* name, Op op) {
  for (size_t size : kSizes) {
    std::string label = std::string(name) + "/" + std::to_string(size);
    benchmark::RegisterBenchmark(label.c_str(), [op, size](benchmark::State& state) {
      const std::string& in = fixture(size);
      auto fn = op(in);  // setup outside the timing; returns the timed step
      double peak = peak_mb(fn);
      for (auto _ : state) fn();
      state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
      state.counters["peak_MB"] = peak;
      state.counters["input_MB"] = static_cast<double>(in.size()) / 1e6;
    })->Unit(benchmark::kMillisecond)->MinTime(0.5);
  }
}

template <class R>
void keep(R&& r) {
  if (!r.ok()) std::abort();
  benchmark::DoNotOptimize(r);
}

void register_all() {
  register_op("BM_PlainParse", [](const std::string& in) { return [&in] { keep(json::parse_bytes(in)); }; });
  register_op("BM_ReadBytes", [](const std::string& in) {
    return [&in] { keep(lumidra::workspace::read_bytes<WorkspaceData>(in)); };
  });
  register_op("BM_ReadText", [](const std::string& in) {
    return [&in] { keep(lumidra::workspace::read_text<WorkspaceData>(in)); };
  });
  // The save command's path: the document arrives as a free value already.
  register_op("BM_ReadValue", [](const std::string& in) {
    auto value = std::make_shared<json::Value>(*json::parse_bytes(in));
    return [value] { keep(lumidra::workspace::read_value<WorkspaceData>(*value)); };
  });
  register_op("BM_WriteCompact", [](const std::string& in) {
    auto doc = std::make_shared<WorkspaceData>(*lumidra::workspace::read_bytes<WorkspaceData>(in));
    return [doc] {
      std::string out = lumidra::workspace::write_compact(*doc);
      benchmark::DoNotOptimize(out);
    };
  });
}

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
      // "BM_ReadBytes/1000000/min_time:0.500" -> "BM_ReadBytes/1000000"
      std::string name = run.benchmark_name();
      if (size_t cut = name.find("/min_time"); cut != std::string::npos) name.resize(cut);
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
  // Keep freed heap for reuse instead of mapping fresh pages for every large
  // buffer: on a virtual machine the page faults of a fresh 60 MB mapping
  // cost more than the writing itself and vary from run to run.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  register_all();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
