#pragma once
// The file operations the workspace store and the standards transfer build
// on beyond the common I/O helpers: existence that tells "absent" from
// "cannot tell", and a durable write that publishes a file only once its
// bytes are on disk.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/io.h"
#include "common/result.h"

namespace lumidra::workspace_store {

enum class Presence { absent, present, unknown };

struct PresenceResult {
  Presence presence = Presence::absent;
  int error = 0;  // errno when presence is unknown
};

// stat(2) following links: only "no such entry" (ENOENT, ENOTDIR) is
// absence; every other failure (a link loop, a name too long, EIO) means the
// answer cannot be determined, which callers must not take as absence.
PresenceResult query_presence(const std::filesystem::path& path);

// Reads from `fd` until end of file or `limit` bytes, whichever comes first.
Result<std::string> read_up_to(int fd, std::size_t limit);

// What stat(2) says of a file's identity and last change. Equal
// fingerprints mean the same bytes: any write moves the change time, which
// no program can set back.
struct FileFingerprint {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  friend bool operator==(const FileFingerprint&, const FileFingerprint&) = default;
};
std::optional<FileFingerprint> fingerprint_of(const std::filesystem::path& path);

// The whole file, no size cap; the error is the system's text alone.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Creates `path` new (never following a link), writes `bytes`, fsyncs and
// closes it; on failure removes it. The error is the system's text alone.
Status write_synced_new_file(const std::filesystem::path& path, std::string_view bytes,
                             unsigned mode);

// rename(2) of `temp` over `target` in one move, then fsync of the folder;
// on failure `temp` is removed and the target is as it was.
Status rename_into_place(const std::filesystem::path& temp, const std::filesystem::path& target);

// Writes `bytes` to `temp` (created new, never following a link), fsyncs it,
// renames it over `target` in one move and fsyncs the folder. On any failure
// the temporary file is removed and the target is as it was. The error is
// the system's text alone.
Status write_file_durably(const std::filesystem::path& temp, const std::filesystem::path& target,
                          std::string_view bytes, unsigned mode);

// Copies the bytes of `from` to `to` (created or truncated) and fsyncs the
// copy; a failure after `to` was created removes it. The error is the
// system's text alone. A folder at `from` fails.
Status copy_file_bytes(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace lumidra::workspace_store
