#pragma once
// Starting the verified installer: the file is checked once more (length,
// SHA-256), then started detached with the installer's three arguments
// "/P" "/UPDATE" "/R": posix_spawn with an argument vector (never a shell),
// a new session, the null device on stdin, stdout and stderr, no inherited
// descriptors, default signal dispositions. It must still run 500 ms later.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "app_update/manifest.h"
#include "common/result.h"

namespace lumidra::app_update {

// "verification: missing file", "verification: size", "verification: digest",
// or the system's text for a failed length query or read.
Status verify_installer_file(const std::filesystem::path& path, const Installer& installer);

// The started process, or "installer launch failed".
Result<pid_t> spawn_installer(const std::filesystem::path& path);

enum class InstallerState { running, exited, status_failed };
// One look without waiting; an ended process is reaped.
InstallerState poll_installer(pid_t pid);

// Polls every 50 ms (through `sleep`) until 500 ms have passed since the
// start: null when it still runs, else "installer exited immediately" or
// "installer status failed".
Status confirm_installer_running(pid_t pid, const std::function<void(std::chrono::milliseconds)>& sleep);

}  // namespace lumidra::app_update
