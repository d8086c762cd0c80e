#pragma once
// What the download and the launch share: the update-operation slot (one
// atomic byte: 0 idle, 1 download, 2 launch running or done), the update
// state (the one verified installer, in memory only), the part file that
// hashes while it writes, and the spacing of the progress events.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app_update/manifest.h"
#include "common/named_mutex.h"
#include "common/result.h"
#include "common/sha256.h"
#include "common/unique_fd.h"
#include "json/record.h"

namespace lumidra::app_update {

enum class UpdateOperation : std::uint8_t { idle = 0, download = 1, launch = 2 };

std::atomic<std::uint8_t>& update_operation_slot();

class [[nodiscard]] UpdateOperationGuard {
 public:
  explicit UpdateOperationGuard(std::atomic<std::uint8_t>& slot) : slot_(&slot) {}
  UpdateOperationGuard(UpdateOperationGuard&& o) noexcept : slot_(o.slot_), armed_(o.armed_) { o.armed_ = false; }
  UpdateOperationGuard& operator=(UpdateOperationGuard&&) = delete;
  ~UpdateOperationGuard() {
    if (armed_) slot_->exchange(0);
  }
  // The slot stays as it is when the guard goes (a launch that succeeded).
  void disarm() { armed_ = false; }

 private:
  std::atomic<std::uint8_t>* slot_;
  bool armed_ = true;
};

inline constexpr std::string_view kDownloadBusy = "更新正在下载，下载完成后才能安装";
inline constexpr std::string_view kLaunchBusy = "更新安装正在启动，请勿重复操作";

Result<UpdateOperationGuard> begin_update_operation(UpdateOperation kind,
                                                    std::atomic<std::uint8_t>& slot = update_operation_slot());

struct VerifiedDownload {
  std::filesystem::path path;
  Installer installer;
};

// The update-state mutex ("update state") and what it guards.
NamedMutex& update_state_lock();
std::optional<VerifiedDownload>& update_state_unlocked();

struct UpdateProgress {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  bool verifying = false;
};
const json::Table<UpdateProgress>& json_table(const UpdateProgress*);

inline constexpr std::string_view kProgressEvent = "app-update-progress";

// At most one in-progress event per 150 whole milliseconds.
class ProgressClock {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ProgressClock(Clock::time_point start = Clock::now()) : last_(start) {}
  bool due(Clock::time_point now = Clock::now()) {
    if (std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count() < 150) return false;
    last_ = now;
    return true;
  }

 private:
  Clock::time_point last_;
};

// The installer's part file: created new (never over anything), hashed as
// written; given up (destroyed before commit), it is closed and deleted.
class PartFileWriter {
 public:
  static Result<PartFileWriter> create(std::filesystem::path part_path, std::uint64_t expected);
  PartFileWriter(PartFileWriter&& o) noexcept
      : path_(std::move(o.path_)), fd_(std::move(o.fd_)), hasher_(std::move(o.hasher_)), written_(o.written_),
        expected_(o.expected_), done_(std::exchange(o.done_, true)) {}
  PartFileWriter& operator=(PartFileWriter&&) = delete;
  ~PartFileWriter();

  // "verification: oversized" when the chunk goes past the expected size
  // (nothing of it is written); a write failure gives the system's text.
  Status write(std::string_view chunk);
  std::uint64_t written() const { return written_; }
  bool complete() const { return written_ == expected_; }
  // Flush to disk, digest check ("verification: size/digest"), rename onto
  // `final_path`.
  Status commit(const std::filesystem::path& final_path, std::string_view expected_sha256);

 private:
  PartFileWriter(std::filesystem::path path, UniqueFd fd, std::uint64_t expected)
      : path_(std::move(path)), fd_(std::move(fd)), expected_(expected) {}
  std::filesystem::path path_;
  UniqueFd fd_;
  Sha256 hasher_;
  std::uint64_t written_ = 0;
  std::uint64_t expected_ = 0;
  bool done_ = false;
};

// Compares a lower-case digest with a manifest digest, ASCII case folded.
bool digest_matches(std::string_view lower_hex, std::string_view expected);

}  // namespace lumidra::app_update
