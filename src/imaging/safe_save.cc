#include "imaging/safe_save.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/io.h"
#include "common/sha256.h"
#include "common/unique_fd.h"
#include "common/uuid.h"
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

Status save_file_no_overwrite(const fs::path& target, std::string_view bytes) {
  const std::string expected = sha256_hex(bytes);
  LUMIDRA_CHECK(config::ensure_safe_path(target));

  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return make_error(kExistsDifferent);
    LUMIDRA_TRY(std::string existing, sha256_file_hex(target));
    if (existing == expected) return ok_status();
    return make_error(kExistsDifferent);
  }

  fs::path temporary_path = target;
  temporary_path.replace_extension(new_uuid_v4_string() + ".tmp");
  auto fd = open_fd(temporary_path, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!fd.ok()) return make_error("创建临时文件失败：" + fd.message());
  TemporaryFile temporary(temporary_path);

  for (std::size_t at = 0; at < bytes.size(); at += kWriteChunk) {
    Status written = write_fd_all(fd->get(), bytes.substr(at, kWriteChunk));
    if (!written.ok()) return make_error("保存文件失败：" + written.message());
  }
  if (::fsync(fd->get()) != 0) return make_error("保存文件失败：" + last_system_error_text());
  if (int err = fd->close(); err != 0) return make_error("保存文件失败：" + system_error_text(err));

  LUMIDRA_TRY(std::string saved, sha256_file_hex(temporary.path()));
  if (saved != expected) return make_error("素材在保存期间发生变化，请重试。");
  LUMIDRA_CHECK(config::ensure_safe_path(target));

  std::error_code renamed = rename_no_replace(temporary.path(), target);
  if (!renamed) return ok_status();
  if (renamed == std::errc::file_exists) {
    LUMIDRA_CHECK(config::ensure_safe_path(target));
    LUMIDRA_TRY(std::string appeared, sha256_file_hex(target));
    if (appeared == expected) return ok_status();
    return make_error("目标文件已被修改，未覆盖。");
  }
  return make_error("原子保存失败，原文件未覆盖：" + system_error_text(renamed.value()));
}

}  // namespace lumidra::imaging
