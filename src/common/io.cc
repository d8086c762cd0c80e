#include "common/io.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "common/spare_threads.h"
#include "common/uuid.h"

namespace lumidra {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kNoCap = std::numeric_limits<std::size_t>::max();

// Creates `path` exclusively, never through a link, lets `fill` write the
// descriptor, fsyncs (unless told not to) and closes; tells which of create /
// write failed. A file it created and could not complete is removed, also
// when fill throws.
struct WrittenFile {
  bool created = false;
  Status status;
};

enum class Sync { yes, no };

WrittenFile write_new_file_with(const fs::path& path, unsigned mode, const std::function<Status(int fd)>& fill,
                                Sync sync = Sync::yes) {
  auto fd = open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!fd.ok()) return {false, make_error(fd.message())};
  struct Incomplete {
    const fs::path& path;
    bool done = false;
    ~Incomplete() {
      if (!done) ::unlink(path.c_str());
    }
  } incomplete{path};
  Status written = fill(fd->get());
  if (written.ok() && sync == Sync::yes && ::fsync(fd->get()) != 0) written = make_error(last_system_error_text());
  int close_error = fd->close();
  if (written.ok() && close_error != 0) written = make_error(system_error_text(close_error));
  incomplete.done = written.ok();
  return {true, std::move(written)};
}

WrittenFile write_new_file(const fs::path& path, std::string_view bytes, unsigned mode) {
  return write_new_file_with(path, mode, [&](int fd) { return write_fd_all(fd, bytes); });
}

// The temporary file of a streamed write, written in order as its text is
// made: every so often the disk is asked to start on what was written, so
// that it works while the rest is made and the closing fsync finds little
// left to do. After a failed write the rest is discarded; status() tells.
class StreamedFile {
 public:
  StreamedFile(int fd, std::size_t start_every) : fd_(fd), start_every_(start_every) {}
  Status write(std::string_view bytes) {
    if (status_.ok() && !bytes.empty()) {
      status_ = write_fd_all(fd_, bytes);
      written_ += bytes.size();
      if (written_ - started_ >= start_every_) {
        // Only a hint: the fsync that follows is what makes it durable.
        (void)::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                                SYNC_FILE_RANGE_WRITE);
        started_ = written_;
      }
    }
    return status_;
  }
  const Status& status() const { return status_; }

 private:
  int fd_;
  std::size_t start_every_;
  Status status_;
  std::size_t written_ = 0, started_ = 0;
};

// Filled a block at a time: each full block is written at once, while it is
// still in the cache.
class FileBlockSink final : public BlockSink {
 public:
  explicit FileBlockSink(int fd) : file_(fd, kStartWriteback), block_(std::make_unique_for_overwrite<char[]>(kBlock)) {}
  std::span<char> first_block() override { return {block_.get(), kBlock}; }
  std::span<char> take(std::size_t used) override {
    (void)file_.write({block_.get(), used});
    return first_block();
  }
  const Status& status() const { return file_.status(); }

 private:
  static constexpr std::size_t kBlock = std::size_t{256} << 10;
  static constexpr std::size_t kStartWriteback = std::size_t{4} << 20;
  StreamedFile file_;
  std::unique_ptr<char[]> block_;
};

// The pieces of prepare_atomic_write_streamed, written as they come. They
// come slower than a serialiser fills blocks, so the disk is started sooner.
class FilePieceSink final : public ByteSink {
 public:
  explicit FilePieceSink(int fd) : file_(fd, kStartWriteback) {}
  Status put(std::string_view bytes) override { return file_.write(bytes); }
  const Status& status() const { return file_.status(); }

 private:
  static constexpr std::size_t kStartWriteback = std::size_t{256} << 10;
  StreamedFile file_;
};

// write_new_file for text that `produce` writes into the file as it goes.
WrittenFile write_new_file_streamed(const fs::path& path, const std::function<void(BlockSink&)>& produce,
                                    unsigned mode) {
  return write_new_file_with(path, mode, [&](int fd) {
    FileBlockSink sink(fd);
    produce(sink);
    return sink.status();
  });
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
  // One byte more than the size lets the read that finds the end land in
  // place too, instead of growing the buffer to learn that nothing follows.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.resize(std::min<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, limit));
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

Status create_folders(const fs::path& dir, unsigned mode) {
  std::error_code ec;
  // Nearly always the folder is there already (or only it is missing): one
  // call then, rather than one per ancestor. Any other outcome takes the walk.
  if (::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST) {
    if (!fs::is_directory(dir, ec)) return make_error(system_error_text(ENOTDIR));
    return ok_status();
  }
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), mode) == 0 || errno == EEXIST) continue;
    return make_error(last_system_error_text());
  }
  if (!fs::is_directory(dir, ec)) return make_error(system_error_text(ENOTDIR));
  return ok_status();
}

Status create_private_directories(const fs::path& dir) { return create_folders(dir, 0700); }

Status sync_directory(const fs::path& dir) {
  LUMIDRA_TRY(UniqueFd fd, open_fd(dir.empty() ? fs::path(".") : dir, O_RDONLY | O_DIRECTORY));
  if (::fsync(fd.get()) != 0) return make_error(last_system_error_text());
  return ok_status();
}

void sync_folder_of(const fs::path& path) { (void)sync_directory(path.parent_path()); }

Status write_synced_new_file(const fs::path& path, std::string_view bytes, unsigned mode) {
  return write_new_file(path, bytes, mode).status;
}

namespace {

// rename(2) of `temp` over `target`; on failure `temp` is removed.
Status rename_or_discard(const fs::path& temp, const fs::path& target) {
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    std::string why = last_system_error_text();
    ::unlink(temp.c_str());
    return make_error(std::move(why));
  }
  return ok_status();
}

}  // namespace

Status rename_into_place(const fs::path& temp, const fs::path& target) {
  LUMIDRA_CHECK(rename_or_discard(temp, target));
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

Status write_cache_file(const fs::path& target, std::string_view bytes, unsigned mode) {
  fs::path temporary = target;
  temporary += "." + new_uuid_v4_string() + ".tmp";
  WrittenFile file = write_new_file_with(
      temporary, mode, [&](int fd) { return write_fd_all(fd, bytes); }, Sync::no);
  if (!file.status.ok()) return file.status;
  return rename_or_discard(temporary, target);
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

// Descriptors of files that a rename has just unlinked, closed on a thread of
// their own. The last close is what frees a file's blocks and cached pages,
// tens of milliseconds for a large file, so a writer hands that over instead
// of waiting for it. A file held here has no name: if the process dies, the
// kernel (or, after a crash, the file system's recovery) frees it. Never
// destroyed, so a write during exit still finds it.
class DeferredCloser {
 public:
  void close_later(UniqueFd fd) {
    std::unique_lock<std::mutex> hold(mutex_);
    // A forked child has no worker; and a long queue means frees are not
    // keeping up, so the writer pays for its own.
    if (owner_ != ::getpid() || pending_.size() >= kMaxPending) {
      hold.unlock();
      return;  // `fd` closes here
    }
    if (!started_) {
      try {
        std::thread([this] { run(); }).detach();
      } catch (const std::system_error&) {
        hold.unlock();
        return;
      }
      started_ = true;
    }
    pending_.push_back(std::move(fd));
    wake_.notify_all();
  }

  void wait_idle() {
    std::unique_lock<std::mutex> hold(mutex_);
    idle_.wait(hold, [&] { return pending_.empty() && !closing_; });
  }

 private:
  static constexpr std::size_t kMaxPending = 8;

  void run() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      wake_.wait(hold, [&] { return !pending_.empty(); });
      UniqueFd fd = std::move(pending_.front());
      pending_.pop_front();
      closing_ = true;
      hold.unlock();
      fd.reset();
      hold.lock();
      closing_ = false;
      if (pending_.empty()) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<UniqueFd> pending_;
  bool started_ = false, closing_ = false;
  const pid_t owner_ = ::getpid();
};

DeferredCloser& deferred_closer() {
  static DeferredCloser* closer = new DeferredCloser;
  return *closer;
}

// The file at `path` when it is a regular file with no other name, held (an
// O_PATH descriptor: nothing is opened for reading, a FIFO or device is not
// touched) so that a rename over it leaves its freeing to the deferred
// closer; an empty descriptor otherwise (nothing would be freed).
UniqueFd hold_if_last_name(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return {};
  return fd;
}

// Makes the target's "json.bak" sibling a copy of the current file,
// atomically: a temporary name is filled and renamed over the old backup. The
// temporary is a hard link to the current file when the file system allows
// it: stored files are only ever replaced by rename, never changed in place,
// so sharing the old file's data is safe and saves writing it again.
// Otherwise the bytes (`read_current`, called only then) are written and synced.
// The old backup, when this rename unlinks its last name, is left open in
// `replaced`: its freeing would hold up the commits of the writes that follow.
Status write_backup(const fs::path& target, const std::function<Result<std::string>()>& read_current,
                    UniqueFd& replaced) {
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
  if (file.status.ok()) {
    UniqueFd old_backup = hold_if_last_name(backup);
    if (::rename(temporary.c_str(), backup.c_str()) != 0) {
      file.status = make_error(last_system_error_text());
    } else {
      replaced = std::move(old_backup);
    }
  }
  if (!file.status.ok() && file.created) ::unlink(temporary.c_str());
  return file.status;
}

}  // namespace

namespace {

// The local write lock and what it guards beyond the files: for each target,
// the file this process's last write put there and the record type that
// wrote it. While the file keeps that fingerprint its bytes are the record's
// own compact form, which reads back as the same type, so the next write of
// that type takes it as sound without reading it.
struct LocalWriteState {
  struct OwnWrite {
    const void* record_type;
    FileFingerprint print;
  };
  static constexpr std::size_t kOwnWritesKept = 256;

  NamedMutex lock{"本地写入锁不可用"};
  std::map<fs::path, OwnWrite> own_writes;
};

LocalWriteState& local_write_state() {
  static LocalWriteState state;
  return state;
}

}  // namespace

NamedMutex& local_write_lock() { return local_write_state().lock; }

void wait_for_replaced_files_freed() { deferred_closer().wait_idle(); }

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

void FolderSyncs::add(const fs::path& folder) {
  if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end()) folders_.push_back(folder);
}

void FolderSyncs::skip(const fs::path& folder) { skipped_.push_back(folder); }

void FolderSyncs::free_after(UniqueFd replaced) { replaced_.push_back(std::move(replaced)); }

void FolderSyncs::sync() {
  // At once, so that all of them wait on the one journal commit that holds
  // every rename named here: one issued after that commit has ended still
  // costs the disk a cache flush of its own.
  std::erase_if(folders_, [&](const fs::path& f) {
    return std::find(skipped_.begin(), skipped_.end(), f) != skipped_.end();
  });
  std::vector<std::future<void>> others;
  for (std::size_t i = 1; i < folders_.size(); ++i)
    others.push_back(run_aside([folder = folders_[i]] { (void)sync_directory(folder); }));
  if (!folders_.empty()) (void)sync_directory(folders_.front());
  for (std::future<void>& other : others) other.wait();
  folders_.clear();
  // Only now are the writes that replaced these durable.
  for (UniqueFd& fd : replaced_) deferred_closer().close_later(std::move(fd));
  replaced_.clear();
}

Status replace_file(const fs::path& temporary, const fs::path& target, FolderSyncs* later) {
  if (::rename(temporary.c_str(), target.c_str()) != 0)
    return make_error("原子替换本地数据失败：" + last_system_error_text());
  if (later != nullptr) {
    later->add(target.parent_path());
  } else {
    sync_folder_of(target);
  }
  return ok_status();
}

namespace {

// "创建本地数据目录失败：{}" when the target's folder cannot be made.
Status create_target_folder(const fs::path& target) {
  if (!target.has_parent_path()) return ok_status();
  Status made = create_private_directories(target.parent_path());
  if (!made.ok()) return make_error("创建本地数据目录失败：" + made.message());
  return ok_status();
}

// The steps after the temporary file is complete, under the local write
// lock: the backup of a sound current file, the rename, and the record of
// what this write put in place.
Status back_up_and_replace(const fs::path& target, const fs::path& temporary,
                           const std::function<bool(std::string_view)>& is_sound,
                           const std::function<bool()>& known_sound, const void* record_type,
                           AtomicWriteTimings* timings, FolderSyncs* later) {
  auto& own_writes = local_write_state().own_writes;
  auto remove_temporary = [&] { ::unlink(temporary.c_str()); };
  Clock::time_point start = Clock::now();

  // A current file vouched for (by the caller, or as this process's own last
  // write of the same record type, unchanged since) is not read at all unless
  // it has to be copied; any other is read once and judged by its bytes.
  auto own = own_writes.find(target);
  bool sound = (known_sound && known_sound()) ||
               (record_type != nullptr && own != own_writes.end() && own->second.record_type == record_type &&
                fingerprint_of(target) == own->second.print);
  std::optional<std::string> current;
  auto read_current = [&]() -> Result<std::string> {
    if (current) return std::move(*current);
    // What a link here shows is kept as the backup: its bytes are copied,
    // never written through.
    LUMIDRA_TRY(OpenedFile shown, open_regular_file(target, AtName::follow_link));
    return read_up_to(shown.fd.get(), kNoCap);
  };
  if (!sound) {
    auto bytes = read_current();
    if (bytes.ok() && is_sound(*bytes)) {
      sound = true;
      current = std::move(bytes).value();
    }
  }
  if (own != own_writes.end()) own_writes.erase(own);
  // Freed once this write is durable (see DeferredCloser).
  UniqueFd replaced_backup;
  struct FreeLater {
    UniqueFd& fd;
    FolderSyncs* later;
    ~FreeLater() {
      if (!fd) return;
      if (later != nullptr) {
        later->free_after(std::move(fd));  // durable only once its folder is synced
      } else {
        deferred_closer().close_later(std::move(fd));
      }
    }
  } free_later{replaced_backup, later};
  if (sound) {
    Status backed_up = write_backup(target, read_current, replaced_backup);
    if (!backed_up.ok()) {
      remove_temporary();
      return make_error("备份旧数据失败：" + backed_up.message());
    }
  }
  Clock::time_point backed = Clock::now();

  Status replaced = replace_file(temporary, target, later);
  if (!replaced.ok()) remove_temporary();
  if (replaced.ok() && record_type != nullptr) {
    if (auto print = fingerprint_of(target)) {
      if (own_writes.size() >= LocalWriteState::kOwnWritesKept) own_writes.erase(own_writes.begin());
      own_writes[target] = {record_type, *print};
    }
  }
  if (timings != nullptr) {
    timings->backup = backed - start;
    timings->replace = Clock::now() - backed;
  }
  return replaced;
}

}  // namespace

namespace {

// The temporary file beside `target`, complete and synced, or the message
// of the step that failed (the file then removed).
Result<fs::path> write_temporary(const fs::path& target, const std::function<WrittenFile(const fs::path&)>& write,
                                 AtomicWriteTimings* timings) {
  fs::path temporary = with_json_extension(target, "json." + new_uuid_v4_string() + ".tmp");
  Clock::time_point start = Clock::now();
  WrittenFile file = write(temporary);
  if (!file.created) {
    ::unlink(temporary.c_str());
    return make_error("创建临时数据失败：" + file.status.message());
  }
  if (!file.status.ok()) return make_error("写入本地数据失败：" + file.status.message());
  if (timings != nullptr) timings->write_and_sync = Clock::now() - start;
  return temporary;
}

}  // namespace

Status atomic_write_text(const fs::path& target, std::string_view text,
                         const std::function<bool(std::string_view)>& is_sound, AtomicWriteTimings* timings,
                         const std::function<bool()>& known_sound, const void* record_type,
                         FolderSyncs* later) {
  LUMIDRA_TRY(NamedMutex::Guard guard, local_write_lock().lock());
  LUMIDRA_CHECK(create_target_folder(target));
  auto write = [&](const fs::path& t) { return write_new_file(t, text, 0600); };
  LUMIDRA_TRY(fs::path temporary, write_temporary(target, write, timings));
  return back_up_and_replace(target, temporary, is_sound, known_sound, record_type, timings, later);
}

PreparedWrite::PreparedWrite(PreparedWrite&& other) noexcept
    : target_(std::move(other.target_)), temporary_(other.release()) {}

PreparedWrite& PreparedWrite::operator=(PreparedWrite&& other) noexcept {
  if (this != &other) {
    discard();
    target_ = std::move(other.target_);
    temporary_ = other.release();
  }
  return *this;
}

PreparedWrite::~PreparedWrite() { discard(); }

fs::path PreparedWrite::release() { return std::exchange(temporary_, fs::path()); }

void PreparedWrite::discard() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

namespace {

Result<PreparedWrite> prepare_with(const fs::path& target, const std::function<WrittenFile(const fs::path&)>& write,
                                   AtomicWriteTimings* timings) {
  // A broken lock refuses before anything is created, as when it is taken first.
  if (local_write_lock().broken()) return make_error(local_write_lock().unavailable_message());
  LUMIDRA_CHECK(create_target_folder(target));
  LUMIDRA_TRY(fs::path temporary, write_temporary(target, write, timings));
  return PreparedWrite(target, std::move(temporary));
}

}  // namespace

Result<PreparedWrite> prepare_atomic_write(const fs::path& target, std::string_view text,
                                           AtomicWriteTimings* timings) {
  return prepare_with(target, [&](const fs::path& t) { return write_new_file(t, text, 0600); }, timings);
}

Status commit_atomic_write(PreparedWrite prepared, const std::function<bool(std::string_view)>& is_sound,
                           AtomicWriteTimings* timings, const std::function<bool()>& known_sound,
                           const void* record_type, FolderSyncs* later) {
  LUMIDRA_TRY(NamedMutex::Guard guard, local_write_lock().lock());
  const fs::path target = prepared.target();
  // From here the temporary file is back_up_and_replace's to rename or remove.
  const fs::path temporary = prepared.release();
  return back_up_and_replace(target, temporary, is_sound, known_sound, record_type, timings, later);
}

Result<PreparedWrite> prepare_atomic_write_streamed(const fs::path& target,
                                                    const std::function<Status(ByteSink&)>& produce) {
  Status own = ok_status();
  auto write = [&](const fs::path& t) {
    return write_new_file_with(t, 0600, [&](int fd) {
      FilePieceSink sink(fd);
      Status produced = produce(sink);
      if (!sink.status().ok()) return sink.status();
      own = produced;
      return produced;
    });
  };
  Result<PreparedWrite> prepared = prepare_with(target, write, nullptr);
  if (!own.ok()) return own.error();
  return prepared;
}

Status atomic_write_streamed(const fs::path& target, const std::function<void(BlockSink&)>& produce,
                             const std::function<bool(std::string_view)>& is_sound, AtomicWriteTimings* timings,
                             const std::function<bool()>& known_sound, const void* record_type) {
  auto write = [&](const fs::path& t) { return write_new_file_streamed(t, produce, 0600); };
  LUMIDRA_TRY(PreparedWrite prepared, prepare_with(target, write, timings));
  return commit_atomic_write(std::move(prepared), is_sound, timings, known_sound, record_type);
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

namespace lumidra {

std::chrono::system_clock::time_point process_start_time() {
  // The start in clock ticks since boot, placed on the wall clock through the
  // boot clock read now. A file's time is taken from a clock that may lag a
  // tick, and the start is cut to whole ticks: two ticks earlier covers both.
  using Clock = std::chrono::system_clock;
  Result<std::string> read = read_file_to_string("/proc/self/stat", 4096, "");
  const long hz = ::sysconf(_SC_CLK_TCK);
  struct timespec boot {};
  if (!read.ok() || hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return Clock::time_point::min();
  const Clock::time_point now = Clock::now();
  const std::string& stat = *read;
  const std::size_t comm_end = stat.rfind(')');
  if (comm_end == std::string::npos) return Clock::time_point::min();
  // The text after the name is field 3 on; `at` ends at the space before field 22.
  std::size_t at = comm_end + 1;
  for (int field = 3; field < 22 && at != std::string::npos; ++field) at = stat.find(' ', at + 1);
  if (at == std::string::npos) return Clock::time_point::min();
  const long long ticks = std::strtoll(stat.c_str() + at, nullptr, 10) - 2;
  const auto since_boot = std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec);
  const auto started_after_boot = std::chrono::milliseconds(ticks * 1000 / hz);
  return now - std::chrono::duration_cast<Clock::duration>(since_boot - started_after_boot);
}

bool changed_before(int dir_fd, const char* name, std::chrono::system_clock::time_point older_than) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  const auto changed = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return changed < older_than;
}

void remove_stale_files(const fs::path& dir, const std::function<bool(std::string_view)>& is_ours,
                        std::chrono::system_clock::time_point older_than) {
  Result<UniqueFd> folder = open_fd(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!folder.ok()) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_ours(name)) continue;
    struct stat st {};
    if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (changed_before(folder->get(), name.c_str(), older_than)) (void)::unlinkat(folder->get(), name.c_str(), 0);
  }
}

bool is_unique_temporary_name(std::string_view name, std::string_view stem, std::string_view suffix) {
  constexpr std::size_t kUuidChars = 36;
  if (name.size() != stem.size() + 1 + kUuidChars + suffix.size() || !name.starts_with(stem) ||
      !name.ends_with(suffix) || name[stem.size()] != '.')
    return false;
  return is_canonical_uuid_text(name.substr(stem.size() + 1, kUuidChars));
}

void remove_stale_json_temporaries(const fs::path& target, std::chrono::system_clock::time_point older_than) {
  const std::string base = with_json_extension(target, "json").filename().string();
  const std::string backup = base + ".bak";
  remove_stale_files(
      target.parent_path(),
      [&](std::string_view name) {
        return is_unique_temporary_name(name, base, ".tmp") || is_unique_temporary_name(name, backup, ".tmp");
      },
      older_than);
}

std::function<bool()> unchanged_since(const fs::path& path, std::optional<FileFingerprint> previous) {
  if (!previous) return {};
  return [path, previous] { return fingerprint_of(path) == previous; };
}

}  // namespace lumidra
