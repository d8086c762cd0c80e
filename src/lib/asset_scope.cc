/*
 * Decides whether a request path may be served. check rejects malformed paths by their text,
 * resolves symlinks, then tests the real path against the resolved root and the admitted set.
 * admit fills that set with real paths too, so both sides compare alike. mu_ guards only the set;
 * file system calls run outside it.
 */
#include "lib/asset_scope.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/paths.h"

namespace lumidra::lib {
namespace fs = std::filesystem;

namespace {

// realpath(3); empty on failure with errno kept.
fs::path real_path(const fs::path& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return {};
  return fs::path(buf);
}

bool lexically_clean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // A C string ends at the first NUL, so realpath would resolve a shorter path than the one
  // checked.
  if (path.find('\0') != std::string_view::npos) return false;
  for (const auto& part : fs::path(path)) {
    if (part == "..") return false;
  }
  return true;
}

}  // namespace

AssetScope::AssetScope(fs::path assets_root) : root_(std::move(assets_root)) {}

bool AssetScope::admit(const fs::path& file) {
  fs::path real = real_path(file);
  struct stat st {};
  if (real.empty() || ::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::lock_guard lock(mu_);
  admitted_.insert(real);
  return true;
}

bool AssetScope::admitted(const fs::path& real) const {
  std::lock_guard lock(mu_);
  return admitted_.count(real) != 0;
}

ScopeDecision AssetScope::check(std::string_view path) const {
  if (!lexically_clean(path)) return {ScopeVerdict::forbidden, {}};
  fs::path real = real_path(fs::path(path));
  if (real.empty()) {
    // errno must be read before the next real_path call can overwrite it. Other errors, such as
    // EACCES, give forbidden even inside the root.
    if (errno != ENOENT && errno != ENOTDIR) return {ScopeVerdict::forbidden, {}};
    // Say "missing" only for names that would be in scope, so the answer
    // does not reveal which files exist elsewhere.
    fs::path root_real = real_path(root_);
    // An absent file has no real path, so its text is compared with the root both as given and as
    // resolved.
    fs::path lexical = fs::path(path).lexically_normal();
    bool inside = path_is_below(lexical, root_) || (!root_real.empty() && path_is_below(lexical, root_real));
    return {inside ? ScopeVerdict::missing : ScopeVerdict::forbidden, {}};
  }
  fs::path root_real = real_path(root_);
  bool inside = (!root_real.empty() && path_is_below(real, root_real)) || admitted(real);
  if (!inside) return {ScopeVerdict::forbidden, {}};
  struct stat st {};
  // A directory inside the root resolves too, but is refused here.
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {ScopeVerdict::forbidden, {}};
  return {ScopeVerdict::allowed, real};
}

bool percent_decode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Two digits must follow: "%4" fails, while "%41" gives 4 * 16 + 1 = 65, 'A'.
    if (i + 2 >= in.size()) return false;
    int h = hex(in[i + 1]), l = hex(in[i + 2]);
    if (h < 0 || l < 0) return false;
    char c = static_cast<char>(h * 16 + l);
    if (c == '\0') return false;
    out += c;
    // Decoded text is not scanned again, so "%2541" gives "%41".
    i += 2;
  }
  return true;
}

}  // namespace lumidra::lib
