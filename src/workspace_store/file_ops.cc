/*
 * Wraps the POSIX calls for probing, reading and durably replacing files, and reports failures as
 * the system's text. A durable write runs in a fixed order: create the temporary file exclusively,
 * write and fsync it, close it, rename it over the target, then fsync the folder. A failure before
 * the rename takes effect leaves the target as it was.
 */
#include "workspace_store/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "common/unique_fd.h"

namespace lumidra::workspace_store {

namespace fs = std::filesystem;

PresenceResult query_presence(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return {Presence::present, 0};
  int err = errno;
  // ENOTDIR means a parent in the path is not a folder, so nothing can exist below it. Other
  // errors, such as EACCES, prove nothing and must not pass for absence.
  if (err == ENOENT || err == ENOTDIR) return {Presence::absent, err};
  return {Presence::unknown, err};
}

std::optional<FileFingerprint> fingerprint_of(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto ns = [](const struct timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
  return FileFingerprint{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                         static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

Result<std::string> read_up_to(int fd, std::size_t limit) {
  std::string out;
  struct stat st;
  // Sized from fstat so a large file is read straight into place; a file
  // that grows meanwhile is read on.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.resize(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), limit));
  }
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (got >= limit) break;
      // Also reached when the fstat size was exact: a 10-byte file fills its buffer, grows to
      // 65536, and the next read returns 0 and ends the loop. At the limit the rest is left unread
      // without an error.
      out.resize(std::min(limit, std::max<std::size_t>(got * 2, 1 << 16)));
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(last_system_error_text());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

Result<std::string> read_whole_file(const fs::path& path) {
  LUMIDRA_TRY(UniqueFd fd, open_fd(path, O_RDONLY));
  return read_up_to(fd.get(), std::numeric_limits<std::size_t>::max());
}

namespace {

Status sync_directory(const fs::path& dir) {
  LUMIDRA_TRY(UniqueFd fd, open_fd(dir.empty() ? fs::path(".") : dir, O_RDONLY | O_DIRECTORY));
  if (::fsync(fd.get()) != 0) return make_error(last_system_error_text());
  return {};
}

// Writes, fsyncs and closes; on failure removes `path`.
Status write_new_file(UniqueFd fd, const fs::path& path, std::string_view bytes) {
  Status s = write_fd_all(fd.get(), bytes);
  if (s.ok() && ::fsync(fd.get()) != 0) s = make_error(last_system_error_text());
  // The close runs even after an earlier failure, but its error counts only if none came before,
  // so the first cause is reported.
  if (int err = fd.close(); s.ok() && err != 0) s = make_error(system_error_text(err));
  if (!s.ok()) ::unlink(path.c_str());
  return s;
}

}  // namespace

Status write_synced_new_file(const fs::path& path, std::string_view bytes, unsigned mode) {
  // O_EXCL makes an existing file fail here, before the cleanup that would unlink it.
  LUMIDRA_TRY(UniqueFd fd, open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode));
  return write_new_file(std::move(fd), path, bytes);
}

// Both paths must be on the same filesystem, or rename fails; an existing target is replaced in
// one step.
Status rename_into_place(const fs::path& temp, const fs::path& target) {
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // Taken before the unlink, which may overwrite errno.
    std::string why = last_system_error_text();
    ::unlink(temp.c_str());
    return make_error(std::move(why));
  }
  // The new file is in place; a failed folder sync only weakens durability.
  (void)sync_directory(target.parent_path());
  return {};
}

Status write_file_durably(const fs::path& temp, const fs::path& target, std::string_view bytes,
                          unsigned mode) {
  LUMIDRA_CHECK(write_synced_new_file(temp, bytes, mode));
  return rename_into_place(temp, target);
}

Status copy_file_bytes(const fs::path& from, const fs::path& to) {
  // The source is read completely before the destination is truncated, so a failed read leaves the
  // destination untouched.
  LUMIDRA_TRY(std::string bytes, read_whole_file(from));
  LUMIDRA_TRY(UniqueFd fd, open_fd(to, O_WRONLY | O_CREAT | O_TRUNC, 0600));
  return write_new_file(std::move(fd), to, bytes);
}

}  // namespace lumidra::workspace_store
