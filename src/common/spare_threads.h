#pragma once
// Threads kept from one short job to the next. Starting a thread costs about
// as much as writing a quarter of a megabyte here, and one save of a large
// project starts several (the canvas's writers, the file's writer).

#include <functional>

namespace lumidra {

// Runs `job` on a kept thread that is idle, or on a new one: a job never
// waits behind another, so jobs may wait on each other. Up to a few threads
// are kept when idle. False, with `job` not run, only when no thread could be
// had at all; the caller then does the work itself. The caller waits for the
// job's end in its own way (the job must not outlive what it uses).
bool run_on_spare_thread(std::function<void()> job);

}  // namespace lumidra
