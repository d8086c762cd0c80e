#include "support/files.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace lumidra::test {

namespace fs = std::filesystem;

bool write_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

std::optional<std::string> read_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

std::ostream& operator<<(std::ostream& os, const Entry& entry) {
  switch (entry.type) {
    case EntryType::kFile:
      return os << "file(" << entry.bytes.size() << " bytes: \"" << entry.bytes.substr(0, 80)
                << (entry.bytes.size() > 80 ? "...\")" : "\")");
    case EntryType::kDirectory:
      return os << "directory";
    case EntryType::kSymlink:
      return os << "symlink(-> " << entry.bytes << ")";
    case EntryType::kOther:
      break;
  }
  return os << "other(" << entry.bytes << ")";
}

DirSnapshot snapshot_dir(const fs::path& root) {
  DirSnapshot out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    std::string key = p.lexically_relative(root).generic_string();
    Entry entry;
    std::error_code sec;
    fs::file_status st = fs::symlink_status(p, sec);
    if (fs::is_symlink(st)) {
      entry.type = EntryType::kSymlink;
      entry.bytes = fs::read_symlink(p, sec).string();
    } else if (fs::is_directory(st)) {
      entry.type = EntryType::kDirectory;
    } else if (fs::is_regular_file(st)) {
      entry.type = EntryType::kFile;
      if (auto data = read_file(p)) {
        entry.bytes = std::move(*data);
      } else {
        entry.type = EntryType::kOther;
        entry.bytes = "unreadable file";
      }
    }
    out.emplace(std::move(key), std::move(entry));
  }
  return out;
}

}  // namespace lumidra::test
