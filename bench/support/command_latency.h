#pragma once
// A local command's latency through a dispatcher, for the benchmarks that set
// it against calls waiting in flight (header only; link lumidra_testsupport).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

}  // namespace lumidra::bench
