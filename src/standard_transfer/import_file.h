#pragma once
// Reading a standards transfer file from disk: one open, a regular-file
// check on that descriptor, at most the size limit read, and the content
// hash that ties an import to its preview.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace lumidra::standard_transfer {

inline constexpr std::uint64_t kMaxTransferFileBytes = 512000;  // "500KB": 500 x 1024

struct StandardImportFile {
  std::string bytes;
  std::uint64_t file_size = 0;  // as the file system reported it before reading
  std::string content_hash;     // SHA-256, 64 lower-case hex digits
};

// "导入文件为空。" for 0, "导入文件超过 500KB 限制。" above the limit.
Status check_import_file_size(std::uint64_t size);

// The path is trimmed of Unicode white space; links are followed.
Result<StandardImportFile> read_standard_import_file(std::string_view path);

}  // namespace lumidra::standard_transfer
