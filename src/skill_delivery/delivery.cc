/*
 * Turns a request naming a run, a version and up to 200 items into files in one delivery folder.
 * Under a named lock, a first pass checks and hashes each item into a plan, or keeps the failure
 * as that item's outcome. Then the folders are made, the manifest is bound to the planned names
 * and digests, the files are written, and the manifest and the registry are updated last. Binding
 * must come before the first artifact write, since it stops different contents from landing in a
 * folder already used. Outcomes, binding and results share the request's order and are matched by
 * index.
 */
#include "skill_delivery/delivery.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <set>
#include <unordered_set>
#include <variant>

#include "common/file_names.h"
#include "common/io.h"
#include "common/named_mutex.h"
#include "common/sha256.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "config/data_dir.h"
#include "config/media_roots.h"
#include "imaging/safe_save.h"
#include "skill_delivery/folders.h"
#include "skill_docx/docx_writer.h"

namespace lumidra::skill_delivery {
namespace fs = std::filesystem;

// Which optional fields an item needs depends on its kind. deliver_item checks that, so a missing
// one fails the item and not the request.
const json::Table<DeliveryItem>& json_table(const DeliveryItem*) {
  using json::field;
  static const json::Table<DeliveryItem> table("DeliveryItem", {
      field<&DeliveryItem::id>("id").required(),
      field<&DeliveryItem::name>("name").required(),
      field<&DeliveryItem::kind>("kind").required(),
      field<&DeliveryItem::text>("text"),
      field<&DeliveryItem::local_path>("localPath"),
      field<&DeliveryItem::format>("format"),
      field<&DeliveryItem::folder>("folder"),
  });
  return table;
}

const json::Table<DeliveryRequest>& json_table(const DeliveryRequest*) {
  using json::field;
  static const json::Table<DeliveryRequest> table("DeliveryRequest", {
      field<&DeliveryRequest::target_dir>("targetDir").required(),
      field<&DeliveryRequest::run_id>("runId").required(),
      field<&DeliveryRequest::version>("version").required(),
      field<&DeliveryRequest::items>("items").required(),
      field<&DeliveryRequest::label>("label"),
  });
  return table;
}

// This table and to_json in file_names.cc describe the same record, the second for the manifest,
// so a new field has to be added to both.
const json::Table<DeliveryItemResult>& json_table(const DeliveryItemResult*) {
  using json::field;
  static const json::Table<DeliveryItemResult> table("DeliveryItemResult", {
      field<&DeliveryItemResult::id>("id"),
      field<&DeliveryItemResult::name>("name"),
      field<&DeliveryItemResult::path>("path"),
      field<&DeliveryItemResult::status>("status"),
      field<&DeliveryItemResult::error>("error").omit_absent(),
  });
  return table;
}

const json::Table<DeliveryResult>& json_table(const DeliveryResult*) {
  using json::field;
  static const json::Table<DeliveryResult> table("DeliveryResult", {
      field<&DeliveryResult::directory>("directory"),
      field<&DeliveryResult::items>("items"),
      field<&DeliveryResult::complete>("complete"),
  });
  return table;
}

namespace {

// 1 GiB for one media file, 2 GiB for the planned sizes of a batch, 1 MiB for the text of one
// item. A Word item is measured by its text, before rendering, so the finished file may be larger.
constexpr std::uint64_t kMaxMediaBytes = 1'073'741'824;
constexpr std::uint64_t kMaxBatchBytes = 2'147'483'648;
constexpr std::size_t kMaxTextBytes = 1'048'576;

// Stops at the first key not in the list, so a misspelt optional field is reported by name:
// "localpath" gives "unknown field `localpath` in DeliveryItem".
Status only_keys(const json::Value& value, std::initializer_list<std::string_view> keys, std::string_view type) {
  if (!value.is_object()) return {};  // the table reader names the wrong type
  for (const json::Member& m : value.members()) {
    if (std::find(keys.begin(), keys.end(), m.key()) == keys.end()) {
      return make_error("unknown field `" + std::string(m.key()) + "` in " + std::string(type));
    }
  }
  return {};
}

// Each call returns the same mutex. deliver_artifacts holds it for its whole run, because choosing
// a folder, binding it and updating the registry each read the disk and then write according to
// what they found.
NamedMutex& delivery_write_lock() {
  static NamedMutex lock("交付写入锁不可用。");
  return lock;
}

// What is written: the bytes of a text or Word document, or a managed file.
struct DeliveryPlan {
  // Absent when the item goes straight into the delivery folder.
  std::optional<std::string> folder;
  // relative_name stays empty until reserve_delivery_name fills it in.
  std::string file_name, relative_name, digest;
  // A string holds the bytes to write, a path names a file to copy; the writing step picks its
  // method by which one is held.
  std::variant<std::string, fs::path> source;
  std::uint64_t size = 0;
};
using Prepared = Result<DeliveryPlan>;

// The limit of 200 counts bytes, not characters. An id refused here ends the whole request instead
// of becoming a failed item.
bool valid_item_id(std::string_view id) {
  return !id.empty() && id.size() <= 200 && !contains_control_character(id);
}

// The text after the last "." of the final component, ASCII-lowered; empty
// when there is none or it is not valid text.
std::string extension_of(std::string_view name) {
  // A dot at position 0 does not count, so ".png" has no extension. "a.tar.gz" gives "gz", and
  // "a." gives the same empty text as a name without a dot.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  if (!is_valid_utf8(ext)) return {};
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Checks one item and works out what will be written, without writing it. `folder` is absent when
// the item names no sub-folder, and holds an error when that name was refused; the error then
// becomes the item's own.
Prepared deliver_item(const DeliveryItem& item, const std::optional<Result<std::string>>& folder,
                      const std::vector<fs::path>& roots) {
  if (folder && !folder->ok()) return make_error(folder->message());
  LUMIDRA_CHECK(check_file_name(item.name));
  DeliveryPlan plan;
  // deliver_artifacts makes the same call when it collects the sub-folders to create. Both must
  // give the same text, or the file would be aimed at a folder that was not made.
  if (folder) plan.folder = fit_file_name("", **folder);
  std::string extension;
  if (item.kind == "image" || item.kind == "video") {
    if (!item.local_path) return make_error("素材缺少本地路径。");
    LUMIDRA_TRY(fs::path source, config::validate_managed_media(*item.local_path, roots, kMaxMediaBytes));
    // Taken from the source file and not from the requested name; the two are compared further
    // down.
    extension = extension_of(source.filename().string());
    static constexpr std::array<std::string_view, 5> kImages{"png", "jpg", "jpeg", "webp", "bmp"};
    static constexpr std::array<std::string_view, 3> kVideos{"mp4", "webm", "mov"};
    const bool accepted = item.kind == "image"
                              ? std::find(kImages.begin(), kImages.end(), extension) != kImages.end()
                              : std::find(kVideos.begin(), kVideos.end(), extension) != kVideos.end();
    if (!accepted) return make_error("素材扩展名与交付类型不匹配。");
    // The size counts only towards the batch total. The digest below is what goes into the
    // manifest and to the later copy.
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return make_error(last_system_error_text());
    plan.size = static_cast<std::uint64_t>(st.st_size);
    plan.source = std::move(source);
  } else if (item.kind == "text") {
    if (!item.format) return make_error("文本交付缺少格式。");
    const std::string& format = *item.format;
    if (format != "md" && format != "txt" && format != "json" && format != "docx") {
      return make_error("不支持此文本格式。");
    }
    if (!item.text) return make_error("文本交付缺少正文。");
    // Tested before parsing or rendering, so neither works on more than 1 MiB of input.
    if (item.text->size() > kMaxTextBytes) return make_error("单个文本不能超过 1 MiB。");
    // The parse only tests validity; the text is delivered as it came, not reformatted.
    if (format == "json" && !json::parse_bytes(*item.text).ok()) return make_error("JSON 文档格式无效。");
    std::string content;
    if (format == "docx") {
      // Rendering comes before hashing, so the digest covers the packaged file. The writer puts in
      // a fixed date, so the same text gives the same bytes and a repeated request matches its
      // earlier binding.
      LUMIDRA_TRY(std::string docx, skill_docx::write_docx(*item.text));
      content = std::move(docx);
    } else {
      content = *item.text;
    }
    extension = format;
    plan.size = content.size();
    plan.source = std::move(content);
  } else {
    return make_error("交付类型不受支持。");
  }

  // With format md, "Report.MD" keeps its spelling and "report" becomes "report.md", while "v1.2"
  // is refused because "2" is taken for its extension. "jpg" and "jpeg" count as different.
  const std::string own_extension = extension_of(item.name);
  if (!own_extension.empty()) {
    if (!ascii_iequal(own_extension, extension)) return make_error("文件扩展名与内容格式不匹配。");
    plan.file_name = item.name;
  } else {
    plan.file_name = item.name + "." + extension;
  }
  // Checked again because the added extension can push a name over the limit: 148 characters plus
  // ".md" makes 151.
  LUMIDRA_CHECK(check_file_name(plan.file_name));
  plan.file_name = fit_file_name_keeping_extension("", plan.file_name);

  if (const auto* bytes = std::get_if<std::string>(&plan.source)) {
    plan.digest = sha256_hex(*bytes);
  } else {
    LUMIDRA_TRY(std::string digest, imaging::sha256_file_hex(std::get<fs::path>(plan.source)));
    plan.digest = std::move(digest);
  }
  return plan;
}

// Claims the item's relative name within the batch. Names are compared in lower case, so "A.png"
// and "a.png" clash while "x/a.png" and "a.png" do not; the first item keeps the name and the
// later one fails. An item that has already failed passes through without claiming a name or
// adding to the total.
Prepared reserve_delivery_name(Prepared prepared, std::set<std::string>& seen, std::uint64_t& total) {
  if (!prepared.ok()) return prepared;
  DeliveryPlan plan = std::move(prepared).value();
  plan.relative_name = plan.folder ? *plan.folder + "/" + plan.file_name : plan.file_name;
  if (!seen.insert(unicode_lowercase(plan.relative_name)).second) return make_error("交付文件名重复。");
  // Tests the room left before adding, because an unsigned sum would wrap to a small number and
  // pass the batch limit.
  if (total > UINT64_MAX - plan.size) return make_error("交付体积溢出。");
  total += plan.size;
  return plan;
}

// A delivery that ended half-way (the app killed mid-write) left its hidden
// temporary files in the hand-off folder; the next delivery into it removes
// those of an earlier start of the app.
void sweep_delivery_debris(const fs::path& folder, const std::set<std::string>& sub_folders) {
  const auto started = process_start_time();
  const auto ours = [](std::string_view name) { return is_unique_temporary_name(name, "", ".tmp"); };
  remove_stale_files(folder, ours, started);
  for (const std::string& sub : sub_folders) remove_stale_files(folder / sub, ours, started);
  remove_stale_json_temporaries(folder / kManifestName, started);
}

// The plan keeps a path and not an open file, so the source is opened again here and the digest
// from planning goes along with it. `opened` owns the descriptor until the copy returns.
Status save_file_checked(const fs::path& target, const fs::path& source, const std::string& digest) {
  Result<OpenedFile> opened = open_regular_file(source, AtName::follow_link);
  if (!opened.ok()) return make_error(opened.message());
  return imaging::save_copy_no_overwrite(target, opened->fd.get(), digest);
}


}  // namespace

Result<DeliveryRequest> read_delivery_request(json::Value&& value) {
  LUMIDRA_CHECK(only_keys(value, {"targetDir", "runId", "version", "items", "label"}, "DeliveryRequest"));
  if (const json::Value* items = value.is_object() ? value.find("items") : nullptr) {
    for (const json::Value& item : items->items()) {
      LUMIDRA_CHECK(only_keys(item, {"id", "name", "kind", "text", "localPath", "format", "folder"}, "DeliveryItem"));
    }
  }
  return json::read_value<DeliveryRequest>(std::move(value));
}

Result<DeliveryResult> deliver_artifacts(const DeliveryRequest& request, const std::vector<fs::path>& roots,
                                         const fs::path& registry) {
  LUMIDRA_TRY(auto guard, delivery_write_lock().lock());
  const std::optional<Uuid> run = Uuid::parse(request.run_id);
  if (!run) return make_error("运行 ID 无效。");
  const std::string run_id = run->to_string();
  // Printing the parsed id and comparing it with the input accepts only the canonical spelling.
  // The id goes into the folder name and the manifest, where two spellings of one run would count
  // as two runs.
  if (run_id != request.run_id || request.version < 1 || request.version > 1'000'000 || request.items.empty() ||
      request.items.size() > 200) {
    return make_error("交付版本或数量无效（每批 1–200 项）。");
  }
  LUMIDRA_CHECK(config::ensure_safe_path(request.target_dir));
  struct stat st {};
  if (::stat(request.target_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return make_error("请先选择存在的本地文件夹。");
  }
  // With links resolved, a linked and a direct path to the same folder lead to the same registry
  // entry.
  LUMIDRA_TRY(const fs::path target, resolve_real_path(request.target_dir));
  LUMIDRA_TRY(const fs::path folder, choose_delivery_folder(target, request.label, run_id, request.version));
  LUMIDRA_CHECK(config::ensure_safe_path(folder));

  // The views point into request.items, which outlives this set.
  std::unordered_set<std::string_view> ids;
  std::set<std::string> names;
  std::uint64_t total = 0;
  std::vector<Prepared> outcomes;
  outcomes.reserve(request.items.size());
  for (const DeliveryItem& item : request.items) {
    // A repeated id ends the call, unlike a repeated file name, which fails only the later item.
    if (!valid_item_id(item.id) || !ids.insert(item.id).second) return make_error("交付项 ID 无效或重复。");
    std::optional<Result<std::string>> checked_folder;
    if (item.folder) checked_folder = check_file_name(*item.folder);
    outcomes.push_back(reserve_delivery_name(deliver_item(item, checked_folder, roots), names, total));
  }
  // Items that failed add nothing to the total, and exactly 2 GiB still passes.
  if (total > kMaxBatchBytes) return make_error("单批交付不能超过 2 GiB。");

  // Names are gathered even from items that failed, as long as the folder name itself is valid.
  // The first set keeps the spelling for creating folders, the lowered one serves the clash test
  // below.
  std::set<std::string> sub_folders, lowered_sub_folders;
  for (const DeliveryItem& item : request.items) {
    if (!item.folder || !check_file_name(*item.folder).ok()) continue;
    const std::string name = fit_file_name("", *item.folder);
    lowered_sub_folders.insert(unicode_lowercase(name));
    sub_folders.insert(name);
  }
  // A file where a sub-folder goes could never be delivered, in this
  // version or any later one.
  for (Prepared& outcome : outcomes) {
    // A top-level "notes.md" fails if another item names a folder "Notes.MD". The `names` set does
    // not catch this, because it holds relative names of files and not the folders alone.
    if (outcome.ok() && !outcome->folder && lowered_sub_folders.contains(unicode_lowercase(outcome->file_name))) {
      outcome = make_error("交付文件名重复。");
    }
  }

  // The user's own hand-off folder: the umask decides who may read it, as
  // for any folder made there.
  if (Status made = create_folders(folder, 0777); !made.ok()) {
    return make_error("创建交付目录失败：" + made.message());
  }
  for (const std::string& sub : sub_folders) {
    const fs::path path = folder / sub;
    // A sub-folder may already exist from an earlier delivery, so its path is checked before
    // anything is put beneath it.
    LUMIDRA_CHECK(config::ensure_safe_path(path));
    if (Status made = create_folders(path, 0777); !made.ok()) {
      return make_error("创建交付子文件夹失败：" + made.message());
    }
  }

  sweep_delivery_debris(folder, sub_folders);

  // A planned item is bound by relative name and digest, a failed one by its requested name and an
  // invalid mark. Write failures are not part of the binding, so a retry of the same contents
  // still matches; changed contents, order or planning outcomes do not.
  json::Value binding = json::Value::array();
  for (std::size_t i = 0; i < request.items.size(); ++i) {
    if (outcomes[i].ok()) {
      binding.push_back(json::Value::object(
          {{"id", request.items[i].id}, {"name", outcomes[i]->relative_name}, {"hash", outcomes[i]->digest}}));
    } else {
      binding.push_back(
          json::Value::object({{"id", request.items[i].id}, {"name", request.items[i].name}, {"invalid", true}}));
    }
  }
  LUMIDRA_CHECK(bind_delivery_manifest(folder, run_id, request.version, binding));

  DeliveryResult result;
  result.complete = true;
  for (std::size_t i = 0; i < request.items.size(); ++i) {
    DeliveryItemResult r;
    r.id = request.items[i].id;
    if (!outcomes[i].ok()) {
      r.name = request.items[i].name;
      r.status = "failed";
      r.error = outcomes[i].message();
    } else {
      const DeliveryPlan& plan = *outcomes[i];
      fs::path path = folder;
      if (plan.folder) path /= *plan.folder;
      path /= plan.file_name;
      Status written = std::holds_alternative<std::string>(plan.source)
                           ? imaging::save_file_no_overwrite(path, std::get<std::string>(plan.source))
                           : save_file_checked(path, std::get<fs::path>(plan.source), plan.digest);
      r.name = plan.relative_name;
      // Set for a failed write too, but not for an item that never had a plan.
      r.path = utf8_lossy(path.string());
      r.status = written.ok() ? "saved" : "failed";
      if (!written.ok()) r.error = written.message();
    }
    result.complete = result.complete && r.status == "saved";
    result.items.push_back(std::move(r));
  }
  // Written even when items failed, with `complete` false and their errors recorded. Registration
  // comes last, so a folder is listed only after its manifest was written.
  LUMIDRA_CHECK(write_delivery_manifest(folder, run_id, request.version, binding, result.items, result.complete));
  LUMIDRA_TRY(result.directory, register_delivery_directory(registry, folder));
  return result;
}

void register_commands(lib::CommandTable& table) {
  using namespace lib::args;
  table.add({"deliver_skill_artifacts", lib::Mode::worker, "交付线程异常。"},
            [](lib::CallContext& ctx, DeliveryRequest request) {
              // The media roots and the registry path are looked up on each call and passed in, so
              // deliver_artifacts can be run against other locations.
              return ctx.blocking([&] {
                return deliver_artifacts(request, config::managed_media_roots(), skill_delivery_directories_path());
              });
            },
            arg<DeliveryRequest>("request", read_delivery_request));
}

}  // namespace lumidra::skill_delivery
