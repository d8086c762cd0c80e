/*
 * Builds file names from a fixed prefix, user text and a suffix, measuring in bytes, and makes
 * random temporary names in the target's own folder.
 */
#include "common/file_names.h"

#include "common/utf8.h"
#include "common/uuid.h"

namespace lumidra {

std::string fit_file_name(std::string_view prefix, std::string_view text, std::string_view suffix) {
  const std::size_t kept = prefix.size() + suffix.size();
  std::string out(prefix);
  if (kept + text.size() > kMaxFileNameBytes) {
    // With a 5-byte prefix and a 4-byte suffix, the text may keep 255 - 9 = 246 bytes.
    text = utf8_prefix_bytes(text, kept < kMaxFileNameBytes ? kMaxFileNameBytes - kept : 0);
    while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.remove_suffix(1);
  }
  out += text;
  out += suffix;
  return out;
}

std::string fit_file_name_keeping_extension(std::string_view prefix, std::string_view name) {
  const std::size_t dot = name.rfind('.');
  std::string_view extension;
  // The 32 bytes include the dot. "a.tar.gz" keeps ".gz"; ".profile" has no extension and is cut
  // as plain text.
  if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= 32) extension = name.substr(dot);
  return fit_file_name(prefix, name.substr(0, name.size() - extension.size()), extension);
}

std::filesystem::path temporary_path_beside(const std::filesystem::path& target) {
  return target.parent_path() / ("." + new_uuid_v4_string() + ".tmp");
}

}  // namespace lumidra
