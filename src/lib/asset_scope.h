#pragma once
// Which local files the page may read through the asset protocol: regular
// files whose real path lies inside the data folder's "assets", plus files
// admitted one by one while the program runs (downloaded results and the like).

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace lumidra::lib {

enum class ScopeVerdict { allowed, forbidden, missing };

struct ScopeDecision {
  ScopeVerdict verdict;
  std::filesystem::path real;  // the canonical file when allowed
};

class AssetScope {
 public:
  // `assets_root` need not exist yet; it is resolved at every check.
  explicit AssetScope(std::filesystem::path assets_root);

  // Admits one existing regular file by its canonical path; false when the
  // path is not such a file. Thread-safe.
  bool admit(const std::filesystem::path& file);

  // `path` is the decoded absolute path from the request. Thread-safe.
  ScopeDecision check(std::string_view path) const;

  const std::filesystem::path& assets_root() const { return root_; }

 private:
  bool admitted(const std::filesystem::path& real) const;

  std::filesystem::path root_;
  mutable std::mutex mu_;
  std::set<std::filesystem::path> admitted_;
};

// Decodes %XX escapes; false on a malformed escape or a decoded NUL.
bool percent_decode(std::string_view in, std::string& out);

}  // namespace lumidra::lib
