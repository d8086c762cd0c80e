/*
 * Turns a source image into three lossless WebP files and serves them again by reading only their
 * headers. The key covers the source's path, length and modification time, so an edited source
 * gets new files and the old ones wait for pruning. Serving a file renews its modification time,
 * which prune_preview_cache takes as its last use. Temporary names are fixed per key and size, so
 * two jobs for one key must not overlap; PreviewService runs one job per key at a time.
 */
#include "image_preview/preview_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "common/io.h"
#include "common/sha256.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "config/data_dir.h"
#include "imaging/decode_limited.h"
#include "imaging/encode.h"
#include "imaging/resize.h"
#include "imaging/webp_lossless.h"

namespace lumidra::image_preview {
namespace fs = std::filesystem;

namespace {

// Equals the largest entry of kPreviewSizes. The full image is reduced to this square once, and
// the smaller previews are made from that result.
constexpr std::uint32_t kBaseSize = 1024;

// Times before 1970 all become 0, so they count as oldest when pruning. 1 s and 500'000'000 ns
// give 1'500'000'000.
std::int64_t nanos_of(const struct timespec& ts) {
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Length and time as they were during the directory scan; pruning counts with these and does not
// stat a file again.
struct CacheEntry {
  fs::path path;
  std::uint64_t length = 0;
  std::int64_t modified = 0;
};

}  // namespace

fs::path preview_cache_dir() { return config::resolve_data_dir() / "assets" / "previews" / "v1"; }

// Only metadata is read, not the content, so a rewrite that keeps both length and modification
// time keeps the key. A source of exactly kPreviewSourceMaxBytes is still accepted.
Result<std::string> preview_cache_key(const fs::path& source) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return make_error("原图不存在或已被移动。");
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kPreviewSourceMaxBytes)
    return make_error("原图超过预览大小限制。");
  const std::string text = "v1|" + utf8_lossy(source.native()) + "|" + std::to_string(st.st_size) + "|" +
                           std::to_string(nanos_of(st.st_mtim));
  // Hashing turns a path full of slashes into one plain file name component.
  return sha256_hex(text);
}

fs::path preview_cache_file_path(const fs::path& cache_dir, const std::string& key, std::uint32_t size) {
  return cache_dir / (key + "-" + std::to_string(size) + ".webp");
}

// Success means that the header could be parsed, not that the pixels were checked. That is enough
// because ensure_preview_files renames a file into place only after it was written in full.
Result<ImagePreview> serve_cached_preview(const fs::path& cache_dir, const std::string& key, std::uint32_t size) {
  const fs::path file = preview_cache_file_path(cache_dir, key, size);
  imaging::WebpHeaderSize dims;
  {
    auto fd = open_fd(file, O_RDONLY);
    if (!fd.ok()) return make_error("预览暂不可用。");
    // In a plain lossless WebP the dimensions end at byte 25: 12 bytes of RIFF header, 8 of chunk
    // header, 1 signature byte and 4 of packed width and height.
    std::uint8_t head[25];
    std::size_t got = 0;
    // read(2) may return fewer bytes than asked, so it is repeated until the buffer is full, the
    // file ends or an error occurs. The parser then sees only the bytes that arrived.
    while (got < sizeof head) {
      ssize_t n = ::read(fd->get(), head + got, sizeof head - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    dims = imaging::read_webp_header_size({head, got});
    if (!dims.ok) return make_error("预览暂不可用。");
  }
  // Marks the file as used: pruning goes by last use.
  if (auto w = open_fd(file, O_WRONLY); w.ok()) {
    // The access time is left alone. A failure is ignored: the preview is still served and merely
    // looks older to pruning.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    (void)::futimens(w->get(), times);
  }
  return ImagePreview{utf8_lossy(file.native()), dims.width, dims.height, key};
}

// Works on all sizes or none: one missing or unreadable file makes the whole set be written again.
// The check goes through serve_cached_preview, so it also renews the last use of the sizes it
// finds.
Status ensure_preview_files(const fs::path& cache_dir, const std::string& key, const fs::path& source) {
  bool cached = true;
  for (std::uint32_t size : kPreviewSizes) {
    if (!serve_cached_preview(cache_dir, key, size).ok()) {
      cached = false;
      break;
    }
  }
  if (cached) return ok_status();

  std::string bytes;
  {
    auto opened = open_regular_file(source, AtName::follow_link);
    if (!opened.ok()) return make_error("无法读取原图。");
    // The limit is applied again because the file may have grown since its key was computed.
    auto read = read_fd_to_end(opened->fd.get(), kPreviewSourceMaxBytes, "too large");
    if (!read.ok()) return make_error("无法生成预览，请打开原图检查。");
    bytes = std::move(read).value();
  }
  auto decoded = imaging::decode_image_limited(
      {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
      {kPreviewDecodeMaxSide, kPreviewDecodeMaxBytes});
  bytes = {};
  if (!decoded.ok()) return make_error("无法生成预览，请打开原图检查。");

  // The source may have changed between the making of the key and the read above. Comparing a
  // fresh key keeps new content from being stored under the old key.
  LUMIDRA_TRY(std::string now_key, preview_cache_key(source));
  if (now_key != key) return make_error("原图已更新，请重试预览。");
  if (!config::create_private_directories(cache_dir).ok()) return make_error("无法创建预览缓存。");

  imaging::Image base;
  {
    // This reference points into decoded, so it must not be used after decoded is overwritten
    // below; the block ends its scope right there.
    const imaging::Image& full = decoded->image;
    const imaging::Size to = imaging::fit_into_square({full.width, full.height}, kBaseSize);
    base = imaging::resize(full, to, imaging::Filter::kTriangle);
    decoded = make_error("");  // the full image and its budget go now
  }
  base = imaging::to_rgba8(base);

  for (std::uint32_t size : kPreviewSizes) {
    imaging::Image preview =
        size == kBaseSize
            ? base
            : imaging::resize(base, imaging::fit_into_square({base.width, base.height}, size),
                              imaging::Filter::kTriangle);
    preview = imaging::to_rgba8(preview);
    const fs::path final_path = preview_cache_file_path(cache_dir, key, size);
    fs::path part = final_path;
    // "{key}-512.webp" is written as "{key}-512.part" in the same directory, which keeps the
    // rename within one file system. Pruning looks at .webp names only, and O_TRUNC clears what an
    // interrupted run left.
    part.replace_extension("part");
    auto fd = open_fd(part, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!fd.ok()) return make_error("无法写入预览缓存。");
    auto webp = imaging::encode_webp_lossless(preview.pixels, preview.width, preview.height);
    bool written = webp.ok() && write_fd_all(fd->get(), *webp).ok();
    fd->reset();
    // Sizes renamed earlier in the loop stay in place. The next job for this key finds one missing
    // and makes all of them again.
    if (!written) {
      ::unlink(part.c_str());
      return make_error("预览编码失败。");
    }
    // rename(2) replaces the old file in one step, so readers never find none.
    if (::rename(part.c_str(), final_path.c_str()) != 0) {
      ::unlink(part.c_str());
      return make_error("无法提交预览缓存。");
    }
  }
  return ok_status();
}

// Goes from the oldest file to the newest and tests the limits anew before each one. With 4002
// fresh files well under the byte limit, the two oldest go and the rest stay.
void prune_preview_cache(const fs::path& cache_dir) {
  DIR* dir = ::opendir(cache_dir.c_str());
  if (dir == nullptr) return;
  std::vector<CacheEntry> entries;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (!name.ends_with(".webp") || name.size() == 5) continue;
    struct stat st {};
    // A symbolic link is measured itself, not its target, which matches unlink below.
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back({cache_dir / e->d_name, static_cast<std::uint64_t>(st.st_size), nanos_of(st.st_mtim)});
  }
  ::closedir(dir);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CacheEntry& a, const CacheEntry& b) { return a.modified < b.modified; });
  std::size_t count = entries.size();
  std::uint64_t total = 0;
  for (const auto& e : entries) total += e.length;
  for (const auto& e : entries) {
    if (count <= kPreviewCacheMaxFiles && total <= kPreviewCacheMaxBytes) {
      struct timespec now {};
      ::clock_gettime(CLOCK_REALTIME, &now);
      const std::int64_t age = nanos_of(now) - e.modified;
      if (age < kPreviewCacheMaxAgeNanos) continue;  // fresh, or in the future
    }
    // Only a successful removal lowers the totals. If a file cannot be deleted, the cache still
    // counts as too large and the next oldest file goes instead.
    if (::unlink(e.path.c_str()) == 0) {
      total = total > e.length ? total - e.length : 0;
      count = count > 0 ? count - 1 : 0;
    }
  }
}

}  // namespace lumidra::image_preview
