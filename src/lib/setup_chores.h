#pragma once
// The start-up chores, run once before the first command: the sweep of
// expired assistant-attachment turn folders and the launch record. (The
// window-reveal fallback is the platform's, see platform/window.h.)

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "common/result.h"

namespace lumidra::lib {

using SystemClock = std::function<std::chrono::system_clock::time_point()>;

struct SweepEnv {
  std::filesystem::path attachments_root;  // <data dir>/assets/assistant-attachments
  SystemClock now = [] { return std::chrono::system_clock::now(); };
  std::function<Status(const std::filesystem::path&)> ensure_safe_path;
  // Removes one turn folder by its name under the root; refuses a name that
  // is not a canonical UUID with "附件轮次编号必须使用规范 UUID。".
  std::function<Status(const std::filesystem::path& root, const std::string& name)> remove_turn_dir;
};

inline constexpr std::chrono::seconds kAttachmentTurnExpiry{86400};

// Removes turn folders whose newest change is older than a day. A folder it
// refuses (or cannot remove) is left and the sweep goes on with the others,
// so one bad folder cannot keep every later one for good; a problem with the
// root itself ends it. Returns the first problem, and appends every problem
// to `problems` when given (run_setup_chores writes each to standard error).
// A missing root is no problem.
Status sweep_expired_attachment_turns(const SweepEnv& env, std::vector<std::string>* problems = nullptr);

// The default turn-folder removal: canonical UUID names only, folder removed
// with everything in it.
Status remove_attachment_turn_dir(const std::filesystem::path& root, const std::string& name);

// Creates the data directory and writes "desktop-launch.json" in place with
// {"exePath":"..."}; every failure is silently skipped (false).
bool write_launch_record(const std::filesystem::path& data_dir, const std::filesystem::path& exe_path,
                         const std::function<Status(const std::filesystem::path&)>& create_dirs);

// The running executable's path (procfs), or empty.
std::filesystem::path current_executable();

struct SetupEnv {
  std::filesystem::path data_dir;
  std::filesystem::path exe_path;
  SweepEnv sweep;
  std::function<Status(const std::filesystem::path&)> create_dirs;
};

// Chores 1 and 2 in order; problems of the sweep go to `err` as one line.
void run_setup_chores(const SetupEnv& env, std::ostream& err);

}  // namespace lumidra::lib
