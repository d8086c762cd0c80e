// Launch to window shown: from the exec of the real `lumidra` binary to its
// window being mapped (viewable) on the X server, against the reference
// GTK + WebKitGTK program with a 1 KB page (shown at once, and shown when
// its page has loaded), in the same run and the same X server. Runs
// alternate; every program gets a private HOME and runtime folder, warmed by
// one discarded run (the first, cold run is printed too).
//
//   xvfb-run -a -s "-screen 0 1400x900x24" build/release/bench/shell/launch_bench [runs]
//
// The app shows its window when the interface has rendered, or after its
// fallback delay; the reference shows its window without waiting for a page
// of that size.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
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
using Clock = std::chrono::steady_clock;

struct Program {
  std::string name;
  std::vector<std::string> argv;
  bool is_app = false;
  std::filesystem::path home;
  std::vector<double> ms;
  double cold_ms = 0;
};

// One launch: the milliseconds to a viewable window, or a negative number.
double launch(test::XProbe& x, const Program& p) {
  auto env = test::environment_with(test::private_home_env(p.home, p.home / "run"));
  auto start = Clock::now();
  test::ChildProcess child(p.argv, env);
  if (!child.started()) return -1;
  unsigned long w = 0;
  bool shown = test::wait_until(
      [&] { return (w != 0 || (w = x.find_window(child.pid(), "main")) != 0) && x.viewable(w); }, 30s);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // Ending it: the app through its close button (twice: the page may keep
  // it once), the reference by signal.
  if (p.is_app && w) {
    x.request_close(w);
    if (!child.wait_exit(5s)) {
      x.request_close(w);
      child.wait_exit(20s);
    }
  } else {
    ::kill(child.pid(), SIGTERM);
    child.wait_exit(10s);
  }
  return shown ? ms : -1;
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
      {"lumidra", {LUMIDRA_APP}, true, dir / "app", {}, 0},
      {"reference, shown at once", {LUMIDRA_REFERENCE_WINDOW}, false, dir / "ref", {}, 0},
      {"reference, shown on load", {LUMIDRA_REFERENCE_WINDOW, "--show-on-load"}, false, dir / "ref-load", {}, 0},
  };
  for (auto& p : programs) p.cold_ms = launch(x, p);
  for (int i = 0; i < runs; ++i) {
    for (auto& p : programs) {
      double ms = launch(x, p);
      if (ms >= 0) p.ms.push_back(ms);
    }
  }
  double ref = quantile(programs[1].ms, 0.5);
  std::printf("%-26s %5s %9s %11s %9s %9s %9s\n", "program", "runs", "cold_ms", "median_ms", "min_ms", "max_ms",
              "median_x");
  for (const auto& p : programs) {
    double med = quantile(p.ms, 0.5);
    std::printf("%-26s %5zu %9.0f %11.0f %9.0f %9.0f %9.2f\n", p.name.c_str(), p.ms.size(), p.cold_ms, med,
                quantile(p.ms, 0), quantile(p.ms, 1), ref > 0 ? med / ref : 0);
  }
  // The last web processes end just after their program; their folders go
  // with `dir`.
  std::this_thread::sleep_for(2s);
  return 0;
}
