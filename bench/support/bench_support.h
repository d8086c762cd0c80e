#pragma once
// Benchmark helpers. Linking lumidra_bench_support replaces the global
// operator new/delete of the program with counting versions, so peak heap
// can be measured around one operation.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace lumidra::bench {

long long live_heap_bytes();
// Restarts the peak at the current live heap.
void reset_heap_peak();
long long heap_peak_bytes();

// The most heap fn held at once beyond what was live before it, in MB.
template <class Fn>
double peak_mb(Fn&& fn) {
  long long base = live_heap_bytes();
  reset_heap_peak();
  fn();
  return static_cast<double>(heap_peak_bytes() - base) / 1e6;
}

// Times fn over the input's bytes, with its peak heap (one extra run before
// timing) as the counter "peak_MB".
template <class Fn>
void run(benchmark::State& state, const std::string& input, Fn&& fn) {
  double peak = peak_mb(fn);
  for (auto _ : state) fn();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
  state.counters["peak_MB"] = peak;
  state.counters["input_MB"] = static_cast<double>(input.size()) / 1e6;
}

// A console reporter that also keeps each run's time and peak by name
// ("BM_Parse/1000000"), for the ratio summaries printed after the run.
class FigureReporter : public benchmark::ConsoleReporter {
 public:
  struct Figure {
    double ns_per_iter = 0;
    double peak_mb = 0;
  };
  void ReportRuns(const std::vector<Run>& runs) override;
  // nullptr when that benchmark did not run.
  const Figure* find(const std::string& name) const;

 private:
  std::map<std::string, Figure> figures_;
};

}  // namespace lumidra::bench
