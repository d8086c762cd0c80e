#pragma once
// Launch timings for the launch benchmark: when $LUMIDRA_LAUNCH_TRACE names a
// file, each start-up step appends "<step> <CLOCK_MONOTONIC ns>" to it. It
// only records times; nothing the app does depends on it.

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/unique_fd.h"

namespace lumidra::platform {

class LaunchTrace {
 public:
  // Null unless the variable names a file that could be opened.
  static std::unique_ptr<LaunchTrace> from_environment();

  static std::int64_t now_ns();
  // CLOCK_REALTIME minus CLOCK_MONOTONIC, for times the page gives as wall-clock milliseconds.
  static std::int64_t wall_offset_ns();

  void mark(std::string_view step) { mark_at(step, now_ns()); }
  void mark_at(std::string_view step, std::int64_t monotonic_ns);

 private:
  explicit LaunchTrace(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace lumidra::platform
