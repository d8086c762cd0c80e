/*
 * Checks an installer file, starts it as a detached process and watches that it stays up. The
 * steps build on one another: verify_installer_file reads the file at a path, spawn_installer runs
 * that path and hands back a pid, and confirm_installer_running watches the pid through
 * poll_installer. Nothing is kept here between calls, so the caller carries the path and the pid.
 */
#include "app_update/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/io.h"
#include "common/sha256.h"
#include "app_update/update_state.h"

extern char** environ;

namespace lumidra::app_update {

Status verify_installer_file(const std::filesystem::path& path, const Installer& installer) {
  auto opened = open_regular_file(path);
  if (!opened.ok()) return make_error("verification: missing file");
  std::uint64_t length = opened->size();
  if (length != installer.size_bytes) return make_error("verification: size");
  Sha256 hasher;
  std::string buffer(65'536, '\0');
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(opened->fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(last_system_error_text());
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // The file can grow after its size was taken; stopping here bounds the read to the recorded
    // length plus at most one buffer.
    if (total > length) return make_error("verification: size");
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  if (total != length || !digest_matches(hasher.finish_hex(), installer.sha256))
    return make_error("verification: digest");
  return {};
}

Result<pid_t> spawn_installer(const std::filesystem::path& path) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // File actions run in the order added, so 0 to 2 already point at the null device when
  // everything from 3 up is closed.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Ignored signals and the blocked mask survive exec, so both are reset; otherwise the installer
  // would inherit this process's settings.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::string program = path.string();
  char p_arg[] = "/P", update_arg[] = "/UPDATE", r_arg[] = "/R";
  char* argv[] = {program.data(), p_arg, update_arg, r_arg, nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return make_error("installer launch failed");
  return pid;
}

// The look that reports exited also reaps the child, so asking again for the same pid makes
// waitpid fail and gives status_failed.
InstallerState poll_installer(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return InstallerState::running;
  if (r == pid && (WIFEXITED(status) || WIFSIGNALED(status))) return InstallerState::exited;
  return InstallerState::status_failed;
}

Status confirm_installer_running(pid_t pid, const std::function<void(std::chrono::milliseconds)>& sleep) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    switch (poll_installer(pid)) {
      case InstallerState::running:
        // The state is read before the clock, so success needs a live process seen at 500 ms or
        // later. An earlier exit is an error even with code 0.
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(500)) return {};
        sleep(std::chrono::milliseconds(50));
        break;
      case InstallerState::exited:
        return make_error("installer exited immediately");
      case InstallerState::status_failed:
        return make_error("installer status failed");
    }
  }
}

}  // namespace lumidra::app_update
