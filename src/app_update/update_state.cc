/*
 * Holds the process-wide slot, lock and record that downloads and launches share, and writes the
 * part file. A writer is created, fed chunks that it stores, hashes and counts, and finally
 * committed; destroying it earlier removes the file.
 */
#include "app_update/update_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/io.h"

namespace lumidra::app_update {

std::atomic<std::uint8_t>& update_operation_slot() {
  static std::atomic<std::uint8_t> slot{0};
  return slot;
}

// A failed exchange stores the slot's current value in `expected`, which picks the message: a
// launch requested while the slot holds 1 gets kDownloadBusy.
Result<UpdateOperationGuard> begin_update_operation(UpdateOperation kind, std::atomic<std::uint8_t>& slot) {
  std::uint8_t expected = 0;
  if (!slot.compare_exchange_strong(expected, static_cast<std::uint8_t>(kind), std::memory_order_seq_cst))
    return make_error(std::string(expected == 1 ? kDownloadBusy : kLaunchBusy));
  return UpdateOperationGuard(slot);
}

NamedMutex& update_state_lock() {
  static NamedMutex lock("update state");
  return lock;
}

// The returned reference is valid to use only while the caller holds update_state_lock().
std::optional<VerifiedDownload>& update_state_unlocked() {
  static std::optional<VerifiedDownload> state;
  return state;
}

const json::Table<UpdateProgress>& json_table(const UpdateProgress*) {
  static const json::Table<UpdateProgress> table("UpdateProgress", {
      json::field<&UpdateProgress::downloaded>("downloaded"),
      json::field<&UpdateProgress::total>("total"),
      json::field<&UpdateProgress::verifying>("verifying"),
  });
  return table;
}

// Only `expected` is folded, so "ab" matches "AB" but a first argument of "AB" matches nothing.
bool digest_matches(std::string_view lower_hex, std::string_view expected) {
  if (lower_hex.size() != expected.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    char c = expected[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_hex[i]) return false;
  }
  return true;
}

// O_EXCL with O_NOFOLLOW makes the open fail on an existing file or symlink instead of writing
// through it.
Result<PartFileWriter> PartFileWriter::create(std::filesystem::path part_path, std::uint64_t expected) {
  LUMIDRA_TRY(UniqueFd fd, open_fd(part_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  return PartFileWriter(std::move(part_path), std::move(fd), expected);
}

// `done_` is also true in a moved-from writer, so only the current owner deletes the file.
PartFileWriter::~PartFileWriter() {
  if (done_) return;
  fd_.reset();
  ::unlink(path_.c_str());
}

Status PartFileWriter::write(std::string_view chunk) {
  // Avoids unsigned wrap-around. With 10 expected and 8 written, 2 remain and a chunk of 3 is
  // refused whole.
  std::uint64_t remaining = written_ < expected_ ? expected_ - written_ : 0;
  if (chunk.size() > remaining) return make_error("verification: oversized");
  LUMIDRA_CHECK(write_fd_all(fd_.get(), chunk));
  hasher_.update(chunk);
  written_ += chunk.size();
  return {};
}

// The data is flushed and the close checked before the digest is compared, and the rename comes
// last, so `final_path` never names an unverified file. A failure before the rename leaves `done_`
// false and the destructor deletes the part file.
Status PartFileWriter::commit(const std::filesystem::path& final_path, std::string_view expected_sha256) {
  if (::fsync(fd_.get()) != 0) return make_error(last_system_error_text());
  if (int err = fd_.close(); err != 0) return make_error(system_error_text(err));
  std::string digest = hasher_.finish_hex();
  if (!digest_matches(digest, expected_sha256) || written_ != expected_)
    return make_error("verification: size/digest");
  // Owner-only and executable: the installer is started from here.
  if (::chmod(path_.c_str(), 0700) != 0) return make_error(last_system_error_text());
  if (::rename(path_.c_str(), final_path.c_str()) != 0) return make_error(last_system_error_text());
  done_ = true;
  sync_folder_of(final_path);
  return {};
}

}  // namespace lumidra::app_update
