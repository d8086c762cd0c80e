#pragma once
// The one home of the file primitives every store uses: reads that cannot
// hang or be redirected, synced writes, durable renames and copies, and the
// byte level of the atomic JSON store (src/config/atomic_store.h adds the
// record codecs on top).
//
// Reading rule: a stored or user-named file is opened without blocking (a
// FIFO in its place opens at once instead of waiting for a writer) and without
// following a link at its name; its type is checked on the descriptor, so what
// was checked is what is read; and a capped read takes at most cap + 1 bytes.
// Errors are the system's text alone ("No such file or directory (os error
// 2)"); callers add their own prefix.

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/block_sink.h"
#include "common/named_mutex.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace lumidra {

// ---- errors and descriptors ----

// The system's description of an errno value, as the user sees it in
// "…：{}" messages: "No such file or directory (os error 2)".
std::string system_error_text(int err);

// The same for the current errno.
std::string last_system_error_text();

// The error for a name that is neither a regular file nor a folder (a FIFO,
// a socket, a device): "不是普通文件".
inline constexpr std::string_view kNotRegularFileText = "不是普通文件";

// Opens with O_CLOEXEC added; the error is the system's text.
Result<UniqueFd> open_fd(const std::filesystem::path& path, int flags, unsigned mode = 0666);

// ---- reading ----

// A file opened for reading by the rule above, with what fstat(2) said of it.
struct OpenedFile {
  UniqueFd fd;
  struct stat info {};
  bool regular() const { return S_ISREG(info.st_mode); }
  std::uint64_t size() const { return static_cast<std::uint64_t>(info.st_size); }
};

// Whether a link at the name is refused (ELOOP) or followed: stored files
// refuse; a user-named file follows only where its reader says so.
enum class AtName { refuse_link, follow_link };

// Opens `path` read-only and non-blocking, and fstats the descriptor. Any
// type opens: callers that take only regular files use open_regular_file.
Result<OpenedFile> open_for_reading(const std::filesystem::path& path, AtName links = AtName::refuse_link);

// open_for_reading, refusing anything but a regular file: a folder with
// system_error_text(EISDIR), any other type with kNotRegularFileText.
Result<OpenedFile> open_regular_file(const std::filesystem::path& path, AtName links = AtName::refuse_link);

// Reads from `fd` until end of file or `limit` bytes, whichever comes first.
Result<std::string> read_up_to(int fd, std::size_t limit);

// Reads from `fd` until end of file, taking at most `max_bytes` + 1 bytes:
// more than `max_bytes` is refused with `too_large_message`, so a huge or
// growing file cannot exhaust memory.
Result<std::string> read_fd_to_end(int fd, std::size_t max_bytes, std::string_view too_large_message);

// A regular file's whole content by the reading rule, at most `max_bytes`
// (else `too_large_message`).
Result<std::string> read_file_to_string(const std::filesystem::path& path, std::size_t max_bytes,
                                        std::string_view too_large_message);

// The same without a size cap.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// ---- metadata ----

enum class Presence { absent, present, unknown };

struct PresenceResult {
  Presence presence = Presence::absent;
  int error = 0;  // errno when presence is unknown
};

// stat(2) following links: only "no such entry" (ENOENT, ENOTDIR) is
// absence; every other failure (a link loop, a name too long, EIO) means the
// answer cannot be determined, which callers must not take as absence.
PresenceResult query_presence(const std::filesystem::path& path);

// realpath(3): the canonical absolute path, every link followed; the error
// is the system's text.
Result<std::filesystem::path> resolve_real_path(const std::filesystem::path& path);

// True when stat(2), following links, succeeds (a failed query is absence).
bool exists_following_links(const std::filesystem::path& path);

// What stat(2) says of a file's identity and last change. Equal
// fingerprints mean the same bytes: any write moves the change time, which
// no program can set back.
struct FileFingerprint {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  friend bool operator==(const FileFingerprint&, const FileFingerprint&) = default;
};
std::optional<FileFingerprint> fingerprint_of(const std::filesystem::path& path);
// The same from what stat(2) or fstat(2) already said.
FileFingerprint fingerprint_of(const struct stat& info);
// For a writer's known_sound: whether `path` still has the fingerprint
// `previous` a load found (empty without one), so the load's read vouches
// for the current file.
std::function<bool()> unchanged_since(const std::filesystem::path& path, std::optional<FileFingerprint> previous);

// ---- writing ----

// Writes all of `data`, retrying short writes and EINTR.
Status write_fd_all(int fd, std::string_view data);

// mkdir -p with `mode` (less the umask) for every folder it creates; fails
// when `dir` ends up not being a folder. Folders the user shares or browses
// take 0777, so the umask decides as for any other program.
Status create_folders(const std::filesystem::path& dir, unsigned mode);

// create_folders with 0700: every folder of the data directory.
Status create_private_directories(const std::filesystem::path& dir);

// fsync(2) of a folder, so renames and creations in it are durable.
Status sync_directory(const std::filesystem::path& dir);
// The same for the folder holding `path`, best effort: the change it makes
// durable has already happened.
void sync_folder_of(const std::filesystem::path& path);

// Creates `path` new (never following a link), writes `bytes`, fsyncs and
// closes it; on failure removes it.
Status write_synced_new_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// rename(2) of `temp` over `target` in one move, then fsync of the folder;
// on failure `temp` is removed and the target is as it was.
Status rename_into_place(const std::filesystem::path& temp, const std::filesystem::path& target);

// Renames `source` onto `target`, which must not exist yet
// (renameat2 RENAME_NOREPLACE, or link + unlink where the file system lacks
// it), then syncs the target's folder. Returns the system error:
// std::errc::file_exists for an existing target; empty on success.
std::error_code rename_no_replace(const std::filesystem::path& source, const std::filesystem::path& target);

// Writes `bytes` to `temp` (created new, never following a link), fsyncs it,
// renames it over `target` in one move and fsyncs the folder. On any failure
// the temporary file is removed and the target is as it was.
Status write_file_durably(const std::filesystem::path& temp, const std::filesystem::path& target,
                          std::string_view bytes, unsigned mode);

// Replaces `target` with `bytes` for a file that only spares work: a new
// file with a unique name beside it ("{target}.{uuid}.tmp", never through a
// link), written without fsync and renamed over the target. A crash may
// leave the old file, the new one, or one its reader refuses; while the
// system runs the name only ever shows a whole text. On failure the new
// file is removed.
Status write_cache_file(const std::filesystem::path& target, std::string_view bytes, unsigned mode = 0600);

// Copies the bytes of `from` (read by the reading rule: a folder, a FIFO or a
// link fails) to `to` (created or truncated, never through a link, 0600) and
// fsyncs the copy; a failure after `to` was created removes it.
Status copy_file_bytes(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies exactly `size` bytes of the open regular file `from`, from its
// start, into `to`, created new (never through a link) with `mode`, and
// fsyncs the copy. A source that holds more or fewer bytes than `size` has
// changed since it was checked and fails with kChangedWhileCopyingText, so a
// size checked before the copy holds for the bytes written. The kernel copies
// (copy_file_range), nothing passes through memory. A failure after `to` was
// created removes it.
inline constexpr std::string_view kChangedWhileCopyingText = "源文件在复制过程中发生变化";
Status copy_fd_to_new_file(int from, std::uint64_t size, const std::filesystem::path& to, unsigned mode = 0600);

// ---- the byte level of the atomic JSON store ----
//
// atomic_write_text: take the local write lock; create the parent folder
// (0700); write a fresh "P.json.{uuid}.tmp" (0600) and fsync it; when the
// current file is sound, copy it atomically onto "P.json.bak" (a hard link
// where possible: stored files are never changed in place); rename the
// temporary file over P and fsync the folder. Any failure removes the
// temporary file and leaves P as it was, and a damaged current file never
// overwrites the last good backup.

// The process-wide lock every atomic JSON write holds ("本地写入锁不可用").
NamedMutex& local_write_lock();

// The old backup a write renames over is freed on a thread of its own, after
// the write has returned (freeing a large file takes as long as writing a
// fair part of it). This waits until every such file is freed, for callers
// that measure or count what is on the disk.
void wait_for_replaced_files_freed();

// P with its extension replaced (not appended): data.txt -> data.json.bak.
std::filesystem::path with_json_extension(const std::filesystem::path& p, std::string_view extension);
// [P, P.json.bak, P.json.tmp]: the read candidates, in order.
std::array<std::filesystem::path, 3> json_backup_paths(const std::filesystem::path& p);
// True when any candidate exists (following links; a failed query is absence).
bool json_file_or_backup_exists(const std::filesystem::path& p);

// Folder syncs put off so that the renames of several writes that belong
// together share one journal commit: a write handed one names its folder
// here instead of syncing it, and sync() (at the latest the destructor)
// syncs every folder named, all at once. Until then those writes are in
// place but not yet durable.
class FolderSyncs {
 public:
  FolderSyncs() = default;
  FolderSyncs(const FolderSyncs&) = delete;
  FolderSyncs& operator=(const FolderSyncs&) = delete;
  ~FolderSyncs() { sync(); }
  void add(const std::filesystem::path& folder);
  // A folder not to sync, though a write names it: its renames need not be
  // durable when sync() returns, and reach the disk with the file system's
  // next commit. For a record that can be rebuilt from others.
  void skip(const std::filesystem::path& folder);
  // A file such a write replaced, left open (so not yet freed) until the
  // folders are synced: freeing it sooner would put its freeing into the
  // commit the syncs wait on.
  void free_after(UniqueFd replaced);
  void sync();

 private:
  std::vector<std::filesystem::path> folders_, skipped_;
  std::vector<UniqueFd> replaced_;
};

// rename(2) of `temporary` over `target`, then fsync of the target's folder
// (or, with `later`, the folder named there). Failure: "原子替换本地数据失败：{}".
Status replace_file(const std::filesystem::path& temporary, const std::filesystem::path& target,
                    FolderSyncs* later = nullptr);

// Where the time of one write went (for the benchmark).
struct AtomicWriteTimings {
  std::chrono::nanoseconds write_and_sync{};
  std::chrono::nanoseconds backup{};
  std::chrono::nanoseconds replace{};
};

// `text` is the serialised record; `is_sound` judges the current file's bytes
// for the backup step. `known_sound`, when given and true (asked under the
// lock), vouches that the current file is sound without reading it (e.g. it
// is the caller's own last write, unchanged since by its stat fingerprint);
// it then becomes the backup as is, and is_sound is not asked.
// `record_type`, when given, names the record type whose compact form `text`
// is (any address unique to the type): the file this write puts in place is
// then remembered, and a later write with the same record_type takes it as
// sound unread while its fingerprint is unchanged.
// `later`, when given, takes the folder sync (FolderSyncs).
Status atomic_write_text(const std::filesystem::path& target, std::string_view text,
                         const std::function<bool(std::string_view)>& is_sound,
                         AtomicWriteTimings* timings = nullptr, const std::function<bool()>& known_sound = {},
                         const void* record_type = nullptr, FolderSyncs* later = nullptr);

// The first half of an atomic write: the temporary file beside its target,
// complete and synced but not yet in place. Unless it is committed, the
// object removes the file when it goes.
class PreparedWrite {
 public:
  PreparedWrite(std::filesystem::path target, std::filesystem::path temporary)
      : target_(std::move(target)), temporary_(std::move(temporary)) {}
  PreparedWrite(PreparedWrite&& other) noexcept;
  PreparedWrite& operator=(PreparedWrite&& other) noexcept;
  PreparedWrite(const PreparedWrite&) = delete;
  PreparedWrite& operator=(const PreparedWrite&) = delete;
  ~PreparedWrite();
  const std::filesystem::path& target() const { return target_; }
  // Hands the temporary file over: the object no longer removes it.
  std::filesystem::path release();

 private:
  void discard();
  std::filesystem::path target_, temporary_;
};

// atomic_write_text split in two, so the slow half can overlap other work:
// prepare_atomic_write creates the target's folder and writes and syncs the
// temporary file without the local write lock (a broken lock still refuses
// before anything is created); commit_atomic_write takes the lock and does
// the backup, the rename and the folder sync. Messages and arguments are
// atomic_write_text's.
Result<PreparedWrite> prepare_atomic_write(const std::filesystem::path& target, std::string_view text,
                                           AtomicWriteTimings* timings = nullptr);
Status commit_atomic_write(PreparedWrite prepared, const std::function<bool(std::string_view)>& is_sound,
                           AtomicWriteTimings* timings = nullptr, const std::function<bool()>& known_sound = {},
                           const void* record_type = nullptr, FolderSyncs* later = nullptr);

// The bytes of a temporary file, handed over in order as they are made.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes `bytes` on; after a failure, every later call fails the same way.
  virtual Status put(std::string_view bytes) = 0;
};

// prepare_atomic_write for a text that `produce` hands over a piece at a
// time while it is still being made: each piece is written at once, and the
// disk is asked every so often to start on what it has, so that the closing
// fsync finds little left to do. A failure of the sink gives the write's
// message; one `produce` returns of its own removes the temporary file and
// is returned as it is.
Result<PreparedWrite> prepare_atomic_write_streamed(const std::filesystem::path& target,
                                                    const std::function<Status(ByteSink&)>& produce);

// The same for a text that `produce` writes into the temporary file a block
// at a time as it serialises (it must not fail): no whole text in memory, and
// the disk starts while the rest is produced. The temporary file is written
// and synced before the lock is taken, so the lock is held only for the
// backup and the rename; a broken lock still refuses before anything is
// created.
Status atomic_write_streamed(const std::filesystem::path& target, const std::function<void(BlockSink&)>& produce,
                             const std::function<bool(std::string_view)>& is_sound,
                             AtomicWriteTimings* timings = nullptr, const std::function<bool()>& known_sound = {},
                             const void* record_type = nullptr);

// The guarded read: each present candidate that is a regular file (not a
// link) within `file_cap` bytes is offered to `accept` in turn until one is
// accepted. Returns kAccepted, kAbsent (no candidate exists) or kRefused
// (candidates exist, none was accepted).
enum class GuardedReadOutcome { kAccepted, kAbsent, kRefused };
GuardedReadOutcome read_guarded_candidates(const std::filesystem::path& p, std::uint64_t file_cap,
                                           const std::function<bool(std::string_view)>& accept);

// The same, telling `accept` which candidate the bytes came from (0 for P
// itself) and what fstat(2) said of the file read.
GuardedReadOutcome read_guarded_candidates_from(
    const std::filesystem::path& p, std::uint64_t file_cap,
    const std::function<bool(std::string_view, std::size_t index, const struct stat& info)>& accept);

// "{label}损坏、过大或没有可用备份；已停止写入以保护现有数据。"
std::string guarded_read_refusal(std::string_view label);

// ---- debris of a process that ended mid-write ----

// When this process started (the kernel's record, taken a little early so
// that nothing this process made can look older).
std::chrono::system_clock::time_point process_start_time();

// Whether the entry's last change (of the entry itself, links not followed)
// is before `older_than`; false when it cannot be read.
bool changed_before(int dir_fd, const char* name, std::chrono::system_clock::time_point older_than);

// Removes the plain files directly in `dir` whose names `is_ours` accepts and
// whose last change is before `older_than`: given the process's start, what
// a process that ended mid-write left, never a write of this one. Links and
// folders stay. Best effort: a file that cannot be removed is left.
void remove_stale_files(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& is_ours,
                        std::chrono::system_clock::time_point older_than);

// Whether `name` is `stem` + "." + a canonical UUID + `suffix`: the unique
// temporary names the writers here make beside their targets.
bool is_unique_temporary_name(std::string_view name, std::string_view stem, std::string_view suffix);

// The stale temporary files of the atomic JSON writes of `target`
// ("P.json.{uuid}.tmp", "P.json.bak.{uuid}.tmp"), removed as above.
void remove_stale_json_temporaries(const std::filesystem::path& target,
                                   std::chrono::system_clock::time_point older_than);

}  // namespace lumidra
