// The JSON core's free value against nlohmann::json on the same bytes, in
// the same run: reading (parse into a tree), writing (compact and indented)
// and the heap the tree holds. Documents: generated workspaces of about 1, 10
// and 60 MB (history with long texts, base64 thumbnails, float-heavy canvas
// checkpoints). The summary prints each figure as a ratio.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "json/value.h"
#include "support/bench_support.h"
#include "support/setup.h"
#include "workspace/fixtures.h"

namespace {

namespace json = lumidra::json;
using lumidra::bench::run;

constexpr size_t kSizes[] = {1'000'000, 10'000'000, 60'000'000};

const std::string& fixture(size_t bytes) {
  static std::map<size_t, std::string> cache;
  auto it = cache.find(bytes);
  if (it == cache.end()) it = cache.emplace(bytes, lumidra::workspace::fixtures::make_workspace(bytes).json).first;
  return it->second;
}

const std::string& input(const benchmark::State& state) { return fixture(static_cast<size_t>(state.range(0))); }

void BM_OursParse(benchmark::State& state) {
  const std::string& in = input(state);
  run(state, in, [&] {
    auto v = json::parse_bytes(in);
    if (!v.ok()) std::abort();
    benchmark::DoNotOptimize(v);
  });
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& in = input(state);
  run(state, in, [&] {
    auto v = nlohmann::json::parse(in);
    benchmark::DoNotOptimize(v);
  });
}

void BM_OursWrite(benchmark::State& state) {
  const std::string& in = input(state);
  json::Value v = *json::parse_bytes(in);
  run(state, in, [&] {
    std::string out = json::to_compact(v);
    benchmark::DoNotOptimize(out);
  });
}

void BM_NlohmannDump(benchmark::State& state) {
  const std::string& in = input(state);
  nlohmann::json v = nlohmann::json::parse(in);
  run(state, in, [&] {
    std::string out = v.dump();
    benchmark::DoNotOptimize(out);
  });
}

void BM_OursWriteIndented(benchmark::State& state) {
  const std::string& in = input(state);
  json::Value v = *json::parse_bytes(in);
  run(state, in, [&] {
    std::string out = json::to_indented(v);
    benchmark::DoNotOptimize(out);
  });
}

void BM_NlohmannDumpIndented(benchmark::State& state) {
  const std::string& in = input(state);
  nlohmann::json v = nlohmann::json::parse(in);
  run(state, in, [&] {
    std::string out = v.dump(2);
    benchmark::DoNotOptimize(out);
  });
}

void sizes(benchmark::internal::Benchmark* b) {
  for (size_t s : kSizes) b->Arg(static_cast<int64_t>(s));
  b->Unit(benchmark::kMillisecond)->MinTime(0.5);
}

BENCHMARK(BM_OursParse)->Apply(sizes);
BENCHMARK(BM_NlohmannParse)->Apply(sizes);
BENCHMARK(BM_OursWrite)->Apply(sizes);
BENCHMARK(BM_NlohmannDump)->Apply(sizes);
BENCHMARK(BM_OursWriteIndented)->Apply(sizes);
BENCHMARK(BM_NlohmannDumpIndented)->Apply(sizes);

// Heap held by the finished tree (not the parser's scratch), in MB.
template <class Parse>
double tree_mb(Parse parse) {
  long long base = lumidra::bench::live_heap_bytes();
  auto tree = parse();
  double held = static_cast<double>(lumidra::bench::live_heap_bytes() - base) / 1e6;
  benchmark::DoNotOptimize(tree);
  return held;
}

void print_ratios(const lumidra::bench::FigureReporter& figures) {
  std::printf("\nours against nlohmann::json on the same bytes (speed: nlohmann time / ours; memory: ours / nlohmann)\n");
  for (size_t s : kSizes) {
    const std::string& in = fixture(s);
    std::string arg = "/" + std::to_string(s);
    double mb = static_cast<double>(in.size()) / 1e6;
    std::printf("  %5.1f MB input\n", mb);
    struct Pair {
      const char* label;
      const char* ours;
      const char* theirs;
    } pairs[] = {{"read", "BM_OursParse", "BM_NlohmannParse"},
                 {"write compact", "BM_OursWrite", "BM_NlohmannDump"},
                 {"write indented", "BM_OursWriteIndented", "BM_NlohmannDumpIndented"}};
    for (const Pair& p : pairs) {
      const auto* ours = figures.find(p.ours + arg);
      const auto* theirs = figures.find(p.theirs + arg);
      if (!ours || !theirs) continue;
      std::printf("    %-15s ours %7.1f MB/s  nlohmann %7.1f MB/s  speed %.2fx\n", p.label,
                  mb / (ours->ns_per_iter / 1e3), mb / (theirs->ns_per_iter / 1e3),
                  theirs->ns_per_iter / ours->ns_per_iter);
    }
    double ours_tree = tree_mb([&] { return json::parse_bytes(in); });
    double their_tree = tree_mb([&] { return nlohmann::json::parse(in); });
    std::printf("    %-15s ours %7.1f MB (%.2fx input)  nlohmann %7.1f MB (%.2fx input)  memory %.2fx\n", "value tree",
                ours_tree, ours_tree / mb, their_tree, their_tree / mb, ours_tree / their_tree);
    const auto* ours = figures.find("BM_OursParse" + arg);
    const auto* theirs = figures.find("BM_NlohmannParse" + arg);
    if (ours && theirs)
      std::printf("    %-15s ours %7.1f MB (%.2fx input)  nlohmann %7.1f MB  memory %.2fx\n", "read peak",
                  ours->peak_mb, ours->peak_mb / mb, theirs->peak_mb, ours->peak_mb / theirs->peak_mb);
  }
}

}  // namespace

int main(int argc, char** argv) {
  lumidra::bench::keep_freed_heap();
  benchmark::Initialize(&argc, argv);
  lumidra::bench::FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  benchmark::Shutdown();
  return 0;
}
