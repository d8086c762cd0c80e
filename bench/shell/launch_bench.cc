// Launch to window shown: from the exec of the real `lumidra` binary to its
// window being mapped (viewable) on the X server, against the reference
// GTK + WebKitGTK program with a 1 KB page (shown at once, and shown when
// its page has loaded), in the same run and the same X server. Runs
// alternate; every program gets a private HOME and runtime folder, warmed by
// one discarded run (the first, cold run is printed too). The app's start-up
// steps (its launch trace) are printed as medians after its exec.
//
//   xvfb-run -a -s "-screen 0 1400x900x24" build/release/bench/shell/launch_bench [runs] [other]
//
// `other`: another build of `lumidra`, run alternately with this one against
// the same reference (a before and after under the same load).
//
// The app shows its window when the interface has rendered, or after its
// fallback delay; the reference shows its window without waiting for a page
// of that size. A program whose window is not viewable within the bound ends
// the benchmark with what was waited for and exit code 1.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/app_process.h"
#include "shell/quantile.h"
#include "support/temp_dir.h"

namespace {
using namespace lumidra;
using lumidra::bench::quantile;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, as the app's trace

constexpr auto kShownLimit = 30s;
constexpr auto kExitLimit = 10s;
constexpr auto kTraceLimit = 3s;

struct Program {
  std::string name;
  std::vector<std::string> argv;
  bool is_app = false;
  std::filesystem::path home;
  std::vector<double> ms;
  double cold_ms = 0;
  // The app's start-up steps: milliseconds after exec, one entry per run.
  std::map<std::string, std::vector<double>> steps;
};

// The first time of each step in a trace file, in ms after `start`.
std::map<std::string, double> read_trace(const std::filesystem::path& file, Clock::time_point start) {
  std::map<std::string, double> out;
  std::ifstream in(file);
  std::string line;
  double origin = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count());
  while (std::getline(in, line)) {
    auto space = line.rfind(' ');
    if (space == std::string::npos) continue;
    double ns = std::strtod(line.c_str() + space + 1, nullptr);
    out.try_emplace(line.substr(0, space), (ns - origin) / 1e6);
  }
  return out;
}

bool trace_has(const std::filesystem::path& file, const std::string& prefix, const std::string& inside = "") {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(prefix) && line.find(inside) != std::string::npos) return true;
  }
  return false;
}

// One launch: the milliseconds to a viewable window; exits the benchmark when
// there is none within the bound.
double launch(test::XProbe& x, Program& p, int run) {
  auto vars = test::private_home_env(p.home, p.home / "run");
  std::filesystem::path trace = p.home / ("trace-" + std::to_string(run) + ".txt");
  if (p.is_app) vars["LUMIDRA_LAUNCH_TRACE"] = trace.string();
  auto env = test::environment_with(vars);
  auto start = Clock::now();
  test::ChildProcess child(p.argv, env);
  if (!child.started()) {
    std::fprintf(stderr, "launch_bench: %s: cannot start %s\n", p.name.c_str(), p.argv[0].c_str());
    std::exit(1);
  }
  unsigned long w = 0;
  bool shown = test::wait_until(
      [&] { return (w != 0 || (w = x.find_window(child.pid(), "main")) != 0) && x.viewable(w); }, kShownLimit);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!shown) {
    auto code = child.wait_exit(0ms);
    std::fprintf(stderr,
                 "launch_bench: %s (run %d): no viewable X window of pid %d with WM_WINDOW_ROLE \"main\" within %lld s "
                 "(%s; the process %s)\n",
                 p.name.c_str(), run, static_cast<int>(child.pid()), static_cast<long long>(kShownLimit.count()),
                 w ? "the window exists but is not mapped" : "no such window",
                 code ? ("ended with code " + std::to_string(*code)).c_str() : "still runs");
    std::exit(1);
  }
  if (p.is_app) {
    // The page's own timings are read once the window is mapped.
    test::wait_until([&] { return trace_has(trace, "page "); }, kTraceLimit);
    // The first frame's text asks for its font slices just after: waited for (bounded) so they are counted.
    test::wait_until([&] { return trace_has(trace, "request ", ".otf "); }, kTraceLimit);
    for (const auto& [step, at] : read_trace(trace, start)) p.steps[step].push_back(at);
  }
  // Ended by signal: a close request while the interface still boots is
  // held by its close guard (nothing read yet to save), which then asks a
  // question nobody here answers.
  ::kill(child.pid(), SIGTERM);
  if (!child.wait_exit(kExitLimit)) {
    std::fprintf(stderr, "launch_bench: %s (run %d): still running %lld s after SIGTERM; killed\n", p.name.c_str(),
                 run, static_cast<long long>(kExitLimit.count()));
  }
  std::fprintf(stderr, "  run %d %-26s %6.0f ms\n", run, p.name.c_str(), ms);
  // Its web processes end once they see it gone.
  std::this_thread::sleep_for(300ms);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 9;

  test::XProbe x;
  if (!x.ok()) {
    std::fprintf(stderr, "needs a display: run under xvfb-run -a\n");
    return 1;
  }
  test::TempDir dir;
  std::vector<Program> programs = {
      {"lumidra", {LUMIDRA_APP}, true, dir / "app", {}, 0, {}},
      {"reference, shown at once", {LUMIDRA_REFERENCE_WINDOW}, false, dir / "ref", {}, 0, {}},
      {"reference, shown on load", {LUMIDRA_REFERENCE_WINDOW, "--show-on-load"}, false, dir / "ref-load", {}, 0, {}},
  };
  if (argc > 2) programs.push_back({"lumidra, other build", {argv[2]}, true, dir / "other", {}, 0, {}});
  for (auto& p : programs) {
    p.cold_ms = launch(x, p, 0);
    p.steps.clear();
  }
  for (int i = 1; i <= runs; ++i) {
    for (auto& p : programs) p.ms.push_back(launch(x, p, i));
  }
  double ref = quantile(programs[1].ms, 0.5);
  double ref_min = quantile(programs[1].ms, 0);
  std::printf("%-26s %5s %9s %11s %9s %9s %9s %9s\n", "program", "runs", "cold_ms", "median_ms", "min_ms", "max_ms",
              "median_x", "min_x");
  for (const auto& p : programs) {
    double med = quantile(p.ms, 0.5), min = quantile(p.ms, 0);
    std::printf("%-26s %5zu %9.0f %11.0f %9.0f %9.0f %9.2f %9.2f\n", p.name.c_str(), p.ms.size(), p.cold_ms, med, min,
                quantile(p.ms, 1), ref > 0 ? med / ref : 0, ref_min > 0 ? min / ref_min : 0);
  }
  // The app's steps in the order they happen (by median).
  std::vector<std::pair<double, std::string>> order;
  for (const auto& [step, at] : programs[0].steps) order.emplace_back(quantile(at, 0.5), step);
  std::sort(order.begin(), order.end());
  std::printf("\nlumidra start-up steps, ms after exec (median, min, runs)\n");
  for (const auto& [med, step] : order) {
    const auto& at = programs[0].steps[step];
    std::printf("%8.0f %8.0f %3zu  %s\n", med, quantile(at, 0), at.size(), step.c_str());
  }
  // The font slices the start fetched: only those of the interface's own texts are expected.
  std::size_t font_requests = 0, font_files = 0;
  for (const auto& [step, at] : programs[0].steps) {
    if (!step.starts_with("request ") || !step.ends_with(".otf")) continue;
    font_requests += at.size();
    font_files += 1;
  }
  std::printf("\nfont files requested at start: %.1f a run (%zu files in all %zu runs)\n",
              programs[0].ms.empty() ? 0.0 : static_cast<double>(font_requests) / static_cast<double>(programs[0].ms.size()),
              font_files, programs[0].ms.size());
  // The last web processes end just after their program; their folders go
  // with `dir`.
  std::this_thread::sleep_for(2s);
  return 0;
}
