/*
 * Turns image files into JPEG data URLs and remembers recent results. image_file_to_data_url
 * resolves the path, stamps the file, and under one mutex returns a cached text, joins a
 * conversion under way or registers its own. The conversion itself runs with the mutex released;
 * afterwards the registration is removed and a good result is cached if the file's stamp has not
 * moved. The list functions take that route for each path they convert, while the thumbnails are
 * encoded directly on every call.
 */
#include "media/data_url.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <optional>

#include "common/base64.h"
#include "common/io.h"
#include "common/whitespace.h"
#include "imaging/decode_limited.h"
#include "imaging/encode.h"
#include "imaging/resize.h"

namespace lumidra::media {
namespace {

constexpr std::uint64_t kDecoderCeilingBytes = 536'870'912;
constexpr std::size_t kCacheMaxEntries = 32;
constexpr std::uint64_t kCacheMaxBytes = 33'554'432;
constexpr std::string_view kPrefix = "data:image/jpeg;base64,";

// What counts as the same file contents: equal modification time, to the nanosecond, and equal
// length. The contents themselves are not compared.
struct FileStamp {
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::uint64_t length = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

struct CacheEntry {
  std::string path;
  FileStamp stamp;
  std::string data_url;
};

// A conversion under way, which later callers for the same unchanged file
// wait for instead of converting again.
struct InFlight {
  std::string path;
  FileStamp stamp;
  std::shared_future<Result<std::string>> result;
};

// The process's recent conversions, least recently used at the front, and
// those under way.
struct DataUrlCache {
  std::mutex mu;
  std::deque<CacheEntry> entries;
  // Sum of the data_url sizes in entries; the paths are not counted.
  std::uint64_t total_bytes = 0;
  std::vector<InFlight> in_flight;
};

DataUrlCache& cache() {
  static DataUrlCache c;
  return c;
}

// Under c.mu.
std::optional<std::string> data_url_cache_lookup(DataUrlCache& c, const std::string& path, const FileStamp& stamp) {
  for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
    if (it->path == path && it->stamp == stamp) {
      // Moved out before the erase, which invalidates the iterator. Going to the back marks the
      // entry as most recently used, and total_bytes stays right because the same text returns.
      CacheEntry hit = std::move(*it);
      c.entries.erase(it);
      c.entries.push_back(std::move(hit));
      return c.entries.back().data_url;
    }
  }
  return std::nullopt;
}

// Under c.mu.
void data_url_cache_insert(DataUrlCache& c, const std::string& path, const FileStamp& stamp, const std::string& url) {
  // A text larger than the whole budget is not kept; without this test the loop below would empty
  // the cache and then store it anyway.
  if (url.size() > kCacheMaxBytes) return;
  // Drops the entry of an earlier state of the file, so a path has at most one entry. The total is
  // then recounted, since the erase does not subtract what it removed.
  std::erase_if(c.entries, [&](const CacheEntry& e) { return e.path == path; });
  c.total_bytes = 0;
  for (const auto& e : c.entries) c.total_bytes += e.data_url.size();
  // Makes room before inserting, so both limits hold afterwards: with 32 entries the oldest one
  // leaves, 31 remain, and the new one is the 32nd.
  while (!c.entries.empty() &&
         (c.entries.size() >= kCacheMaxEntries || c.total_bytes + url.size() > kCacheMaxBytes)) {
    c.total_bytes -= c.entries.front().data_url.size();
    c.entries.pop_front();
  }
  c.entries.push_back({path, stamp, url});
  c.total_bytes += url.size();
}

Result<FileStamp> stamp_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return make_error(last_system_error_text());
  return FileStamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, static_cast<std::uint64_t>(st.st_size)};
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string jpeg_data_url(std::string_view jpeg) {
  std::string out;
  // Base64 writes four characters for every three bytes begun: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve(kPrefix.size() + (jpeg.size() + 2) / 3 * 4);
  out += kPrefix;
  base64_append(out, jpeg);
  return out;
}

namespace {

// `source` is the picture's own size, which a JPEG decoded at a reduced scale
// no longer has: the output is sized from it, so scaled decoding changes no size.
Result<std::string> encode_fitted(const imaging::Image& image, imaging::Size source, std::uint32_t longest_side, int quality) {
  const imaging::Size to = imaging::fit_longest_side(source, longest_side);
  Result<std::string> jpeg = make_error("");
  // Compared with the decoded pixels, not the source size, so an image that already has the target
  // size skips resampling.
  if (to.width == image.width && to.height == image.height) {
    jpeg = imaging::encode_jpeg(image, quality);
  } else {
    jpeg = imaging::encode_jpeg(imaging::resize(image, to, imaging::Filter::kLanczos3), quality);
  }
  if (!jpeg.ok()) return make_error("图片编码失败：" + jpeg.message());
  return jpeg;
}

}  // namespace

Result<std::string> encode_jpeg_scaled(std::span<const std::uint8_t> bytes, std::uint32_t longest_side, int quality) {
  // Passing longest_side lets the decoder reduce a large JPEG early. A 4000x3000 JPEG asked for at
  // 1024 may arrive as 2000x1500, yet the output is computed from 4000x3000 and becomes 1024x768.
  auto decoded = imaging::decode_image_limited(bytes, {imaging::kMaxImageSide, kDecoderCeilingBytes, longest_side});
  if (!decoded.ok()) return make_error("图片解码失败：" + decoded.message());
  return encode_fitted(decoded->image, {decoded->source_width, decoded->source_height}, longest_side, quality);
}

Result<std::string> encode_jpeg_fitted(const imaging::Image& image, std::uint32_t longest_side, int quality) {
  return encode_fitted(image, {image.width, image.height}, longest_side, quality);
}

namespace {

Result<std::string> convert_to_data_url(const std::string& canonical, const std::string& too_large) {
  auto bytes = read_file_to_string(canonical, kDataUrlSourceMaxBytes, too_large);
  if (!bytes.ok()) {
    // The size message is complete already and passes unchanged; other causes get the path put in
    // front. The limit applies again here because the file may have grown since it was stamped.
    if (bytes.message() == too_large) return bytes.error();
    return make_error("读取本地图片失败（" + canonical + "）：" + bytes.message());
  }
  LUMIDRA_TRY(std::string jpeg, encode_jpeg_scaled(as_bytes(*bytes), 1024, 85));
  if (jpeg.size() > kDataUrlSecondPassBytes) {
    // Starts again from the source bytes, so the first JPEG's losses are not compounded. The
    // second result is used whatever its size.
    LUMIDRA_TRY(jpeg, encode_jpeg_scaled(as_bytes(*bytes), 768, 75));
  }
  return jpeg_data_url(jpeg);
}

}  // namespace

Result<std::string> image_file_to_data_url(const std::string& path) {
  char buf[PATH_MAX];
  if (path.empty() || ::realpath(path.c_str(), buf) == nullptr) {
    // For an empty path realpath is not called and errno says nothing, so the text for a missing
    // file is asked for by name.
    return make_error("读取本地图片失败：" + (path.empty() ? system_error_text(ENOENT) : last_system_error_text()));
  }
  const std::string canonical(buf);
  auto stamp = stamp_of(canonical);
  if (!stamp.ok()) return make_error("读取图片属性失败：" + stamp.message());
  const std::string too_large = "图片超过 25MB：" + canonical;
  if (stamp->length > kDataUrlSourceMaxBytes) return make_error(too_large);
  // One conversion per unchanged file at a time, shared by everyone asking
  // for it meanwhile; different files convert side by side.
  DataUrlCache& c = cache();
  std::promise<Result<std::string>> promise;
  {
    std::unique_lock l(c.mu);
    if (auto hit = data_url_cache_lookup(c, canonical, *stamp)) return std::move(*hit);
    auto same = std::find_if(c.in_flight.begin(), c.in_flight.end(),
                             [&](const InFlight& f) { return f.path == canonical && f.stamp == *stamp; });
    if (same != c.in_flight.end()) {
      // The future is copied under the lock, because the converting thread may erase this entry as
      // soon as the lock is free. The wait must come after the unlock: that thread needs the mutex
      // in finish before it sets the promise, so waiting with it held would deadlock.
      std::shared_future<Result<std::string>> waiting = same->result;
      l.unlock();
      return waiting.get();
    }
    // Registered in the same hold of the lock as both searches, so two callers cannot both find
    // nothing and convert the same stamp.
    c.in_flight.push_back({canonical, *stamp, promise.get_future().share()});
  }
  // Ends the registration and caches a success; a null url stands for an exception. Failures are
  // not cached, so a later call tries again.
  auto finish = [&](const Result<std::string>* url) {
    std::lock_guard l(c.mu);
    std::erase_if(c.in_flight, [&](const InFlight& f) { return f.path == canonical && f.stamp == *stamp; });
    if (url == nullptr || !url->ok()) return;
    // Stamped again because the file may have been replaced during the conversion, and its text
    // must not be stored under the old stamp.
    auto after = stamp_of(canonical);
    if (after.ok() && *after == *stamp) data_url_cache_insert(c, canonical, *stamp, **url);
  };
  Result<std::string> url = make_error("");
  try {
    url = convert_to_data_url(canonical, too_large);
  } catch (...) {
    finish(nullptr);
    // Waiting callers receive the same exception; a promise destroyed unset would give them a
    // broken-promise error instead.
    promise.set_exception(std::current_exception());
    throw;
  }
  // Comes before set_value: the removal from in_flight and the caching happen in one hold of the
  // lock, so a new caller does not see the gap between them.
  finish(&url);
  promise.set_value(url);
  return url;
}

Result<std::vector<std::string>> reference_paths_to_data_urls(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    if (is_blank(p)) continue;
    LUMIDRA_TRY(std::string url, image_file_to_data_url(p));
    out.push_back(std::move(url));
  }
  return out;
}

Result<std::vector<std::string>> encode_reference_images_blocking(std::vector<std::string> paths) {
  return reference_paths_to_data_urls(paths);
}

Result<std::vector<std::string>> encode_request_images_blocking(std::vector<std::string> paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    LUMIDRA_TRY(std::string url, image_file_to_data_url(p));
    out.push_back(std::move(url));
  }
  return out;
}

std::string thumbnail_data_url(const std::string& path) {
  auto opened = open_regular_file(path, AtName::follow_link);
  if (!opened.ok()) return {};
  // The message given here is not shown to anyone, as every failure becomes an empty string.
  auto bytes = read_fd_to_end(opened->fd.get(), kThumbnailSourceMaxBytes, "too large");
  if (!bytes.ok()) return {};
  auto jpeg = encode_jpeg_scaled(as_bytes(*bytes), 360, 80);
  if (!jpeg.ok()) return {};
  return jpeg_data_url(*jpeg);
}

std::string thumbnail_data_url_of(const imaging::Image& image) {
  auto jpeg = encode_jpeg_fitted(image, 360, 80);
  if (!jpeg.ok()) return {};
  return jpeg_data_url(*jpeg);
}

void clear_data_url_cache_for_tests() {
  DataUrlCache& c = cache();
  std::lock_guard l(c.mu);
  // Conversions under way stay registered, since callers may be waiting on them; one that finishes
  // after this call can fill the cache again.
  c.entries.clear();
  c.total_bytes = 0;
}

}  // namespace lumidra::media
