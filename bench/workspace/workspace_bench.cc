// Typed reading and writing of whole workspaces against the JSON core's plain
// free-value parse of the same bytes, in the same run. Sizes: about 1, 10 and
// 60 MB of generated workspace. Throughput is MB/s of the document's bytes;
// peak is the most heap the operation held at once beyond what it started
// with, counted by the allocator hooks of bench/support. The summary at the
// end prints each operation as a ratio to the plain parse (time and peak).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <functional>
#include <string>
#include <vector>

#include "json/value.h"
#include "support/bench_support.h"
#include "lib/process_heap.h"
#include "workspace/fixtures.h"
#include "workspace/workspace.h"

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

using lumidra::bench::run;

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

// Wall time of one run, in ms.
template <class Fn>
double time_ms(Fn&& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Time ratios come from the fastest of several interleaved runs of each
// operation, so that the load of a shared machine falls on all of them
// alike; peaks come from the benchmark runs above.
void print_ratios(const lumidra::bench::FigureReporter& figures) {
  constexpr int kRounds = 7;
  std::printf("\nratio to the plain free-value parse of the same bytes\n"
              "(time: fastest of %d interleaved runs; peak heap):\n", kRounds);
  for (size_t s : kSizes) {
    std::string arg = "/" + std::to_string(s);
    const auto* base = figures.find("BM_PlainParse" + arg);
    if (!base) continue;
    const std::string& in = fixture(s);
    json::Value value = *json::parse_bytes(in);
    WorkspaceData doc = *lumidra::workspace::read_bytes<WorkspaceData>(in);
    struct Op {
      const char* name;
      std::function<void()> run;
      double best = 1e300;
    };
    std::vector<Op> ops = {
        {"BM_PlainParse", [&] { benchmark::DoNotOptimize(json::parse_bytes(in)); }},
        {"BM_ReadBytes", [&] { benchmark::DoNotOptimize(lumidra::workspace::read_bytes<WorkspaceData>(in)); }},
        {"BM_ReadText", [&] { benchmark::DoNotOptimize(lumidra::workspace::read_text<WorkspaceData>(in)); }},
        {"BM_ReadValue", [&] { benchmark::DoNotOptimize(lumidra::workspace::read_value<WorkspaceData>(value)); }},
        {"BM_WriteCompact", [&] { benchmark::DoNotOptimize(lumidra::workspace::write_compact(doc)); }},
    };
    for (int round = 0; round < kRounds; ++round)
      for (Op& op : ops) op.best = std::min(op.best, time_ms(op.run));
    std::printf("  %5.1f MB  plain parse %.1f ms (%.0f MB/s), peak %.1f MB\n", static_cast<double>(in.size()) / 1e6,
                ops[0].best, static_cast<double>(in.size()) / 1e3 / ops[0].best, base->peak_mb);
    for (size_t i = 1; i < ops.size(); ++i) {
      const auto* it = figures.find(ops[i].name + arg);
      std::printf("    %-16s time %.2fx  peak %.2fx\n", ops[i].name + 3, ops[i].best / ops[0].best,
                  it && base->peak_mb > 0 ? it->peak_mb / base->peak_mb : 0.0);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  lumidra::lib::bound_process_heap();  // as the application sets up its process
  benchmark::Initialize(&argc, argv);
  lumidra::bench::FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  benchmark::Shutdown();
  return 0;
}
