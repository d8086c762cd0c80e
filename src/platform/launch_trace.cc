/*
 * Appends named time stamps to a trace file for measuring start-up. from_environment opens the
 * file and returns null when tracing is off, so callers test the pointer before marking; mark_at
 * then writes one text line per step.
 */
#include "platform/launch_trace.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace lumidra::platform {

namespace {
std::int64_t clock_ns(clockid_t id) {
  struct timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
}  // namespace

std::unique_ptr<LaunchTrace> LaunchTrace::from_environment() {
  const char* path = std::getenv("LUMIDRA_LAUNCH_TRACE");
  if (!path || !*path) return nullptr;
  // O_APPEND keeps the lines of earlier runs, and O_CLOEXEC keeps the descriptor out of programs
  // started with exec.
  UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd) return nullptr;
  return std::unique_ptr<LaunchTrace>(new LaunchTrace(std::move(fd)));
}

std::int64_t LaunchTrace::now_ns() { return clock_ns(CLOCK_MONOTONIC); }

std::int64_t LaunchTrace::wall_offset_ns() { return clock_ns(CLOCK_REALTIME) - clock_ns(CLOCK_MONOTONIC); }

void LaunchTrace::mark_at(std::string_view step, std::int64_t monotonic_ns) {
  std::string line(step);
  line += ' ';
  line += std::to_string(monotonic_ns);
  line += '\n';
  // One write per line (O_APPEND): lines from other threads never interleave.
  [[maybe_unused]] auto n = ::write(fd_.get(), line.data(), line.size());
}

}  // namespace lumidra::platform
