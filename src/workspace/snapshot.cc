/*
 * Turns stored JSON into request snapshots while tolerating damage. A snapshot stands or falls
 * with its `model` and `prompt` texts; other members are judged separately, and a bad one becomes
 * empty, zero or absent. read_task_snapshots passes each entry through read_task_snapshot to
 * read_generation_snapshot and drops those that fail. Results own copies of their text, so they do
 * not depend on the JSON value afterwards.
 */
#include "workspace/snapshot.h"

#include <algorithm>
#include <span>

#include "common/utf8.h"

namespace lumidra::workspace {
namespace {

// A literal integer (never a number with fraction or exponent, which the
// free value holds as f64).
std::optional<int64_t> literal_int(const json::Value* v) {
  // A missing key arrives as a null pointer, so callers can pass the result of find() straight in.
  if (!v || !v->is_integer()) return std::nullopt;
  return v->get_i64();  // a u64 above the i64 range gives nullopt
}

std::optional<uint64_t> literal_uint(const json::Value* v) {
  if (!v || !v->is_u64()) return std::nullopt;
  return v->as_u64();
}

// The first max_chars characters. A text of at most max_chars bytes cannot
// hold more characters, which spares counting the long texts of every save.
std::string_view cut(std::string_view text, std::size_t max_chars) {
  // 150 three-byte characters are 450 bytes: with a limit of 200 they go to the slow path, yet
  // none is cut.
  return text.size() <= max_chars ? text : utf8_prefix_chars(text, max_chars);
}

// Keeps "missing or not a string" (nullopt) apart from an empty string, which is a present value.
std::optional<std::string> cut_string(const json::Value* v, std::size_t max_chars) {
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(cut(v->as_string(), max_chars));
}

// The limit counts items looked at, not items kept, because callers filter afterwards. `array`
// must be an array and must outlive the span.
std::span<const json::Value> first_items(const json::Value& array, std::size_t n) {
  std::span<const json::Value> items = array.items();
  return items.first(std::min(items.size(), n));
}

// All or nothing: one bad member refuses the whole group, so no half-filled parameters reach the
// snapshot.
std::optional<VideoParameters> read_video_parameters(const json::Value* v) {
  if (!v || !v->is_object()) return std::nullopt;
  VideoParameters p;
  const json::Value* method = v->find("method");
  if (!method || !method->is_string()) return std::nullopt;
  std::string_view word = method->as_string();
  if (word == "text") {
    p.method = VideoMethod::kText;
  } else if (word == "first_last") {
    p.method = VideoMethod::kFirstLast;
  } else if (word == "omni") {
    p.method = VideoMethod::kOmni;
  } else {
    return std::nullopt;
  }
  std::optional<int64_t> duration = literal_int(v->find("durationSeconds"));
  // Refuses 0, -2 and 121. Checking before the cast keeps the narrowing to 32 bits lossless.
  if (!duration || !(*duration == -1 || (*duration >= 1 && *duration <= 120))) return std::nullopt;
  p.duration_seconds = static_cast<int32_t>(*duration);
  const json::Value* audio = v->find("generateAudio");
  if (!audio || !audio->is_bool()) return std::nullopt;
  p.generate_audio = audio->as_bool();
  std::optional<std::string> mode = cut_string(v->find("catalogMode"), 200);
  if (!mode) return std::nullopt;
  p.catalog_mode = std::move(*mode);
  return p;
}

// Accepts absolute paths only: `C:\a.png` and `C:/a.png` pass, `C:a.png` does not.
bool is_reference_path(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20) return false;
  // Characters never outnumber bytes, so short paths skip the count. A long path is refused, not
  // cut, since a cut one would name another file.
  if (s.size() > kMaxReferencePathChars && utf8_char_count(s) > kMaxReferencePathChars) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (s.size() >= 3 && letter(s[0]) && s[1] == ':' && (s[2] == '\\' || s[2] == '/')) return true;
  if (s.size() >= 2 && s[0] == '\\' && s[1] == '\\') {
    // The server name must be non-empty and closed by a backslash: `\\srv\x` finds it at index 5
    // and passes, `\\srv` finds none.
    std::size_t end = s.find('\\', 2);
    return end != std::string_view::npos && end > 2;
  }
  // A lone `/` passes, but `//host` is refused.
  return s[0] == '/' && (s.size() == 1 || s[1] != '/');
}

// No U+0000-U+001F and no U+007F-U+009F (C2 80..C2 9F in UTF-8).
bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7f) return true;
    // U+0085 is C2 85 and is caught here; C3 89 (É) passes, as its second byte counts only after
    // C2.
    if (b == 0xc2 && i + 1 < s.size()) {
      auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace

std::string snapshot_string_field(const json::Value& object, std::string_view key, std::size_t max_chars) {
  return cut_string(object.find(key), max_chars).value_or(std::string());
}

std::optional<std::string> snapshot_reference_path(const json::Value& value) {
  if (!value.is_string() || !is_reference_path(value.as_string())) return std::nullopt;
  return std::string(value.as_string());
}

std::optional<GenerationSnapshot> read_generation_snapshot(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  const json::Value* model = value.find("model");
  const json::Value* prompt = value.find("prompt");
  if (!model || !model->is_string() || !prompt || !prompt->is_string()) return std::nullopt;

  GenerationSnapshot s;
  // Must come before the reference paths, whose rule depends on the method read here.
  s.video_parameters = read_video_parameters(value.find("videoParameters"));

  if (const json::Value* refs = value.find("referencePaths"); refs && refs->is_array()) {
    // A first-and-last-frame request names at most two frames, all valid;
    // anything else about the stored array drops the paths as a whole.
    bool first_last = s.video_parameters && s.video_parameters->method == VideoMethod::kFirstLast;
    // For first_last, `["/a.png", 5]` loses the whole list; other methods keep `/a.png`. Dropping
    // one frame of a pair would change which frame is first.
    bool refused = false;
    if (first_last && !refs->empty()) {
      refused = refs->size() > 2 || std::any_of(refs->items().begin(), refs->items().end(), [](const json::Value& v) {
                  return !v.is_string() || !is_reference_path(v.as_string());
                });
    }
    if (!refused) {
      std::vector<std::string> kept;
      for (const json::Value& item : first_items(*refs, kMaxSnapshotListItems))
        if (std::optional<std::string> path = snapshot_reference_path(item)) kept.push_back(std::move(*path));
      // An array with no valid path gives a present, empty list; a missing or refused one stays
      // absent.
      s.reference_paths = std::move(kept);
    }
  }

  s.model = std::string(cut(model->as_string(), 200));
  s.prompt = std::string(cut(prompt->as_string(), 20000));
  s.brief = snapshot_string_field(value, "brief", 20000);
  s.negative = snapshot_string_field(value, "negative", 20000);
  s.aspect = snapshot_string_field(value, "aspect", 32);
  s.resolution = snapshot_string_field(value, "resolution", 32);
  s.standard_name = snapshot_string_field(value, "standardName", 200);

  std::optional<uint64_t> version = literal_uint(value.find("standardVersion"));
  // An unusable version, such as 1000001 or 2.0, becomes 0 and does not refuse the snapshot.
  s.standard_version = version && *version <= 1000000 ? static_cast<uint32_t>(*version) : 0;
  s.standard_id = cut_string(value.find("standardId"), 200);
  if (const json::Value* media = value.find("mediaType"); media && media->is_string()) {
    if (media->as_string() == "image") s.media_type = MediaKind::kImage;
    if (media->as_string() == "video") s.media_type = MediaKind::kVideo;
  }
  if (const json::Value* use = value.find("useReferenceImages"); use && use->is_bool())
    s.use_reference_images = use->as_bool();
  if (const json::Value* rules = value.find("standardRules"); rules && rules->is_array()) {
    std::vector<std::string> kept;
    for (const json::Value& item : first_items(*rules, kMaxSnapshotListItems))
      if (item.is_string()) kept.emplace_back(cut(item.as_string(), 4000));
    s.standard_rules = std::move(kept);
  }
  std::optional<uint64_t> count = literal_uint(value.find("count"));
  // 0 and 9 leave the count absent; they are not moved to the nearest limit.
  if (count && *count >= 1 && *count <= 8) s.count = static_cast<uint32_t>(*count);
  return s;
}

std::optional<TaskSnapshot> read_task_snapshot(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  const json::Value* id = value.find("taskId");
  if (!id || !id->is_string()) return std::nullopt;
  std::string_view task_id = id->as_string();
  // An id is refused, never shortened, because a shortened one could match a different task.
  if (task_id.empty() || task_id.size() > kMaxTaskIdBytes || has_control_character(task_id)) return std::nullopt;
  const json::Value* snapshot = value.find("snapshot");
  if (!snapshot) return std::nullopt;
  std::optional<GenerationSnapshot> s = read_generation_snapshot(*snapshot);
  if (!s) return std::nullopt;
  return TaskSnapshot{std::string(task_id), std::move(*s)};
}

// Keeps the stored order and does not merge entries that share a task id.
std::vector<TaskSnapshot> read_task_snapshots(const json::Value& value) {
  std::vector<TaskSnapshot> out;
  if (!value.is_array()) return out;
  for (const json::Value& item : first_items(value, kMaxTaskSnapshots))
    if (std::optional<TaskSnapshot> entry = read_task_snapshot(item)) out.push_back(std::move(*entry));
  return out;
}

}  // namespace lumidra::workspace
