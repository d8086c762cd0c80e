#include "standard_transfer/import_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "common/io.h"
#include "common/sha256.h"
#include "common/unique_fd.h"
#include "workspace_store/file_ops.h"
#include "common/whitespace.h"

namespace lumidra::standard_transfer {

namespace {
constexpr std::string_view kEmpty = "导入文件为空。";
constexpr std::string_view kTooLarge = "导入文件超过 500KB 限制。";
}  // namespace

Status check_import_file_size(std::uint64_t size) {
  if (size == 0) return make_error(std::string(kEmpty));
  if (size > kMaxTransferFileBytes) return make_error(std::string(kTooLarge));
  return {};
}

Result<StandardImportFile> read_standard_import_file(std::string_view path_text) {
  std::string path(trim(path_text));
  // One descriptor for the check and the read, so what was checked is what is
  // read; O_NONBLOCK keeps a FIFO put in the file's place from blocking.
  auto fd = open_fd(path, O_RDONLY | O_NONBLOCK);
  if (!fd.ok()) return make_error("读取导入文件失败：" + fd.message());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return make_error("读取导入文件失败：" + last_system_error_text());
  if (!S_ISREG(st.st_mode)) return make_error("请选择有效的规范文件。");
  LUMIDRA_CHECK(check_import_file_size(static_cast<std::uint64_t>(st.st_size)));

  // One byte past the limit is enough to tell a file that grew too large.
  auto bytes = workspace_store::read_up_to(fd->get(), kMaxTransferFileBytes + 1);
  if (!bytes.ok()) return make_error("读取导入文件失败：" + bytes.message());
  LUMIDRA_CHECK(check_import_file_size(bytes->size()));
  StandardImportFile file;
  file.file_size = static_cast<std::uint64_t>(st.st_size);
  file.content_hash = sha256_hex(bytes.value());
  file.bytes = std::move(bytes).value();
  return file;
}

}  // namespace lumidra::standard_transfer
