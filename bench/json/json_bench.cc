// The JSON core's free value against nlohmann::json on the same bytes, in
// the same run: reading (parse into a tree), writing (compact and indented)
// and the heap the tree holds. The read is also set against RapidJSON (as
// it comes, and with its UTF-8 check and full-precision numbers, which is
// what our reader always does) and simdjson's DOM parser; against the
// checked RapidJSON also in turns, round by round, the figure to judge by. Documents: generated workspaces of about 1, 10
// and 60 MB (history with long texts, base64 thumbnails, float-heavy canvas
// checkpoints). The summary prints each figure as a ratio.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <simdjson.h>
#include <string>
#include <vector>

#include "json/value.h"
#include "support/bench_support.h"
#include "lib/process_heap.h"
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

template <unsigned Flags>
void BM_RapidParse(benchmark::State& state) {
  const std::string& in = input(state);
  run(state, in, [&] {
    rapidjson::Document d;
    d.Parse<Flags>(in.data(), in.size());
    if (d.HasParseError()) std::abort();
    benchmark::DoNotOptimize(d);
  });
}

constexpr unsigned kRapidChecked = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag;

// simdjson at its best: one parser kept across documents, input padded
// beforehand.
void BM_SimdjsonParse(benchmark::State& state) {
  const std::string& in = input(state);
  simdjson::padded_string padded(in);
  simdjson::dom::parser parser;
  run(state, in, [&] {
    auto doc = parser.parse(padded);
    if (doc.error()) std::abort();
    benchmark::DoNotOptimize(doc);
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
BENCHMARK_TEMPLATE(BM_RapidParse, rapidjson::kParseDefaultFlags)->Name("BM_RapidParse")->Apply(sizes);
BENCHMARK_TEMPLATE(BM_RapidParse, kRapidChecked)->Name("BM_RapidParseChecked")->Apply(sizes);
BENCHMARK(BM_SimdjsonParse)->Apply(sizes);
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

// This thread's CPU time (page faults included), in seconds.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The read against RapidJSON (UTF-8 check, full precision) timed in turns,
// one parse of each per round, for about a second, in CPU time: the median
// of the rounds' ratios (their time / ours), which a busy machine sways far
// less than two runs' wall-clock times taken apart.
double paired_read_ratio(const std::string& in) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ratios;
  Clock::time_point until = Clock::now() + std::chrono::seconds(1);
  while (ratios.size() < 5 || Clock::now() < until) {
    double a = thread_seconds();
    {
      auto v = json::parse_bytes(in);
      if (!v.ok()) std::abort();
    }
    double b = thread_seconds();
    {
      rapidjson::Document d;
      d.Parse<kRapidChecked>(in.data(), in.size());
      if (d.HasParseError()) std::abort();
    }
    double c = thread_seconds();
    ratios.push_back((c - b) / (b - a));
  }
  std::nth_element(ratios.begin(), ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2), ratios.end());
  return ratios[ratios.size() / 2];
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
    // Speed against the other readers: their time / ours (above 1: ours is faster).
    struct Reader {
      const char* label;
      const char* name;
    } readers[] = {{"read vs RapidJSON (UTF-8 check, full precision)", "BM_RapidParseChecked"},
                   {"read vs RapidJSON (defaults)", "BM_RapidParse"},
                   {"read vs simdjson", "BM_SimdjsonParse"}};
    if (const auto* ours = figures.find("BM_OursParse" + arg)) {
      for (const Reader& r : readers) {
        const auto* theirs = figures.find(r.name + arg);
        if (!theirs) continue;
        std::printf("    %-48s %7.1f MB/s  speed %.2fx\n", r.label, mb / (theirs->ns_per_iter / 1e3),
                    theirs->ns_per_iter / ours->ns_per_iter);
      }
      std::printf("    %-48s speed %.2fx (CPU time, median of rounds in turns)\n",
                  "read vs RapidJSON (UTF-8 check, full precision)", paired_read_ratio(in));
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
  lumidra::lib::bound_process_heap();  // as the application sets up its process
  benchmark::Initialize(&argc, argv);
  lumidra::bench::FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  benchmark::Shutdown();
  return 0;
}
