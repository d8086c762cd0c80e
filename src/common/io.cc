#include "common/io.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>

#include "common/uuid.h"

namespace lumidra {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kNoCap = std::numeric_limits<std::size_t>::max();

// Creates `path` exclusively, never through a link, writes `bytes`, fsyncs and
// closes; tells which of create / write failed. A file it created and could
// not complete is removed.
struct WrittenFile {
  bool created = false;
  Status status;
};

WrittenFile write_new_file(const fs::path& path, std::string_view bytes, unsigned mode) {
  auto fd = open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!fd.ok()) return {false, make_error(fd.message())};
  Status written = write_fd_all(fd->get(), bytes);
  if (written.ok() && ::fsync(fd->get()) != 0) written = make_error(last_system_error_text());
  int close_error = fd->close();
  if (written.ok() && close_error != 0) written = make_error(system_error_text(close_error));
  if (!written.ok()) ::unlink(path.c_str());
  return {true, std::move(written)};
}

}  // namespace

std::string system_error_text(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer that may or may not be buf.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

std::string last_system_error_text() { return system_error_text(errno); }

Result<UniqueFd> open_fd(const fs::path& path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return make_error(last_system_error_text());
  return UniqueFd(fd);
}

// ---- reading ----

Result<OpenedFile> open_for_reading(const fs::path& path, AtName links) {
  // O_NONBLOCK matters only for the open of a FIFO or device; reads of a
  // regular file ignore it.
  const int flags = O_RDONLY | O_NONBLOCK | (links == AtName::refuse_link ? O_NOFOLLOW : 0);
  LUMIDRA_TRY(UniqueFd fd, open_fd(path, flags));
  OpenedFile file;
  if (::fstat(fd.get(), &file.info) != 0) return make_error(last_system_error_text());
  file.fd = std::move(fd);
  return file;
}

Result<OpenedFile> open_regular_file(const fs::path& path, AtName links) {
  LUMIDRA_TRY(OpenedFile file, open_for_reading(path, links));
  if (S_ISDIR(file.info.st_mode)) return make_error(system_error_text(EISDIR));
  if (!file.regular()) return make_error(std::string(kNotRegularFileText));
  return file;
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

Result<std::string> read_fd_to_end(int fd, std::size_t max_bytes, std::string_view too_large_message) {
  // One byte past the cap is enough to tell a file that is too large.
  LUMIDRA_TRY(std::string bytes, read_up_to(fd, max_bytes == kNoCap ? kNoCap : max_bytes + 1));
  if (bytes.size() > max_bytes) return make_error(std::string(too_large_message));
  return bytes;
}

Result<std::string> read_file_to_string(const fs::path& path, std::size_t max_bytes,
                                        std::string_view too_large_message) {
  LUMIDRA_TRY(OpenedFile file, open_regular_file(path));
  if (file.size() > max_bytes) return make_error(std::string(too_large_message));
  return read_fd_to_end(file.fd.get(), max_bytes, too_large_message);
}

Result<std::string> read_whole_file(const fs::path& path) { return read_file_to_string(path, kNoCap, ""); }

// ---- metadata ----

PresenceResult query_presence(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return {Presence::present, 0};
  int err = errno;
  if (err == ENOENT || err == ENOTDIR) return {Presence::absent, err};
  return {Presence::unknown, err};
}

bool exists_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<FileFingerprint> fingerprint_of(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return fingerprint_of(st);
}

FileFingerprint fingerprint_of(const struct stat& st) {
  auto ns = [](const struct timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
  return FileFingerprint{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                         static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

// ---- writing ----

Status write_fd_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(last_system_error_text());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

Status create_private_directories(const fs::path& dir) {
  std::error_code ec;
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return make_error(last_system_error_text());
  }
  if (!fs::is_directory(dir, ec)) return make_error(system_error_text(ENOTDIR));
  return ok_status();
}

Status sync_directory(const fs::path& dir) {
  LUMIDRA_TRY(UniqueFd fd, open_fd(dir.empty() ? fs::path(".") : dir, O_RDONLY | O_DIRECTORY));
  if (::fsync(fd.get()) != 0) return make_error(last_system_error_text());
  return ok_status();
}

void sync_folder_of(const fs::path& path) { (void)sync_directory(path.parent_path()); }

Status write_synced_new_file(const fs::path& path, std::string_view bytes, unsigned mode) {
  return write_new_file(path, bytes, mode).status;
}

Status rename_into_place(const fs::path& temp, const fs::path& target) {
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    std::string why = last_system_error_text();
    ::unlink(temp.c_str());
    return make_error(std::move(why));
  }
  sync_folder_of(target);
  return ok_status();
}

std::error_code rename_no_replace(const fs::path& source, const fs::path& target) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return {errno, std::generic_category()};
    // File systems without the flag: a hard link cannot replace either.
    if (::link(source.c_str(), target.c_str()) != 0) return {errno, std::generic_category()};
    ::unlink(source.c_str());
  }
  sync_folder_of(target);
  return {};
}

Status write_file_durably(const fs::path& temp, const fs::path& target, std::string_view bytes, unsigned mode) {
  LUMIDRA_CHECK(write_synced_new_file(temp, bytes, mode));
  return rename_into_place(temp, target);
}

Status copy_file_bytes(const fs::path& from, const fs::path& to) {
  LUMIDRA_TRY(std::string bytes, read_whole_file(from));
  LUMIDRA_TRY(UniqueFd fd, open_fd(to, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600));
  Status s = write_fd_all(fd.get(), bytes);
  if (s.ok() && ::fsync(fd.get()) != 0) s = make_error(last_system_error_text());
  if (int err = fd.close(); s.ok() && err != 0) s = make_error(system_error_text(err));
  if (!s.ok()) ::unlink(to.c_str());
  return s;
}

namespace {

// The kernel's copy, with read/write where it cannot (another file system
// type on an old kernel, a special file system).
Status copy_range(int from, int to, std::uint64_t size) {
  loff_t in = 0;
  bool kernel = true;
  std::string buffer;
  while (static_cast<std::uint64_t>(in) < size) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - in, 1u << 30));
    ssize_t n;
    if (kernel) {
      n = ::copy_file_range(from, &in, to, nullptr, want, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        kernel = false;
        continue;
      }
    } else {
      if (buffer.empty()) buffer.resize(1 << 20);
      n = ::pread(from, buffer.data(), std::min(want, buffer.size()), in);
      if (n > 0) {
        Status w = write_fd_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        if (!w.ok()) return w;
        in += n;
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(last_system_error_text());
    }
    if (n == 0) return make_error(std::string(kChangedWhileCopyingText));  // shrank
  }
  char probe;
  ssize_t more;
  do {
    more = ::pread(from, &probe, 1, in);
  } while (more < 0 && errno == EINTR);
  if (more < 0) return make_error(last_system_error_text());
  if (more > 0) return make_error(std::string(kChangedWhileCopyingText));  // grew
  return ok_status();
}

}  // namespace

Status copy_fd_to_new_file(int from, std::uint64_t size, const fs::path& to, unsigned mode) {
  LUMIDRA_TRY(UniqueFd fd, open_fd(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode));
  Status s = copy_range(from, fd.get(), size);
  if (s.ok() && ::fsync(fd.get()) != 0) s = make_error(last_system_error_text());
  if (int err = fd.close(); s.ok() && err != 0) s = make_error(system_error_text(err));
  if (!s.ok()) ::unlink(to.c_str());
  return s;
}

// ---- the byte level of the atomic JSON store ----

namespace {

using Clock = std::chrono::steady_clock;

// Makes the target's "json.bak" sibling a copy of the current file,
// atomically: a temporary name is filled and renamed over the old backup. The
// temporary is a hard link to the current file when the file system allows
// it: stored files are only ever replaced by rename, never changed in place,
// so sharing the old file's data is safe and saves writing it again.
// Otherwise the bytes (`read_current`, called only then) are written and synced.
Status write_backup(const fs::path& target, const std::function<Result<std::string>()>& read_current) {
  fs::path backup = with_json_extension(target, "json.bak");
  fs::path temporary = with_json_extension(target, "json.bak." + new_uuid_v4_string() + ".tmp");
  // Only a plain file with no other name: a link, or data shared with
  // another name that someone may edit in place, is copied instead.
  struct stat st {};
  bool linkable = ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
  WrittenFile file;
  if (linkable && ::link(target.c_str(), temporary.c_str()) == 0) {
    file.created = true;
  } else {
    // A current file that cannot be read has no backup, as one that does not parse.
    Result<std::string> bytes = read_current();
    if (!bytes.ok()) return ok_status();
    file = write_new_file(temporary, *bytes, 0600);
  }
  if (file.status.ok() && ::rename(temporary.c_str(), backup.c_str()) != 0)
    file.status = make_error(last_system_error_text());
  if (!file.status.ok() && file.created) ::unlink(temporary.c_str());
  return file.status;
}

}  // namespace

NamedMutex& local_write_lock() {
  static NamedMutex lock("本地写入锁不可用");
  return lock;
}

fs::path with_json_extension(const fs::path& p, std::string_view extension) {
  fs::path out = p;
  out.replace_extension(fs::path(std::string(extension)));
  return out;
}

std::array<fs::path, 3> json_backup_paths(const fs::path& p) {
  return {p, with_json_extension(p, "json.bak"), with_json_extension(p, "json.tmp")};
}

bool json_file_or_backup_exists(const fs::path& p) {
  for (const fs::path& candidate : json_backup_paths(p))
    if (exists_following_links(candidate)) return true;
  return false;
}

Status replace_file(const fs::path& temporary, const fs::path& target) {
  if (::rename(temporary.c_str(), target.c_str()) != 0)
    return make_error("原子替换本地数据失败：" + last_system_error_text());
  sync_folder_of(target);
  return ok_status();
}

Status atomic_write_text(const fs::path& target, std::string_view text,
                         const std::function<bool(std::string_view)>& is_sound, AtomicWriteTimings* timings,
                         const std::function<bool()>& known_sound) {
  LUMIDRA_TRY(NamedMutex::Guard guard, local_write_lock().lock());
  if (target.has_parent_path()) {
    Status made = create_private_directories(target.parent_path());
    if (!made.ok()) return make_error("创建本地数据目录失败：" + made.message());
  }

  fs::path temporary = with_json_extension(target, "json." + new_uuid_v4_string() + ".tmp");
  auto remove_temporary = [&] { ::unlink(temporary.c_str()); };

  Clock::time_point start = Clock::now();
  WrittenFile file = write_new_file(temporary, text, 0600);
  if (!file.created) {
    remove_temporary();
    return make_error("创建临时数据失败：" + file.status.message());
  }
  if (!file.status.ok()) return make_error("写入本地数据失败：" + file.status.message());
  Clock::time_point written = Clock::now();

  // A current file the caller vouches for is not read at all unless it has
  // to be copied; any other is read once and judged by its bytes.
  std::optional<std::string> current;
  auto read_current = [&]() -> Result<std::string> {
    if (current) return std::move(*current);
    // What a link here shows is kept as the backup: its bytes are copied,
    // never written through.
    LUMIDRA_TRY(OpenedFile shown, open_regular_file(target, AtName::follow_link));
    return read_up_to(shown.fd.get(), kNoCap);
  };
  bool sound = known_sound && known_sound();
  if (!sound) {
    auto bytes = read_current();
    if (bytes.ok() && is_sound(*bytes)) {
      sound = true;
      current = std::move(bytes).value();
    }
  }
  if (sound) {
    Status backed_up = write_backup(target, read_current);
    if (!backed_up.ok()) {
      remove_temporary();
      return make_error("备份旧数据失败：" + backed_up.message());
    }
  }
  Clock::time_point backed = Clock::now();

  Status replaced = replace_file(temporary, target);
  if (!replaced.ok()) remove_temporary();
  if (timings != nullptr) {
    timings->write_and_sync = written - start;
    timings->backup = backed - written;
    timings->replace = Clock::now() - backed;
  }
  return replaced;
}

std::string guarded_read_refusal(std::string_view label) {
  return std::string(label) + "损坏、过大或没有可用备份；已停止写入以保护现有数据。";
}

GuardedReadOutcome read_guarded_candidates(const fs::path& p, std::uint64_t file_cap,
                                           const std::function<bool(std::string_view)>& accept) {
  return read_guarded_candidates_from(
      p, file_cap, [&](std::string_view bytes, std::size_t, const struct stat&) { return accept(bytes); });
}

GuardedReadOutcome read_guarded_candidates_from(
    const fs::path& p, std::uint64_t file_cap,
    const std::function<bool(std::string_view, std::size_t, const struct stat&)>& accept) {
  const std::size_t cap = file_cap >= kNoCap ? kNoCap : static_cast<std::size_t>(file_cap);
  bool present = false;
  const auto candidates = json_backup_paths(p);
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    const fs::path& candidate = candidates[index];
    if (!exists_following_links(candidate)) continue;
    present = true;
    // A link, a folder or a FIFO at the name is passed over, not followed or waited on.
    auto file = open_regular_file(candidate);
    if (!file.ok() || file->size() > file_cap) continue;
    auto bytes = read_fd_to_end(file->fd.get(), cap, "");
    if (!bytes.ok()) continue;
    if (accept(*bytes, index, file->info)) return GuardedReadOutcome::kAccepted;
  }
  return present ? GuardedReadOutcome::kRefused : GuardedReadOutcome::kAbsent;
}

Result<std::filesystem::path> resolve_real_path(const std::filesystem::path& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return make_error(last_system_error_text());
  return std::filesystem::path(buf);
}

}  // namespace lumidra
