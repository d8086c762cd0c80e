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

  // `runtime_dir`: $XDG_RUNTIME_DIR, or empty for a private folder in the
  // user's cache folder (see instance_dir).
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
// user that nobody else may enter, else "<app_id>-instance" in the user's own
// cache folder (`cache_dir`; empty: $XDG_CACHE_HOME, else $HOME/.cache), made
// 0700 and checked to be this user's and private. Never a name in a shared
// folder such as /tmp, which another local user could take first.
Result<std::filesystem::path> instance_dir(const std::filesystem::path& runtime_dir, std::string_view app_id,
                                           const std::filesystem::path& cache_dir = {});

}  // namespace lumidra::lib
