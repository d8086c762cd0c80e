/*
 * Counts the program's heap use by replacing the global operator new and delete, and keeps
 * benchmark figures for later lookup. Each allocation raises a live total and, if needed, the
 * peak; each release lowers the total. A measurement resets the peak to the live total, runs, then
 * reads the peak, so allocations of other threads meanwhile count too.
 */
#include "support/bench_support.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void note_alloc(void* p) {
  if (!p) return;
  // Uses the block's real size, not the requested one, so a delete without a size subtracts
  // exactly what was added.
  auto size = static_cast<long long>(malloc_usable_size(p));
  long long now = g_live.fetch_add(size) + size;
  long long peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once another thread has stored a higher one.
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
  // malloc(0) may return null, which would pass for exhausted memory.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  // Must precede free, as the size is read from the block.
  note_free(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace lumidra::bench {

long long live_heap_bytes() { return g_live.load(); }
void reset_heap_peak() { g_peak.store(g_live.load()); }
long long heap_peak_bytes() { return g_peak.load(); }

void FigureReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    // Skips aggregates such as means; a repeated name keeps its last run.
    if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
    auto peak = run.counters.find("peak_MB");
    // Keyed without the "/min_time:..." part: "BM_Parse/1000000".
    std::string name = run.benchmark_name();
    std::size_t extra = name.find("/min_time:");
    if (extra != std::string::npos) name.erase(extra);
    figures_[name] = {run.GetAdjustedRealTime(),
                                      peak == run.counters.end() ? 0.0 : double(peak->second)};
  }
}

const FigureReporter::Figure* FigureReporter::find(const std::string& name) const {
  auto it = figures_.find(name);
  return it == figures_.end() ? nullptr : &it->second;
}

}  // namespace lumidra::bench
