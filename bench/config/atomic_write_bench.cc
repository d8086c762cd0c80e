// Latency of the atomic JSON write (atomic_write_json of a free value, as the
// stores call it, nothing vouched for by the caller) for records of about
// 4 KiB, 1 MiB and 10 MiB, split into its phases: serialise + write + fsync of
// the temporary file (one phase: the text streams into the file), backup
// (judging the current file and the atomic copy, a hard link here), and
// rename + folder fsync. The reference is a bare write + fsync +
// rename + folder fsync of the same bytes after each atomic write, which like
// the atomic write frees the file its rename replaces after its clock. Each
// run reports median and p95 per phase (counters, microseconds); the summary
// prints the atomic write's total as a ratio to the bare write (min, median, p95).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config/atomic_store.h"
#include "json/record.h"
#include "json/value.h"
#include "lib/process_heap.h"

namespace {

namespace fs = std::filesystem;
namespace json = lumidra::json;
namespace config = lumidra::config;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kSizes[] = {4 * 1024, 1024 * 1024, 10 * 1024 * 1024};

// A record-like document: a list of entries with ids and texts.
json::Value make_record(std::size_t bytes) {
  json::Value items = json::Value::array();
  std::size_t made = 0;
  for (int i = 0; made < bytes; ++i) {
    std::string text(200, static_cast<char>('a' + i % 26));
    json::Value item = json::Value::object({{"id", "item-" + std::to_string(i)}, {"text", text}, {"n", i}});
    made += json::to_compact(item).size() + 1;
    items.push_back(std::move(item));
  }
  return json::Value::object({{"schemaVersion", 1}, {"items", std::move(items)}});
}

const json::Value& record(std::int64_t bytes) {
  static std::map<std::int64_t, json::Value> cache;
  auto it = cache.find(bytes);
  if (it == cache.end()) it = cache.emplace(bytes, make_record(static_cast<std::size_t>(bytes))).first;
  return it->second;
}

fs::path bench_dir() {
  static fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "lumidra-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return fs::path(pattern);
  }();
  return dir;
}

double us(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1000.0; }

struct Samples {
  std::vector<double> values;
  double percentile(double p) {
    std::sort(values.begin(), values.end());
    if (values.empty()) return 0;
    std::size_t i = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[i];
  }
};

// Min, median and p95 of the totals, for the summary.
struct Total {
  double min, median, p95;
};
std::map<std::string, Total>& totals() {
  static std::map<std::string, Total> t;
  return t;
}

void report(benchmark::State& state, const std::string& phase, Samples& s) {
  state.counters[phase + "_med_us"] = s.percentile(0.5);
  state.counters[phase + "_p95_us"] = s.percentile(0.95);
}

// write + fsync + rename + folder fsync of `text` over `target`, the reference;
// its time. The file the rename replaces is held open and closed once the
// clock has stopped, as the atomic write hands that close to a thread.
std::chrono::nanoseconds bare_write(const fs::path& target, const std::string& text) {
  fs::path temporary = target;
  temporary += ".tmp";
  Clock::time_point start = Clock::now();
  int replaced = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0)
    std::abort();
  ::close(fd);
  if (::rename(temporary.c_str(), target.c_str()) != 0) std::abort();
  int dir = ::open(bench_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::fsync(dir);
  ::close(dir);
  Clock::time_point end = Clock::now();
  if (replaced >= 0) ::close(replaced);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(end - start);
}

// Each atomic write is followed by the reference write of the same bytes, so
// the two meet the same load on the machine.
void BM_AtomicWrite(benchmark::State& state) {
  const json::Value& value = record(state.range(0));
  const std::string text = json::write(value);
  fs::path target = bench_dir() / ("atomic-" + std::to_string(state.range(0)) + ".json");
  fs::path bare_target = bench_dir() / ("bare-" + std::to_string(state.range(0)) + ".json");
  Samples write, backup, replace, total, bare;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    config::AtomicWriteTimings timings;
    if (!config::atomic_write_json(target, value, &timings).ok()) std::abort();
    Clock::time_point end = Clock::now();
    write.values.push_back(us(timings.write_and_sync));
    backup.values.push_back(us(timings.backup));
    replace.values.push_back(us(timings.replace));
    total.values.push_back(us(end - start));
    // The replaced backup is freed after the write returns; the reference
    // runs once that is done, undisturbed.
    lumidra::wait_for_replaced_files_freed();
    bare.values.push_back(us(bare_write(bare_target, text)));
  }
  report(state, "serialise_write_fsync", write);
  report(state, "backup", backup);
  report(state, "rename", replace);
  report(state, "total", total);
  report(state, "bare_total", bare);
  totals()["atomic/" + std::to_string(state.range(0))] = {total.percentile(0), total.percentile(0.5), total.percentile(0.95)};
  totals()["bare/" + std::to_string(state.range(0))] = {bare.percentile(0), bare.percentile(0.5), bare.percentile(0.95)};
}

void sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t size : kSizes) b->Arg(size);
  b->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_AtomicWrite)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
  lumidra::lib::bound_process_heap();  // as the application sets up its process
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\natomic write total / bare write+fsync+rename (same bytes, same run)\n");
  for (std::int64_t size : kSizes) {
    auto atomic = totals().find("atomic/" + std::to_string(size));
    auto bare = totals().find("bare/" + std::to_string(size));
    if (atomic == totals().end() || bare == totals().end() || bare->second.min <= 0) continue;
    const Total& a = atomic->second;
    const Total& r = bare->second;
    std::printf("  %8lld bytes: min %.2fx, median %.2fx (%.0f vs %.0f us), p95 %.2fx\n", static_cast<long long>(size),
                a.min / r.min, a.median / r.median, a.median, r.median, a.p95 / r.p95);
  }
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  benchmark::Shutdown();
  return 0;
}
