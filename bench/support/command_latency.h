#pragma once
// A local command's latency through a dispatcher, for the benchmarks that set
// it against calls waiting in flight (header only; link lumidra_testsupport).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "support/dispatch.h"

namespace lumidra::bench {

struct Latency {
  double median_ms = 0, p95_ms = 0;
};

// Calls `name` `samples` times one after another; a failed call ends the run.
inline Latency command_latency(lib::Dispatcher& d, const std::string& name, const std::string& payload = "{}",
                               int samples = 40) {
  std::vector<double> ms;
  for (int i = 0; i < samples; ++i) {
    auto start = std::chrono::steady_clock::now();
    lib::CallOutcome o = test::dispatch_call(d, name, payload).get();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!o.ok) {
      std::fprintf(stderr, "%s failed: %s\n", name.c_str(), o.text.c_str());
      std::exit(1);
    }
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 95 / 100]};
}

// How many of the calls have their reply already.
inline std::size_t answered(std::vector<std::future<lib::CallOutcome>>& calls) {
  std::size_t n = 0;
  for (auto& c : calls) n += c.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  return n;
}

// The two figures and the ratio of their medians, `note` after the ratio.
inline void print_against(const std::string& idle_what, const Latency& idle, const std::string& busy_what,
                          const Latency& busy, const std::string& note) {
  std::printf("%-52s median %.3f ms, p95 %.3f ms\n", (idle_what + ":").c_str(), idle.median_ms, idle.p95_ms);
  std::printf("%-52s median %.3f ms, p95 %.3f ms\n", (busy_what + ":").c_str(), busy.median_ms, busy.p95_ms);
  std::printf("ratio of the medians: %.2f (%s)\n", busy.median_ms / idle.median_ms, note.c_str());
}

}  // namespace lumidra::bench
