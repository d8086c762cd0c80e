/*
 * Stores downloaded images and videos under their final names by way of a temporary file in the
 * same folder, and derives the fingerprints and addresses that go with those results. An image
 * arrives as one body and is checked, written, synced and renamed in a single call. A video is
 * streamed: open creates the temporary file, write gathers and counts the chunks, and finish
 * checks the whole before the rename. Both routes end in replace_result_file, and a temporary file
 * whose rename has not succeeded is removed when its owner goes out of scope.
 */
#include "tasks/result_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <span>
#include <system_error>

#include "common/hex.h"
#include "common/io.h"
#include "common/sha256.h"
#include "common/uuid.h"
#include "common/whitespace.h"
#include "gateway/host_check.h"

namespace lumidra::tasks {
namespace fs = std::filesystem;

namespace {

// Small chunks gather up to 1 MiB before a write; larger ones bypass the buffer.
constexpr std::size_t kVideoWriteBuffer = 1 << 20;
constexpr std::string_view kReplacePrefix = "Linux 原子替换图片失败：";

// A new file for writing, never an existing entry and never through a link.
Result<UniqueFd> create_exclusive(const fs::path& path) {
  // O_EXCL makes a taken name an error, so a descriptor returned here means the file is ours to
  // unlink later.
  return open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
}

// substr clamps at the end, so a body shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// 42 characters in all.
constexpr std::size_t kUniqueTail = 1 + 36 + 5;  // ".{uuid}.part"

}  // namespace

// The size test keeps the subtraction from wrapping and demands at least one character before the
// tail. "a.mp4" plus the tail is 47 characters, so "a.mp4" is cut off as the prefix and the helper
// judges the rest.
bool is_part_file_name(std::string_view name) {
  return name.size() > kUniqueTail &&
         is_unique_temporary_name(name, name.substr(0, name.size() - kUniqueTail), ".part");
}

namespace {

}  // namespace

NamedMutex& result_replace_lock() {
  static NamedMutex lock("结果替换锁异常。");
  return lock;
}

// The id is hashed untrimmed, so "x" and " x" give different fingerprints, whereas
// build_result_item_url trims its id.
std::string task_fingerprint(std::string_view task_id) {
  const Sha256Digest digest = sha256(task_id);
  return hex_lower(std::span<const std::uint8_t>(digest.data(), 12));
}

// A blank base is a success without a value and is tested before parsing, so it does not surface
// as an address error. The id is written back from the parsed UUID, not from the caller's text;
// `kind` is appended unescaped.
Result<std::optional<std::string>> build_result_item_url(std::string_view base, std::string_view task_id,
                                                         std::uint64_t index, std::string_view kind) {
  const std::string_view trimmed = trim(base);
  if (trimmed.empty()) return std::optional<std::string>{};
  LUMIDRA_TRY(gateway::Url url, gateway::parse_https_url(base));
  if (!url.username.empty() || !url.password.empty() || url.query || url.fragment)
    return make_error("结果下载服务地址无效。");
  std::optional<Uuid> id = Uuid::parse(trim(task_id));
  if (!id) return make_error("结果任务号无效。");
  std::string_view root = trimmed;
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  return std::optional<std::string>(std::string(root) + "/v1/tasks/" + id->to_string() + "/items/" +
                                    std::to_string(index) + "/" + std::string(kind));
}

// Does not take the replace lock itself; both writers hold it around this call.
Status replace_result_file(const fs::path& temporary, const fs::path& target) {
  Status replaced = rename_into_place(temporary, target);
  if (!replaced.ok()) return make_error(std::string(kReplacePrefix) + replaced.message());
  return replaced;
}

Result<fs::path> prepare_output_dir(std::string_view output_dir, std::string_view invalid_message,
                                    std::string_view create_failure, bool with_cause) {
  fs::path dir{std::string(output_dir)};
  if (is_blank(output_dir) || !dir.is_absolute()) return make_error(std::string(invalid_message));
  std::error_code ec;
  // The error_code overload reports failure without throwing; a folder that already exists leaves
  // `ec` clear.
  fs::create_directories(dir, ec);
  if (ec) return make_error(std::string(create_failure) + (with_cause ? system_error_text(ec.value()) : ""));
  return dir;
}

bool is_accepted_result_image(std::string_view b) {
  static constexpr std::string_view kPng("\x89PNG\r\n\x1a\n", 8);
  // WebP has "RIFF" at byte 0 and "WEBP" at byte 8. The 12-byte test comes first because substr(8,
  // 4) throws on a body shorter than 8 bytes.
  return starts_with(b, kPng) || starts_with(b, "\xFF\xD8\xFF") || starts_with(b, "GIF87a") ||
         starts_with(b, "GIF89a") || (b.size() >= 12 && starts_with(b, "RIFF") && b.substr(8, 4) == "WEBP");
}

// Looser than is_accepted_result_image: "GIF88a" yields "gif" here but fails there. The returned
// views point at literals, so they outlive the body.
std::optional<std::string_view> image_extension_of(std::string_view b) {
  if (b.size() < 3) return std::nullopt;
  if (starts_with(b, "\x89PNG")) return "png";
  if (starts_with(b, "\xFF\xD8\xFF")) return "jpg";
  if (b.size() >= 12 && starts_with(b, "RIFF") && b.substr(8, 4) == "WEBP") return "webp";
  if (starts_with(b, "GIF")) return "gif";
  return std::nullopt;
}

Result<fs::path> save_result_image(std::string_view body, std::string_view content_type, const fs::path& base_path,
                                   std::uint64_t limit) {
  if (body.size() > limit) return make_error("生成图片超过 50 MB，已停止保存。");
  std::optional<std::string_view> ext = image_extension_of(body);
  if (!ext) return make_error("下载内容不是有效图片（Content-Type: " + std::string(content_type) + "）。");
  // The extension is appended as text because replace_extension would turn a base of "a.b" into
  // "a.png" instead of "a.b.png".
  const fs::path target = fs::path(base_path.string() + "." + std::string(*ext));
  const fs::path temporary = fs::path(base_path.string() + "." + new_uuid_v4_string() + ".part");

  // Held until return, so two saves of one item in different formats cannot interleave their
  // renames with the sibling removal below.
  auto guard = result_replace_lock().lock();
  if (!guard.ok()) return make_error("图片替换锁异常。");
  bool keep_temporary = false;
  // Holds references, so it sees the value keep_temporary has at scope exit; each early return
  // from here on drops the temporary file.
  struct Cleanup {
    const fs::path& path;
    bool& keep;
    ~Cleanup() {
      if (!keep) ::unlink(path.c_str());
    }
  } cleanup{temporary, keep_temporary};

  auto fd = create_exclusive(temporary);
  if (!fd.ok()) {
    keep_temporary = true;  // nothing of ours exists under that name
    return make_error("保存临时图片失败：" + fd.message());
  }
  if (Status written = write_fd_all(fd->get(), body); !written.ok())
    return make_error("保存临时图片失败：" + written.message());
  // Synced before the rename, so a crash never leaves a short file in place
  // of a good one.
  if (::fsync(fd->get()) != 0) return make_error("保存临时图片失败：" + last_system_error_text());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return make_error("校验临时图片失败：" + last_system_error_text());
  if (static_cast<std::uint64_t>(st.st_size) != body.size()) return make_error("临时图片大小校验失败。");
  // Closed explicitly because a delayed write error can surface here, while the target is still
  // untouched.
  if (fd->close() != 0) return make_error("保存临时图片失败：" + last_system_error_text());
  LUMIDRA_CHECK(replace_result_file(temporary, target));
  keep_temporary = true;  // it is the target now

  // Runs after the rename, so a failed save leaves an older image in another format alone. "jpeg"
  // is cleared too, although image_extension_of yields "jpg".
  for (std::string_view other : {"png", "jpg", "jpeg", "webp", "gif"}) {
    if (other == *ext) continue;
    const fs::path sibling = fs::path(base_path.string() + "." + std::string(other));
    (void)::unlink(sibling.c_str());  // best effort; a folder of that name stays
  }
  return target;
}

VideoWriter::VideoWriter(fs::path target, fs::path temporary, UniqueFd fd, std::optional<std::uint64_t> declared,
                         std::uint64_t limit)
    : target_(std::move(target)),
      temporary_(std::move(temporary)),
      fd_(std::move(fd)),
      declared_(declared),
      limit_(limit) {
  buffer_.reserve(kVideoWriteBuffer);
}

VideoWriter::VideoWriter(VideoWriter&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::move(other.fd_)),
      declared_(other.declared_),
      limit_(other.limit_),
      received_(other.received_),
      written_(other.written_),
      head_(std::move(other.head_)),
      buffer_(std::move(other.buffer_)),
      done_(other.done_) {
  // Ownership of the temporary file has moved; without this the emptied writer's destructor would
  // still try to unlink.
  other.done_ = true;
}

VideoWriter::~VideoWriter() {
  if (done_) return;
  fd_.reset();
  ::unlink(temporary_.c_str());
}

Result<VideoWriter> VideoWriter::open(fs::path target, std::optional<std::uint64_t> declared_length,
                                      std::uint64_t limit) {
  std::string ext = target.extension().string();
  // "clip.mov" gives "clip.mov.{uuid}.part"; "clip" has no extension and gives
  // "clip.mp4.{uuid}.part", while the target keeps its own name.
  if (ext.size() > 1) ext.erase(0, 1);
  else ext = "mp4";
  fs::path temporary = target;
  temporary.replace_extension(ext + "." + new_uuid_v4_string() + ".part");
  if (declared_length && *declared_length > limit) return make_error("视频超过下载大小上限，已停止。");
  // A download killed mid-way left its file in the user's folder: those of
  // earlier processes go before a new one starts there.
  remove_stale_files(
      target.parent_path(),
      [](std::string_view name) { return is_part_file_name(name); }, process_start_time());
  auto fd = create_exclusive(temporary);
  if (!fd.ok()) return make_error("创建视频临时文件失败。");
  return VideoWriter(std::move(target), std::move(temporary), std::move(fd).value(), declared_length, limit);
}

// The buffer is emptied even when the write fails, so a writer that reported an error must be
// dropped, not retried.
Status VideoWriter::flush() {
  if (buffer_.empty()) return ok_status();
  Status written = write_fd_all(fd_.get(), buffer_);
  start_writeback(buffer_.size());
  buffer_.clear();
  return written;
}

void VideoWriter::start_writeback(std::uint64_t length) {
  // Starts the disk writes of what was just written, without waiting, so the
  // final fsync finds little left to do and the page cache stays small.
  (void)::sync_file_range(fd_.get(), static_cast<off_t>(written_), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
  // Also the offset of the next range, so this must run once after each write, in file order.
  written_ += length;
}

Status VideoWriter::write(std::string_view chunk) {
  // received_ stays at or below limit_, so the subtraction cannot wrap. With a limit of 100 and 90
  // received, 10 more bytes pass and 11 are refused.
  if (limit_ - received_ < chunk.size()) return make_error("视频超过下载大小上限，已停止。");
  received_ += chunk.size();
  // The head may span chunks: after a first chunk of 5 bytes, up to 11 come from the next.
  if (head_.size() < 16) head_.append(chunk.substr(0, 16 - head_.size()));
  // Pending bytes go out first to keep the order. With 700000 buffered, a chunk of 400000 exceeds
  // 1048576, so the buffer is flushed and the chunk starts a new one.
  if (buffer_.size() + chunk.size() > kVideoWriteBuffer) {
    if (!flush().ok()) return make_error("写入视频失败。");
    if (chunk.size() >= kVideoWriteBuffer) {
      if (!write_fd_all(fd_.get(), chunk).ok()) return make_error("写入视频失败。");
      start_writeback(chunk.size());
      return ok_status();
    }
  }
  buffer_.append(chunk);
  return ok_status();
}

Result<fs::path> VideoWriter::finish() {
  // An MP4 or MOV carries "ftyp" in bytes 4 to 7, after a four-byte box size. A declared length
  // must match exactly; without one, a cut-off body is not noticed here.
  const bool complete = received_ > 0 && head_.size() >= 8 && head_.substr(4, 4) == "ftyp" &&
                        (!declared_ || *declared_ == received_);
  if (!complete) return make_error("下载内容不是完整有效的 MP4/MOV 视频，已拒绝保存。");
  if (!flush().ok()) return make_error("保存视频失败。");
  if (::fsync(fd_.get()) != 0) return make_error("同步视频文件失败。");
  if (fd_.close() != 0) return make_error("保存视频失败。");
  {
    // Taken after the slow sync, so a large video does not hold up other replacements.
    auto guard = result_replace_lock().lock();
    if (!guard.ok()) return make_error("结果替换锁异常。");
    LUMIDRA_CHECK(replace_result_file(temporary_, target_));
  }
  // Set after the rename has succeeded; every earlier return leaves the temporary file to the
  // destructor.
  done_ = true;
  return target_;
}

}  // namespace lumidra::tasks
