#pragma once
// Small I/O helpers every store needs. Atomic replacement and guarded reads
// live with the local data store (src/config), not here.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace lumidra {

// The system's description of an errno value, as the user sees it in
// "…：{}" messages: "No such file or directory (os error 2)".
std::string system_error_text(int err);

// The same for the current errno.
std::string last_system_error_text();

// Opens with O_CLOEXEC added; the error is the system's text.
Result<UniqueFd> open_fd(const std::filesystem::path& path, int flags, unsigned mode = 0666);

// Reads from `fd` until end of file. Refuses (with `too_large_message`) once
// more than `max_bytes` would be read, so a huge or growing file cannot
// exhaust memory.
Result<std::string> read_fd_to_end(int fd, std::size_t max_bytes, std::string_view too_large_message);

// Writes all of `data`, retrying short writes and EINTR.
Status write_fd_all(int fd, std::string_view data);

// Whole-file read with the limit of read_fd_to_end; follows symlinks.
Result<std::string> read_file_to_string(const std::filesystem::path& path, std::size_t max_bytes,
                                        std::string_view too_large_message);

}  // namespace lumidra
