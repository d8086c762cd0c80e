/*
 * Reads a ZIP file held in memory through its central directory. read_zip_index() finds the end
 * record from the back of the file, walks the directory records and builds a map from names to
 * sizes, offsets and checksums. read_zip_entry() then uses that map to locate, unpack and verify
 * one entry. The index only views the caller's bytes, so that buffer must outlive the index and
 * every read made through it.
 */
#include "office_text/zip.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "common/utf8.h"

namespace lumidra::office_text {
namespace {

// Signatures are written as little-endian values: the bytes 50 4B 05 06 read as 0x06054B50.
constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::uint32_t kCentralSignature = 0x02014B50;
constexpr std::uint32_t kLocalSignature = 0x04034B50;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kCentralRecordSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;

constexpr const char* kIncomplete = "Office 文件结构不完整。";

// Little-endian fields, refused when any byte lies past the end.
class Bytes {
 public:
  explicit Bytes(std::string_view b) : b_(b) {}
  Result<std::uint16_t> u16(std::uint64_t at) const {
    // The position is compared first, because the subtraction would wrap for a position past the
    // end.
    if (at > b_.size() || b_.size() - at < 2) return make_error(kIncomplete);
    return static_cast<std::uint16_t>(byte(at) | byte(at + 1) << 8);
  }
  Result<std::uint32_t> u32(std::uint64_t at) const {
    if (at > b_.size() || b_.size() - at < 4) return make_error(kIncomplete);
    return byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16 | static_cast<std::uint32_t>(byte(at + 3)) << 24;
  }
  // The 4 bytes at `at` are `signature` (false when they lie past the end).
  bool signature_at(std::uint64_t at, std::uint32_t signature) const {
    if (at > b_.size() || b_.size() - at < 4) return false;
    // The length was checked above, so the result holds a value and can be dereferenced.
    return *u32(at) == signature;
  }
  std::uint64_t size() const { return b_.size(); }

 private:
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into the higher
  // bits of a field.
  std::uint32_t byte(std::uint64_t at) const { return static_cast<unsigned char>(b_[at]); }
  std::string_view b_;
};

// Refuses absolute names, backslashes and any path component that is exactly "..": "a/../b" is
// refused, "a..b" passes. Empty components and a trailing slash are accepted.
bool unsafe_name(std::string_view name) {
  if (!name.empty() && name.front() == '/') return true;
  if (name.find('\\') != std::string_view::npos) return true;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

std::optional<std::size_t> find_end_record(const Bytes& in) {
  const std::uint64_t n = in.size();
  // Without this, n - kEndRecordSize below would wrap around for a short file.
  if (n < kEndRecordSize) return std::nullopt;
  const std::uint64_t lowest = n > kZipEndSearchWindow ? n - kZipEndSearchWindow : 0;
  for (std::uint64_t p = n - kEndRecordSize;; --p) {
    // The comment must end exactly at the end of the file, which rules out most chance matches of
    // the signature. With n = 100 and an 8-byte comment, the search starts at 78 and succeeds at
    // 70, since 70 + 22 + 8 = 100.
    if (in.signature_at(p, kEndSignature) && p + kEndRecordSize + *in.u16(p + 20) == n)
      return static_cast<std::size_t>(p);
    // Tested before the decrement, so p never drops below zero when the file is smaller than the
    // window.
    if (p == lowest) return std::nullopt;
  }
}

// Raw deflate, never more than `limit` bytes of output.
Result<std::string> inflate_bounded(std::string_view data, std::size_t limit) {
  z_stream z{};
  // Negative window bits select raw deflate, because ZIP entries carry no zlib header or trailer.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return make_error("Office 内容解压失败。");
  std::string out(limit, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = Z_OK;
  while (true) {
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (z.avail_out == 0 && (rc == Z_OK || rc == Z_BUF_ERROR)) break;  // the limit: stop reading
    if (rc != Z_OK) break;
  }
  const std::size_t produced = out.size() - z.avail_out;
  inflateEnd(&z);
  // Input that ends early or is corrupt leaves room in the buffer and fails here. A full buffer is
  // returned as it is, and the caller's size and checksum test decides.
  if (rc != Z_STREAM_END && z.avail_out != 0) return make_error("Office 内容解压失败。");
  out.resize(produced);
  return out;
}

}  // namespace

Result<OfficeZipIndex> read_zip_index(std::string_view bytes) {
  const Bytes in(bytes);
  auto end = find_end_record(in);
  if (!end) return make_error("不是完整的 DOCX/XLSX 文件，或文件已加密。");
  const std::uint64_t p = *end;
  LUMIDRA_TRY(std::uint16_t this_disk, in.u16(p + 4));
  LUMIDRA_TRY(std::uint16_t cd_disk, in.u16(p + 6));
  if (this_disk != 0 || cd_disk != 0) return make_error("不支持分卷 Office 文件。");
  LUMIDRA_TRY(std::uint16_t on_disk, in.u16(p + 8));
  LUMIDRA_TRY(std::uint16_t total, in.u16(p + 10));
  // A count of 0xFFFF, which ZIP64 files use as a marker, also exceeds the limit and is refused
  // here.
  if (total > kMaxZipEntries || total != on_disk) return make_error("Office 文件条目过多或格式不受支持。");
  LUMIDRA_TRY(std::uint32_t cd_size, in.u32(p + 12));
  LUMIDRA_TRY(std::uint32_t cd_offset, in.u32(p + 16));
  // Added in 64 bits, so two large 32-bit fields cannot wrap and slip under the check. The
  // directory must end at or before the end record.
  const std::uint64_t cd_end = std::uint64_t{cd_offset} + cd_size;
  if (cd_end > p) return make_error("Office 文件索引越界。");

  OfficeZipIndex index;
  index.bytes = bytes;
  std::uint64_t sum = 0;
  std::uint64_t q = cd_offset;
  for (std::uint32_t i = 0; i < total; ++i) {
    if (!in.signature_at(q, kCentralSignature)) return make_error("Office 文件索引损坏。");
    LUMIDRA_TRY(std::uint16_t flags, in.u16(q + 8));
    LUMIDRA_TRY(std::uint16_t method, in.u16(q + 10));
    // Bit 0 of the flags marks an encrypted entry.
    if ((flags & 1) != 0 || (method != 0 && method != 8)) return make_error("Office 文件加密或压缩格式不受支持。");
    LUMIDRA_TRY(std::uint32_t uncompressed, in.u32(q + 24));
    // Adds up the declared sizes, so the total is refused before anything is unpacked.
    // read_zip_entry() later holds each entry to its declared size.
    sum += uncompressed;
    if (sum > kMaxZipTotalUncompressed) return make_error("Office 文件解压后超过 64 MiB 上限。");
    LUMIDRA_TRY(std::uint16_t name_len, in.u16(q + 28));
    const std::uint64_t name_start = q + kCentralRecordSize;
    // Must come before substr(), which throws when the start lies past the end.
    if (name_start + name_len > in.size()) return make_error("Office 文件名损坏。");
    std::string_view name = bytes.substr(static_cast<std::size_t>(name_start), name_len);
    if (!is_valid_utf8(name)) return make_error("Office 文件名编码不受支持。");
    if (unsafe_name(name)) return make_error("Office 文件包含不安全路径。");
    OfficeZipEntry entry;
    LUMIDRA_TRY(std::uint32_t local_offset, in.u32(q + 42));
    LUMIDRA_TRY(std::uint32_t compressed, in.u32(q + 20));
    LUMIDRA_TRY(std::uint32_t crc, in.u32(q + 16));
    entry.local_header_offset = local_offset;
    entry.compressed_size = compressed;
    entry.uncompressed_size = uncompressed;
    entry.crc32 = crc;
    entry.method = method;
    // emplace() does not overwrite, so a repeated name is noticed instead of one entry hiding the
    // other.
    if (!index.entries.emplace(std::string(name), entry).second) return make_error("Office 文件包含重复条目。");
    LUMIDRA_TRY(std::uint16_t extra_len, in.u16(q + 30));
    LUMIDRA_TRY(std::uint16_t comment_len, in.u16(q + 32));
    // The next record follows the 46 fixed bytes and three variable fields. A 19-byte name with no
    // extra field or comment moves q by 65.
    q = name_start + name_len + extra_len + comment_len;
    if (q > cd_end) return make_error("Office 文件索引越界。");
  }
  // Catches a directory holding more data than the entry count accounts for. A count of zero with
  // an empty directory gives an empty index.
  if (q != cd_end) return make_error("Office 文件索引长度不一致。");
  return index;
}

Result<std::string> read_zip_entry(const OfficeZipIndex& index, std::string_view name) {
  auto it = index.entries.find(name);
  if (it == index.entries.end()) return make_error("Office 文件缺少 " + std::string(name) + "。");
  const OfficeZipEntry& e = it->second;
  // Checked before inflating, because inflate_bounded() allocates its whole limit up front.
  if (e.uncompressed_size > kMaxZipEntryUncompressed) return make_error("Office 单个内容区超过 8 MiB 上限。");
  const Bytes in(index.bytes);
  const std::uint64_t h = e.local_header_offset;
  if (!in.signature_at(h, kLocalSignature)) return make_error("Office 内容头损坏。");
  // The lengths are taken from the local header, since its extra field may differ in length from
  // the one in the central record. Sizes, method and checksum come from the index.
  LUMIDRA_TRY(std::uint16_t name_len, in.u16(h + 26));
  LUMIDRA_TRY(std::uint16_t extra_len, in.u16(h + 28));
  // Offsets are read as 32 bits, so these sums cannot wrap 64 bits.
  const std::uint64_t start = h + kLocalHeaderSize + name_len + extra_len;
  const std::uint64_t stop = start + e.compressed_size;
  if (stop > in.size()) return make_error("Office 内容越界。");
  std::string_view data = index.bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(e.compressed_size));
  std::string content;
  if (e.method == 0) {
    content.assign(data);
  } else {
    // One byte past the declared size is enough to tell that it was wrong.
    const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(e.uncompressed_size + 1, kMaxZipEntryUncompressed + 1));
    LUMIDRA_TRY(content, inflate_bounded(data, limit));
  }
  const std::uint32_t crc = static_cast<std::uint32_t>(
      crc32_z(crc32_z(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(content.data()), content.size()));
  // Also covers stored entries, whose copied length is the compressed size and must equal the
  // declared one.
  if (content.size() != e.uncompressed_size || crc != e.crc32)
    return make_error("Office 内容损坏或解压大小异常。");
  return content;
}

}  // namespace lumidra::office_text
