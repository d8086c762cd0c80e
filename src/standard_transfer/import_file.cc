#include "standard_transfer/import_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "common/io.h"
#include "common/sha256.h"
#include "common/unique_fd.h"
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
  // read. The user chose the name: a link there is followed.
  auto opened = open_for_reading(path, AtName::follow_link);
  if (!opened.ok()) return make_error("读取导入文件失败：" + opened.message());
  if (!opened->regular()) return make_error("请选择有效的规范文件。");
  const std::uint64_t file_size = opened->size();
  LUMIDRA_CHECK(check_import_file_size(file_size));

  // One byte past the limit is enough to tell a file that grew too large.
  auto bytes = read_up_to(opened->fd.get(), kMaxTransferFileBytes + 1);
  if (!bytes.ok()) return make_error("读取导入文件失败：" + bytes.message());
  LUMIDRA_CHECK(check_import_file_size(bytes->size()));
  StandardImportFile file;
  file.file_size = file_size;
  file.content_hash = sha256_hex(bytes.value());
  file.bytes = std::move(bytes).value();
  return file;
}

}  // namespace lumidra::standard_transfer
