/*
 * Turns path strings from the caller into checked files, then admits, copies, opens or reveals
 * them. Preview, open and reveal start with validate_result_path and act on the canonical path it
 * returns, so where the extension is tested, it is that of a link's destination. Saving goes
 * another way: every source path is checked before the folder is created, then each source is
 * compared with, or copied to, a numbered name. Nothing is remembered between calls; the file
 * system is asked anew each time.
 */
#include "result_delivery/result_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/io.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "common/whitespace.h"
#include "config/data_dir.h"
#include "imaging/safe_save.h"

namespace lumidra::result_delivery {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxResultPaths = 500;
constexpr std::size_t kCompareBlock = 65536;
// Counted in characters, not bytes. Sixty CJK characters of three bytes each take 180 bytes, which
// leaves room for the number and extension within Linux's 255-byte name limit.
constexpr std::size_t kMaxBaseChars = 60;

// Only the last path component counts, so a dot in a folder name is ignored. "/a/b.tar.gz" gives
// "gz"; "/a/.png" gives nothing, because a leading dot marks a hidden name; "a." gives an empty
// string, which is still a value.
std::optional<std::string> extension_of(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

// Changes A to Z only, whatever the locale, so the bytes of multi-byte UTF-8 characters stay as
// they are.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Follows links, so a link to a regular file counts. A failed stat for whatever reason, not just a
// missing file, reads as false.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Uses lstat so that a dangling link still counts as a taken name; stat would report that name as
// free.
bool exists_any(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Reads up to `n` bytes, retrying short reads; the count read or the error.
Result<std::size_t> read_block(int fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return make_error(last_system_error_text());
    }
    // End of file is the only way to a short count without an error. files_have_same_content
    // depends on this when it compares the counts of two files.
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// The source copied into a synced temporary file beside `target`, then moved
// there without replacing. False when something took the name meanwhile.
Result<bool> copy_without_replacing(const fs::path& source, const fs::path& target) {
  // Non-blocking and type-checked: a FIFO in a result's place cannot stall the window.
  LUMIDRA_TRY(OpenedFile in, open_regular_file(source, AtName::follow_link));
  const struct stat& st = in.info;
  // The temporary file sits in the target's own folder because a rename cannot cross file systems.
  // The random name together with O_EXCL means an existing file is never opened or truncated here.
  const fs::path temp = target.parent_path() / (".lumidra-" + new_uuid_v4_string() + ".tmp");
  auto out = open_fd(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!out.ok()) return out.error();
  // Unlinks the temporary file on every return until keep is set, including the one for a taken
  // name. It is declared after the open succeeded, so a file this call did not create is not
  // removed.
  struct Remove {
    const fs::path& p;
    bool keep = false;
    ~Remove() {
      if (!keep) ::unlink(p.c_str());
    }
  } remove{temp};
  std::string buf(kCompareBlock, '\0');
  for (;;) {
    LUMIDRA_TRY(std::size_t n, read_block(in.fd.get(), buf.data(), buf.size()));
    if (n == 0) break;
    LUMIDRA_CHECK(write_fd_all(out->get(), std::string_view(buf.data(), n)));
  }
  (void)::fchmod(out->get(), st.st_mode & 07777);
  // The data is flushed before the rename, so the final name does not appear ahead of its content
  // if the machine stops in between.
  if (::fsync(out->get()) != 0) return make_error(last_system_error_text());
  out->reset();
  std::error_code moved = imaging::rename_no_replace(temp, target);
  // A taken name is an answer, not a failure: the caller gets false and looks at the name again,
  // while the guard removes the temporary copy.
  if (moved == std::errc::file_exists) return false;
  if (moved) return make_error(system_error_text(moved.value()));
  // After the rename the temporary name is gone, so there is nothing left to unlink.
  remove.keep = true;
  return true;
}

}  // namespace

bool is_previewable_path(const fs::path& path) {
  auto ext = extension_of(path.native());
  if (!ext) return false;
  static constexpr std::string_view kPreviewable[] = {"png", "jpg",  "jpeg", "webp", "gif",
                                                      "avif", "bmp", "mp4",  "mov",  "webm"};
  const std::string e = lower_ascii(*ext);
  for (auto p : kPreviewable)
    if (e == p) return true;
  return false;
}

// The regular-file test follows links and realpath then replaces them, so callers get the
// destination's path. These are two separate looks at the disk: a file that disappears between
// them gives the second message, not the first.
Result<fs::path> validate_result_path(const std::string& path) {
  if (is_blank(path) || !is_regular_file(path)) return make_error("结果文件不存在或已被移动。");
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return make_error("无法解析结果文件：" + last_system_error_text());
  return fs::path(buf);
}

// The format test and the admission both use the canonical path. A link named "a.png" that points
// to "notes.txt" is therefore refused.
Status authorize_result_preview(lib::AssetScope& scope, const std::string& path) {
  LUMIDRA_TRY(fs::path canonical, validate_result_path(path));
  if (!is_previewable_path(canonical)) return make_error("结果文件格式不支持预览。");
  if (!scope.admit(canonical)) return make_error("无法授权结果文件预览：文件已不是普通文件");
  return ok_status();
}

// The result has the length and order of the sources. The copies may be fewer, and extra ones are
// ignored: with sources "a.png" (missing) and "b.png", and an existing "c.png" as the only copy,
// the result is "c.png", "b.png".
std::vector<std::string> pick_result_paths(const std::vector<std::string>& sources,
                                           const std::vector<std::string>& copies) {
  std::vector<std::string> out;
  out.reserve(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (!is_regular_file(sources[i]) && i < copies.size() && is_regular_file(copies[i]) &&
        is_previewable_path(copies[i])) {
      out.push_back(copies[i]);
    } else {
      out.push_back(sources[i]);
    }
  }
  return out;
}

Result<std::vector<std::string>> resolve_result_paths(lib::AssetScope& scope, const std::vector<std::string>& sources,
                                                      const std::vector<std::string>& copies) {
  // The limit holds for each list by itself: 500 sources with 500 copies pass, while 501 of either
  // fail before the disk is touched.
  if (sources.size() > kMaxResultPaths || copies.size() > kMaxResultPaths) return make_error("结果文件数量过多。");
  std::vector<std::string> picked = pick_result_paths(sources, copies);
  for (const auto& p : picked) {
    // A missing file is skipped and stays in the list, so one lost result does not hide the
    // others. A file that exists but cannot be authorized fails the whole call, and files admitted
    // earlier in the loop stay admitted.
    if (is_regular_file(p)) LUMIDRA_CHECK(authorize_result_preview(scope, p));
  }
  return picked;
}

Result<bool> files_have_same_content(const fs::path& source, const fs::path& target) {
  struct stat s {}, t {};
  if (::stat(source.c_str(), &s) != 0) return make_error("读取源文件失败：" + last_system_error_text());
  if (::stat(target.c_str(), &t) != 0) return make_error("读取目标文件失败：" + last_system_error_text());
  // Different sizes settle the matter without opening or reading either file.
  if (s.st_size != t.st_size) return false;
  auto a = open_regular_file(source, AtName::follow_link);
  if (!a.ok()) return make_error("打开源文件失败：" + a.message());
  auto b = open_regular_file(target, AtName::follow_link);
  if (!b.ok()) return make_error("打开目标文件失败：" + b.message());
  std::string ba(kCompareBlock, '\0'), bb(kCompareBlock, '\0');
  for (;;) {
    auto na = read_block(a->fd.get(), ba.data(), ba.size());
    if (!na.ok()) return make_error("读取源文件失败：" + na.message());
    auto nb = read_block(b->fd.get(), bb.data(), bb.size());
    if (!nb.ok()) return make_error("读取目标文件失败：" + nb.message());
    // The counts are compared first, so memcmp looks only at bytes filled in this round, not at
    // leftovers from the previous block.
    if (*na != *nb || std::memcmp(ba.data(), bb.data(), *na) != 0) return false;
    // Both files ended together with no difference found. Two empty files get here in the first
    // round and count as equal.
    if (*na == 0) return true;
  }
}

std::string clean_result_base_name(std::string_view base) {
  std::string replaced(base);
  // strchr also finds the terminating zero of its list, so a zero byte in the name has to be
  // excluded explicitly or it would be replaced too.
  for (char& c : replaced)
    if (std::strchr("/\\:*?\"<>|", c) != nullptr && c != '\0') c = '_';
  std::string_view trimmed = trim(replaced);
  if (trimmed.empty()) return "未命名";
  return std::string(utf8_prefix_chars(trimmed, kMaxBaseChars));
}

Result<std::vector<std::string>> save_results_to_folder(const std::vector<std::string>& sources,
                                                        const std::string& target_dir, const std::string& base_name) {
  if (is_blank(target_dir)) return make_error("未选择保存文件夹。");
  const fs::path dir(target_dir);
  LUMIDRA_CHECK(config::ensure_safe_path(dir));
  // All sources are checked before anything is written, so one unsupported format in the list
  // leaves neither a new folder nor a partial set of copies.
  for (const auto& s : sources) {
    LUMIDRA_CHECK(config::ensure_safe_path(s));
    if (!is_previewable_path(s)) return make_error("结果文件格式不支持预览。");
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) {
    // ENOTDIR supplies the text when no call reported an error and yet the path is not a folder.
    return make_error("创建保存文件夹失败：" + (ec ? system_error_text(ec.value()) : system_error_text(ENOTDIR)));
  }
  const std::string base = clean_result_base_name(base_name);
  std::vector<std::string> saved;
  saved.reserve(sources.size());
  // The sources are handled one after another, and the first failure ends the call. Files already
  // saved for earlier sources stay in the folder.
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const std::string& source = sources[i];
    const std::string ext = extension_of(source).value_or("png");
    const std::string stem = base + "_" + std::to_string(i + 1);
    fs::path chosen;
    // For base "cat" and a third source ending in png, the names tried are "cat_3.png",
    // "cat_3_2.png", "cat_3_3.png" and so on. The search stops at a free name or at a file with
    // the same content, so saving the same results again adds no duplicates.
    for (std::uint64_t suffix = 1;; ++suffix) {
      const fs::path target = dir / (suffix == 1 ? stem + "." + ext : stem + "_" + std::to_string(suffix) + "." + ext);
      if (exists_any(target)) {
        LUMIDRA_TRY(bool same, files_have_same_content(source, target));
        if (same) {
          chosen = target;
          break;
        }
        continue;
      }
      auto copied = copy_without_replacing(source, target);
      if (!copied.ok()) return make_error("复制结果文件失败：" + copied.message());
      if (*copied) {
        chosen = target;
        break;
      }
      // Taken meanwhile: judged like any existing file on the next turn.
      --suffix;
    }
    saved.push_back(utf8_lossy(chosen.native()));
  }
  return saved;
}

Result<std::string> open_result_file(const lib::DesktopOpener& opener, const std::string& path) {
  LUMIDRA_TRY(fs::path canonical, validate_result_path(path));
  // Only media open in their viewer: a script or .desktop file is never launched.
  if (!is_previewable_path(canonical)) return make_error("结果文件格式不支持预览。");
  // The opener may hold no callback, so it is tested before the call and reported as an error.
  if (!opener.open_file) return make_error("无法打开文件：没有可用的文件打开程序");
  Status opened = opener.open_file(canonical);
  if (!opened.ok()) return make_error("无法打开文件：" + opened.message());
  return utf8_lossy(canonical.native());
}

// There is no format test here, because the file is only shown in its folder, not opened. The
// opener receives the file itself, while the caller gets back the folder's path.
Result<std::string> reveal_result_file(const lib::DesktopOpener& opener, const std::string& path) {
  LUMIDRA_TRY(fs::path canonical, validate_result_path(path));
  // The root is its own parent, so this comparison catches a path with no containing folder.
  if (!canonical.has_parent_path() || canonical.parent_path() == canonical) return make_error("无法定位结果所在文件夹。");
  const fs::path folder = canonical.parent_path();
  if (!opener.reveal_file) return make_error("无法打开所在文件夹：没有可用的文件管理器");
  Status shown = opener.reveal_file(canonical);
  if (!shown.ok()) return make_error("无法打开所在文件夹：" + shown.message());
  return utf8_lossy(folder.native());
}

}  // namespace lumidra::result_delivery
