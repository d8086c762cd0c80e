#pragma once
// A project library in a temporary folder, written byte by byte, and a file
// system that counts the library's changes on disk and can make one fail or
// end the process just before it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "projects/library.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::projects::test {

namespace fs = std::filesystem;

inline constexpr const char* kA = "0a5e4c52-8d7e-4b8a-9d39-5d1c1a4b0f01";
inline constexpr const char* kB = "1b5e4c52-8d7e-4b8a-9d39-5d1c1a4b0f02";
inline constexpr const char* kC = "2c5e4c52-8d7e-4b8a-9d39-5d1c1a4b0f03";

inline std::string doc_json(std::string_view id, std::string_view name = "项目", std::string_view updated_at =
                                "2026-03-01T08:05:09Z", std::uint64_t revision = 1, std::string_view canvas = "{}") {
  return "{\"schemaVersion\":1,\"id\":\"" + std::string(id) + "\",\"name\":\"" + std::string(name) +
         "\",\"createdAt\":\"2026-03-01T08:00:00Z\",\"updatedAt\":\"" + std::string(updated_at) +
         "\",\"revision\":" + std::to_string(revision) + ",\"canvas\":" + std::string(canvas) + "}";
}

// Counts every change; the changes numbered in `fail` fail as the system
// would, `exit_at` ends the process (as a crash would: no unwinding, no
// rollback) just before that change, `kill_at` kills it there.
class StepFs : public FileSystem {
 public:
  std::set<int> fail;
  int exit_at = -1;
  int kill_at = -1;  // the same by SIGKILL
  mutable int calls = 0;
  mutable std::vector<std::string> log;

  Status make_dir(const fs::path& dir) const override {
    LUMIDRA_CHECK(step("make_dir", dir));
    return FileSystem::make_dir(dir);
  }
  Status make_dirs(const fs::path& dir) const override {
    LUMIDRA_CHECK(step("make_dirs", dir));
    return FileSystem::make_dirs(dir);
  }
  Status move_dir(const fs::path& from, const fs::path& to) const override {
    LUMIDRA_CHECK(step("move_dir", from.filename().string() + " -> " + to.string()));
    return FileSystem::move_dir(from, to);
  }
  Status remove_tree(const fs::path& dir) const override {
    LUMIDRA_CHECK(step("remove_tree", dir));
    return FileSystem::remove_tree(dir);
  }
  Status remove_file(const fs::path& file) const override {
    LUMIDRA_CHECK(step("remove_file", file));
    return FileSystem::remove_file(file);
  }
  Status write_record(const fs::path& target, std::string_view text,
                      const std::function<bool(std::string_view)>& is_sound,
                      const std::function<bool()>& known_sound, FolderSyncs* later = nullptr) const override {
    if (Status s = step("write_record", target); !s.ok()) return make_error("写入本地数据失败：" + s.message());
    return FileSystem::write_record(target, text, is_sound, known_sound, later);
  }
  PendingRecord prepare_record(const fs::path& target, Producer produce, Run run = Run::aside) const override {
    if (Status s = step("prepare_record", target); !s.ok())
      return PendingRecord::failed(target, "写入本地数据失败：" + s.message());
    return FileSystem::prepare_record(target, std::move(produce), run);
  }
  Status commit_record(PendingRecord pending, const std::function<bool(std::string_view)>& is_sound,
                       const std::function<bool()>& known_sound, FolderSyncs* later = nullptr) const override {
    if (Status s = step("commit_record", pending.target()); !s.ok())
      return make_error("原子替换本地数据失败：" + s.message());
    return FileSystem::commit_record(std::move(pending), is_sound, known_sound, later);
  }

 private:
  Status step(std::string_view what, const fs::path& path) const {
    int n = calls++;
    log.push_back(std::string(what) + " " + path.filename().string());
    if (n == exit_at) ::_exit(0);
    if (n == kill_at) ::kill(::getpid(), SIGKILL);
    if (fail.contains(n)) return make_error("Injected failure (os error 5)");
    return ok_status();
  }
};

// Runs `work` in a child process whose file system kills it just before
// change `k`; the child's wait status, or -1.
inline int run_killed_before(int k, const std::function<void(const FileSystem&)>& work) {
  pid_t child = ::fork();
  if (child == 0) {
    StepFs stopping;
    stopping.kill_at = k;
    work(stopping);
    ::_exit(0);
  }
  int status = -1;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return status;
}

// A data directory with its library root and workspace file.
class LibraryDir {
 public:
  LibraryDir() { fs::create_directories(root()); }
  fs::path data() const { return dir_ / ".lumidra"; }
  fs::path root() const { return data() / "projects"; }
  Library library(const FileSystem* fs = &real_file_system()) const {
    return Library{root(), data() / "workspace.json", fs};
  }
  void put(std::string_view relative, std::string_view bytes) const {
    ASSERT_TRUE(lumidra::test::write_file(root() / relative, bytes)) << relative;
  }
  void put_project(std::string_view id, std::string_view name = "项目",
                   std::string_view updated_at = "2026-03-01T08:05:09Z", std::uint64_t revision = 1,
                   std::string_view canvas = "{}") const {
    put(std::string(id) + "/project.json", doc_json(id, name, updated_at, revision, canvas));
  }
  const lumidra::test::TempDir& dir() const { return dir_; }

 private:
  lumidra::test::TempDir dir_;
};

}  // namespace lumidra::projects::test
