/*
 * Writes a skill package to a file the user named, after checking its length, name, folder,
 * extension and content. The write comes last, so a refused package leaves no file behind. The
 * extension selects the content check: a light shape test for Markdown, a field-by-field one for
 * JSON. Parsing serves only as a check; the text is saved as given.
 */
#include <sys/stat.h>

#include <array>

#include "common/file_names.h"
#include "common/utf8.h"
#include "common/whitespace.h"
#include "config/data_dir.h"
#include "imaging/safe_save.h"
#include "skill_commands/skill_commands.h"
#include "skill_delivery/file_names.h"

namespace lumidra::skill_commands {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxPackageChars = 100'000;

// The text must open with "---" and a plain line feed, so a CRLF ending there fails. The trimmed
// minimum is in bytes: "---\nabcd" has 8 and passes, while "---\nabc\n" trims to 7 and fails.
bool markdown_package(std::string_view content) {
  return content.size() >= 4 && content.substr(0, 4) == "---\n" && trim(content).size() >= 8;
}

Status check_json_package(std::string_view content) {
  Result<json::Value> parsed = json::parse_bytes(content);
  if (!parsed.ok()) return make_error("技能包 JSON 无效。");
  const json::Value& v = *parsed;
  const json::Value* format = v.find("format");
  const json::Value* version = v.find("schemaVersion");
  const json::Value* skill = v.find("skill");
  // A format that is not a string gives an empty optional, which never equals the expected text.
  // The is_u64 test has to stay ahead of as_u64.
  if (!v.is_object() || format == nullptr || format->get_string() != std::optional<std::string_view>("lumidra-skill") ||
      version == nullptr || !version->is_u64() || version->as_u64() != 1 || skill == nullptr || !skill->is_object()) {
    return make_error("技能包格式或版本不受支持。");
  }
  // All six fields must be present as strings, though they may be empty. Other keys in the skill
  // are not rejected.
  for (std::string_view key : {"name", "description", "instructions", "inputHint", "outputHint", "referenceNotes"}) {
    const json::Value* field = skill->find(key);
    if (field == nullptr || !field->is_string()) return make_error("技能包字段 " + std::string(key) + " 无效。");
  }
  const json::Value* ids = skill->find("standardIds");
  bool valid = ids != nullptr && ids->is_array() && ids->size() <= 1000;
  // When the list is missing or unusable, the loop runs over an empty span, so a null pointer is
  // never dereferenced. An empty list is valid; each id needs 1 to 200 bytes.
  for (const json::Value& id : valid ? ids->items() : std::span<const json::Value>()) {
    valid = valid && id.is_string() && !id.as_string().empty() && id.as_string().size() <= 200;
  }
  if (!valid) return make_error("技能包标准关联无效。");
  return {};
}

}  // namespace

Result<std::string> export_skill_package(const std::string& content, const std::string& target_path) {
  if (utf8_char_count(content) > kMaxPackageChars) return make_error("技能包超过 100000 字符上限。");
  const fs::path chosen(target_path);
  const std::string name = chosen.filename().string();
  // The rule takes 150 characters, more than a Linux name holds in CJK text:
  // the name is cut in front of its extension and the path written returned.
  const fs::path target = name.empty() ? chosen : chosen.parent_path() / fit_file_name_keeping_extension("", name);
  LUMIDRA_CHECK(config::ensure_safe_path(target));
  if (name.empty() || !is_valid_utf8(name)) return make_error("技能包文件名无效。");
  // The rule judges the name as the user chose it, not the shortened one that is written.
  LUMIDRA_CHECK(skill_delivery::check_file_name(name));
  struct stat st {};
  if (::stat(target.parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return make_error("请选择已存在的文件夹。");
  }
  const std::size_t dot = name.rfind('.');
  // Only the text after the last dot counts, in either case: "a.md.JSON" is checked as JSON.
  std::string extension = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (extension == "md") {
    if (!markdown_package(content)) return make_error("技能 Markdown 内容无效。");
  } else if (extension == "json") {
    LUMIDRA_CHECK(check_json_package(content));
  } else {
    return make_error("请选择 .md 或 .json 文件。");
  }
  LUMIDRA_CHECK(imaging::save_file_no_overwrite(target, content));
  // If the name was not shortened, the caller gets its own string back unchanged.
  return target == chosen ? target_path : utf8_lossy(target.string());
}

}  // namespace lumidra::skill_commands
