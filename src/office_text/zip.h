#pragma once
// A ZIP reader restricted to what Office files need: one disk, at most 2,048
// entries, stored or deflated, no encryption, sizes and CRC-32 taken from the
// central directory. Every size, count and offset is checked before it is
// used, and the declared sizes are capped before anything is inflated, so a
// small file cannot expand without bound.
//
// Refusals of read_zip_index: "不是完整的 DOCX/XLSX 文件，或文件已加密。", "不支持分卷 Office 文件。",
// "Office 文件条目过多或格式不受支持。", "Office 文件索引越界。", "Office 文件索引损坏。",
// "Office 文件加密或压缩格式不受支持。", "Office 文件解压后超过 64 MiB 上限。", "Office 文件名损坏。",
// "Office 文件名编码不受支持。", "Office 文件包含不安全路径。", "Office 文件包含重复条目。",
// "Office 文件索引长度不一致。", "Office 文件结构不完整。".
// Refusals of read_zip_entry: "Office 文件缺少 {}。", "Office 单个内容区超过 8 MiB 上限。",
// "Office 内容头损坏。", "Office 文件结构不完整。", "Office 内容地址无效。", "Office 内容越界。",
// "Office 内容解压失败。", "Office 内容损坏或解压大小异常。".

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/result.h"

namespace lumidra::office_text {

inline constexpr std::size_t kZipEndSearchWindow = 65'557;  // 65,535 of comment + the 22-byte record
inline constexpr std::size_t kMaxZipEntries = 2'048;
inline constexpr std::uint64_t kMaxZipTotalUncompressed = 67'108'864;
inline constexpr std::uint64_t kMaxZipEntryUncompressed = 8'388'608;

struct OfficeZipEntry {
  std::uint64_t local_header_offset = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t crc32 = 0;
  std::uint16_t method = 0;  // 0 stored, 8 deflate
};

struct OfficeZipIndex {
  std::string_view bytes;  // the whole file, borrowed from the caller
  std::map<std::string, OfficeZipEntry, std::less<>> entries;  // exact, case-sensitive names
};

Result<OfficeZipIndex> read_zip_index(std::string_view bytes);
// The entry's uncompressed bytes, checked against the central record's size and CRC-32.
Result<std::string> read_zip_entry(const OfficeZipIndex& index, std::string_view name);

}  // namespace lumidra::office_text
