#pragma once
// One instance per user: a Unix socket in the user's private runtime folder.
// The first process binds it (under a lock, so two simultaneous starts make
// exactly one primary); a later one connects, asks the primary to show its
// window and ends. Peers of another user are refused on both sides.

#include <filesystem>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace lumidra::lib {

class SingleInstance {
 public:
  enum class Role { primary, handed_over };

  // `runtime_dir`: $XDG_RUNTIME_DIR, or empty for a private folder under /tmp.
  // handed_over: a running instance was asked to show itself; this process
  // should end with exit code 0 without touching anything else.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& runtime_dir,
                                                          std::string_view app_id, Role& role);

  // Readable when a later launch knocks; call accept_pending() then.
  int listen_fd() const { return listen_.get(); }

  // Accepts every waiting peer; true when at least one of this user asked to
  // be shown. Never blocks.
  bool accept_pending();

  ~SingleInstance();

 private:
  SingleInstance() = default;
  UniqueFd lock_;
  UniqueFd listen_;
  std::filesystem::path socket_path_;
};

// The folder holding the socket: `runtime_dir` when it is a folder of this
// user that nobody else may enter, else /tmp/<app_id>-<uid> (made 0700).
Result<std::filesystem::path> instance_dir(const std::filesystem::path& runtime_dir, std::string_view app_id);

}  // namespace lumidra::lib
