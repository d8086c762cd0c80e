/*
 * Stores content under a target name without replacing what is already there, and hashes files
 * with SHA-256. Both savers supply just a callback that writes the bytes; save_no_overwrite does
 * the rest. It settles an existing target by comparing digests, otherwise fills a temporary file
 * beside it, syncs, closes and hashes that file, and renames it into place. The order matters: the
 * target name appears only once the written content has matched the expected digest.
 */
#include "imaging/safe_save.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <vector>

#include "common/file_names.h"
#include "common/io.h"
#include "common/sha256.h"
#include "common/unique_fd.h"
#include "config/data_dir.h"

namespace lumidra::imaging {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHashChunk = 65536;
constexpr std::size_t kWriteChunk = 8192;
constexpr const char* kExistsDifferent = "目标文件已存在且内容不同，已保留原文件；请使用新版本目录。";

// Removes the temporary file however the save ends.
class TemporaryFile {
 public:
  explicit TemporaryFile(fs::path path) : path_(std::move(path)) {}
  // After a successful rename the temporary name is gone, so this unlink fails harmlessly and its
  // result is ignored.
  ~TemporaryFile() { ::unlink(path_.c_str()); }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

Result<std::string> sha256_file_hex(const fs::path& path) {
  LUMIDRA_TRY(OpenedFile file, open_regular_file(path, AtName::follow_link));
  const UniqueFd& fd = file.fd;
  Sha256 hash;
  std::vector<std::uint8_t> buf(kHashChunk);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(last_system_error_text());
    }
    if (n == 0) break;
    hash.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
  return hash.finish_hex();
}

namespace {

// The shared steps of both savers: `fill` writes the content into the fresh
// temporary file, whose digest must then be `expected`.
Status save_no_overwrite(const fs::path& target, const std::string& expected,
                         const std::function<Status(int fd)>& fill) {
  LUMIDRA_CHECK(config::ensure_safe_path(target));

  struct stat st {};
  // Any stat failure is taken as no target yet; the non-replacing rename below still refuses if
  // there is one.
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return make_error(kExistsDifferent);
    LUMIDRA_TRY(std::string existing, sha256_file_hex(target));
    if (existing == expected) return ok_status();
    return make_error(kExistsDifferent);
  }

  const fs::path temporary_path = temporary_path_beside(target);
  // O_EXCL refuses a name already in use. The guard is created after this succeeds, so a file made
  // by someone else is not deleted.
  auto fd = open_fd(temporary_path, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!fd.ok()) return make_error("创建临时文件失败：" + fd.message());
  TemporaryFile temporary(temporary_path);

  LUMIDRA_CHECK(fill(fd->get()));
  // The data is flushed before the target name can point at it. close is checked too, as some file
  // systems report write errors there.
  if (::fsync(fd->get()) != 0) return make_error("保存文件失败：" + last_system_error_text());
  if (int err = fd->close(); err != 0) return make_error("保存文件失败：" + system_error_text(err));

  // Hashes what was really written, which catches a source that changed or was cut off by
  // max_bytes.
  LUMIDRA_TRY(std::string saved, sha256_file_hex(temporary.path()));
  if (saved != expected) return make_error("素材在保存期间发生变化，请重试。");
  LUMIDRA_CHECK(config::ensure_safe_path(target));

  std::error_code renamed = rename_no_replace(temporary.path(), target);
  if (!renamed) return ok_status();
  // Another writer created the target after the check above; identical content still counts as
  // success.
  if (renamed == std::errc::file_exists) {
    LUMIDRA_CHECK(config::ensure_safe_path(target));
    LUMIDRA_TRY(std::string appeared, sha256_file_hex(target));
    if (appeared == expected) return ok_status();
    return make_error("目标文件已被修改，未覆盖。");
  }
  return make_error("原子保存失败，原文件未覆盖：" + system_error_text(renamed.value()));
}

}  // namespace

Status save_file_no_overwrite(const fs::path& target, std::string_view bytes) {
  return save_no_overwrite(target, sha256_hex(bytes), [bytes](int fd) -> Status {
    for (std::size_t at = 0; at < bytes.size(); at += kWriteChunk) {
      Status written = write_fd_all(fd, bytes.substr(at, kWriteChunk));
      if (!written.ok()) return make_error("保存文件失败：" + written.message());
    }
    return ok_status();
  });
}

Status save_copy_no_overwrite(const fs::path& target, int source_fd, const std::string& expected_digest,
                              std::uint64_t max_bytes) {
  return save_no_overwrite(target, expected_digest, [source_fd, max_bytes](int fd) -> Status {
    std::vector<char> buf(kWriteChunk);
    std::uint64_t copied = 0;
    while (copied < max_bytes) {
      // Asks for no more than the limit allows: with max_bytes 10000, full reads request 8192 and
      // then 1808 bytes. Reading begins at the current offset of source_fd, which is left open.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), max_bytes - copied));
      const ssize_t n = ::read(source_fd, buf.data(), want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return make_error("保存文件失败：" + last_system_error_text());
      }
      if (n == 0) break;
      Status written = write_fd_all(fd, std::string_view(buf.data(), static_cast<std::size_t>(n)));
      if (!written.ok()) return make_error("保存文件失败：" + written.message());
      copied += static_cast<std::uint64_t>(n);
    }
    return ok_status();
  });
}

}  // namespace lumidra::imaging
