/*
 * Previews a standards file and applies it to a list of standards supplied by the caller. The
 * preview reads, hashes and parses the file and returns counts; applying reads it again and goes
 * on only if the hash matches the one the caller passes. The imported and the current standards
 * are then validated, one of four strategies changes a working list, and the outcome is validated
 * once more before it is returned. Nothing is written to disk here, and an error at any step
 * discards the working list.
 */
#include "standard_transfer/standard_import.h"

#include <algorithm>
#include <limits>
#include <map>

#include "common/utf8.h"
#include "common/whitespace.h"
#include "common/uuid.h"
#include "json/record.h"
#include "standard_transfer/standard_checks.h"

namespace lumidra::standard_transfer {

namespace {

// Stored as text in place of a time. In snapshot_greater it beats a timestamp that begins with a
// digit, since its first UTF-8 byte, 0xE5, is higher.
constexpr std::string_view kImportStamp = "刚刚";
constexpr std::string_view kDefaultImportSource = "规范文件导入";
constexpr std::size_t kKeptSnapshots = 3;
// The highest number tried, not a count: 2 to 101 makes 100 candidates.
constexpr std::size_t kMaxNumberedNames = 101;

std::string make_id(const IdSource& new_id) { return new_id ? new_id() : new_uuid_v4_string(); }

bool name_taken(const std::vector<StandardRecord>& list, const std::string& name,
                std::optional<std::size_t> left_out) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (left_out && *left_out == i) continue;
    if (list[i].name == name) return true;
  }
  return false;
}

}  // namespace

// If "A" is taken, "A（2）" is tried, then "A（3）" and so on. The flag reports whether the name
// changed, and callers count it as a rename.
UniqueName unique_standard_name(const std::string& name, const std::vector<StandardRecord>& list,
                                std::optional<std::size_t> left_out) {
  if (!name_taken(list, name, left_out)) return {name, false};
  for (std::size_t n = 2; n <= kMaxNumberedNames; ++n) {
    std::string candidate = name + "（" + std::to_string(n) + "）";
    if (!name_taken(list, candidate, left_out)) return {std::move(candidate), true};
  }
  return {name + "（导入）", true};
}

std::vector<std::size_t> find_standards_by_name(const std::vector<StandardRecord>& list,
                                                const std::string& name) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].name == name) at.push_back(i);
  }
  return at;
}

std::optional<std::size_t> find_standard_index(const std::vector<StandardRecord>& list,
                                               const std::string& id) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].id == id) return i;
  }
  return std::nullopt;
}

// The ID changes only if the list already holds it; the name is checked separately. The standard
// goes to the end of the list, which run_replace_all relies on when it takes working.back().
bool add_imported_standard(StandardRecord standard, std::vector<StandardRecord>& list,
                           const std::string& source, const IdSource& new_id) {
  if (find_standard_index(list, standard.id)) standard.id = make_id(new_id);
  UniqueName name = unique_standard_name(standard.name, list);
  standard.name = std::move(name.name);
  standard.updated_at = std::string(kImportStamp);
  standard.pending_source = source;
  standard.images.clear();
  list.push_back(std::move(standard));
  return name.changed;
}

Status merge_imported_standard(StandardRecord& target, const StandardRecord& imported,
                               const std::string& source) {
  // The new number must exceed both records' versions and all their snapshots: target 3 and import
  // 5 with a snapshot 6 give 7. The overflow test comes before the first change to target, so a
  // failure leaves it as it was.
  std::uint32_t highest = std::max(target.version, imported.version);
  for (const auto& v : target.versions) highest = std::max(highest, v.version);
  for (const auto& v : imported.versions) highest = std::max(highest, v.version);
  if (highest == std::numeric_limits<std::uint32_t>::max()) {
    return make_error("规范版本号已超过可支持范围。");
  }
  const std::uint32_t next = highest + 1;
  target.version = next;
  target.rules = imported.rules;
  target.tags = imported.tags;
  target.status = "active";
  target.updated_at = std::string(kImportStamp);
  // The rules are published at once, so the source is recorded on the snapshot and is no longer
  // pending.
  target.pending_source.clear();

  workspace::StandardVersion snapshot;
  snapshot.version = next;
  snapshot.created_at = std::string(kImportStamp);
  snapshot.rules = target.rules;
  snapshot.source = std::string(trim(source));

  std::vector<workspace::StandardVersion> all = std::move(target.versions);
  all.insert(all.end(), imported.versions.begin(), imported.versions.end());
  all.push_back(std::move(snapshot));
  // The snapshot just added has the highest number, so it survives the cut to three. Where both
  // histories share a number, the greater snapshot stays, and a tie keeps the target's, which
  // comes first.
  target.versions = merge_version_snapshots(std::move(all), kKeptSnapshots);
  return {};
}

namespace {

// The working list grows during the loop, so imports are checked against each other too: two named
// "A" added to an empty list end as "A" and "A（2）".
Status run_new(std::vector<StandardRecord> imported, std::vector<StandardRecord>& working,
               const std::string& source, const IdSource& new_id, StandardImportResult& out) {
  for (auto& s : imported) {
    ++out.added;
    if (add_imported_standard(std::move(s), working, source, new_id)) ++out.renamed;
  }
  return {};
}

// A matching ID wins over a matching name, and a name counts only if exactly one record has it.
// Records added earlier in the loop are targets too: with no "A" in the list, two imports named
// "A" with different unknown IDs give one added and one merged.
Status run_merge(std::vector<StandardRecord> imported, std::vector<StandardRecord>& working,
                 const std::string& source, const IdSource& new_id, StandardImportResult& out) {
  for (auto& s : imported) {
    std::optional<std::size_t> target = find_standard_index(working, s.id);
    if (!target) {
      std::vector<std::size_t> named = find_standards_by_name(working, s.name);
      if (named.size() == 1) {
        target = named.front();
      } else if (named.size() > 1) {
        out.warnings.push_back("“" + s.name + "”存在多个同名目标，已作为新规范导入。");
      }
    }
    if (target) {
      LUMIDRA_CHECK(merge_imported_standard(working[*target], s, source));
      ++out.merged;
    } else {
      ++out.added;
      if (add_imported_standard(std::move(s), working, source, new_id)) ++out.renamed;
    }
  }
  return {};
}

Status run_replace_one(std::vector<StandardRecord> imported, std::vector<StandardRecord>& working,
                       const std::string& target_id, const std::string& source,
                       StandardImportResult& out) {
  if (imported.size() != 1) return make_error("替换单条规范时导入文件只能包含一套规范。");
  std::optional<std::size_t> at = find_standard_index(working, target_id);
  if (!at) return make_error("要替换的目标规范不存在。");
  StandardRecord s = std::move(imported.front());
  // The slot keeps its ID, images and place in the list. Rules, status, version and history come
  // from the import, so the old history is dropped.
  s.id = working[*at].id;
  s.images = working[*at].images;
  // Leaving out the target's own slot lets the import reuse that name without a number.
  UniqueName name = unique_standard_name(s.name, working, *at);
  s.name = std::move(name.name);
  s.updated_at = std::string(kImportStamp);
  s.pending_source = source;
  working[*at] = std::move(s);
  out.replaced = 1;
  out.renamed = name.changed ? 1 : 0;
  return {};
}

Status run_replace_all(std::vector<StandardRecord> imported, std::vector<StandardRecord>& working,
                       const std::string& source, const IdSource& new_id,
                       StandardImportResult& out) {
  // Images are set aside by ID before the list is cleared, because the imported records arrive
  // without any.
  std::map<std::string, std::vector<workspace::StandardImage>> images;
  for (auto& s : working) images[s.id] = std::move(s.images);  // the last holder wins
  working.clear();
  for (auto& s : imported) {
    // Copied before s is moved from. A different ID afterwards means an earlier import already
    // took this one, along with any images kept for it.
    const std::string original_id = s.id;
    ++out.replaced;
    if (add_imported_standard(std::move(s), working, source, new_id)) ++out.renamed;
    StandardRecord& added = working.back();
    if (added.id == original_id) {
      if (auto it = images.find(original_id); it != images.end()) added.images = it->second;
    }
  }
  return {};
}

}  // namespace

Result<StandardImportResult> apply_standard_import_core(StandardImportRequest request,
                                                        const IdSource& new_id) {
  LUMIDRA_TRY(StandardImportFile file, read_standard_import_file(request.path));
  if (file.content_hash != request.expected_hash) {
    return make_error("文件在预览后已发生变化，请重新选择并预览。");
  }
  LUMIDRA_TRY(StandardExport parsed, read_standard_export(file.bytes));
  // The first one present wins: the request, the file, the default. A source that is present but
  // blank is not skipped; the check below refuses it.
  std::string source = request.source    ? *request.source
                       : parsed.source   ? *parsed.source
                                         : std::string(kDefaultImportSource);
  LUMIDRA_CHECK(check_text_field(source, "导入来源", 500));
  const std::string& mode = request.mode;
  // Unknown modes end here, so the last two branches below can take "replace" for granted; there
  // target_id decides between one standard and the whole list.
  if (mode != "new" && mode != "merge" && mode != "replace") return make_error("未知导入方式。");

  LUMIDRA_TRY(std::vector<StandardRecord> imported,
              validate_standard_records(clear_standard_images(standards_of_export(parsed))));
  LUMIDRA_TRY(std::vector<StandardRecord> working,
              validate_standard_records(std::move(request.current_standards)));

  StandardImportResult out;
  if (mode == "new") {
    LUMIDRA_CHECK(run_new(std::move(imported), working, source, new_id, out));
  } else if (mode == "merge") {
    LUMIDRA_CHECK(run_merge(std::move(imported), working, source, new_id, out));
  } else if (request.target_id) {
    LUMIDRA_CHECK(run_replace_one(std::move(imported), working, *request.target_id, source, out));
  } else {
    LUMIDRA_CHECK(run_replace_all(std::move(imported), working, source, new_id, out));
  }
  // Names, IDs and versions may have changed, so limits and snapshots are settled again. The cap
  // of 100 applies to the outcome: 60 current plus 50 added is refused.
  LUMIDRA_TRY(out.standards, validate_standard_records(std::move(working)));
  return out;
}

// Stops after parsing: validate_standard_records is not called here, so the version counts are
// taken before that step's cut to three.
Result<StandardImportPreview> read_standard_import(std::string_view path) {
  LUMIDRA_TRY(StandardImportFile file, read_standard_import_file(path));
  LUMIDRA_TRY(StandardExport parsed, read_standard_export(file.bytes));
  StandardImportPreview p;
  p.kind = parsed.kind;
  p.schema_version = parsed.schema_version;
  p.exported_at = parsed.exported_at;
  p.exported_by = parsed.exported_by;
  p.source = parsed.source;
  p.file_size = file.file_size;
  p.content_hash = file.content_hash;
  for (const auto& s : standards_of_export(parsed)) {
    StandardImportPreviewItem item{s.id, s.name, s.version, s.status, s.rules.size(), s.versions.size()};
    p.total_rules_count += item.rules_count;
    p.total_versions_count += item.versions_count;
    p.items.push_back(std::move(item));
  }
  p.standard_count = p.items.size();
  return p;
}

}  // namespace lumidra::standard_transfer

namespace lumidra::standard_transfer {

// The pointer parameter is unnamed and unused; its type alone selects the overload. The strings
// are the JSON keys, so changing one changes what readers of the preview receive.
const json::Table<StandardImportPreviewItem>& json_table(const StandardImportPreviewItem*) {
  using I = StandardImportPreviewItem;
  static const json::Table<I> table("StandardImportPreviewItem",
                                    {
                                        json::field<&I::id>("id"),
                                        json::field<&I::name>("name"),
                                        json::field<&I::version>("version"),
                                        json::field<&I::status>("status"),
                                        json::field<&I::rules_count>("rulesCount"),
                                        json::field<&I::versions_count>("versionsCount"),
                                    });
  return table;
}

// The contentHash value is what a later apply must pass as expectedHash.
const json::Table<StandardImportPreview>& json_table(const StandardImportPreview*) {
  using P = StandardImportPreview;
  static const json::Table<P> table("StandardImportPreview",
                                    {
                                        json::field<&P::kind>("kind"),
                                        json::field<&P::schema_version>("schemaVersion"),
                                        json::field<&P::exported_at>("exportedAt"),
                                        json::field<&P::exported_by>("exportedBy"),
                                        json::field<&P::source>("source"),
                                        json::field<&P::file_size>("fileSize"),
                                        json::field<&P::content_hash>("contentHash"),
                                        json::field<&P::standard_count>("standardCount"),
                                        json::field<&P::total_rules_count>("totalRulesCount"),
                                        json::field<&P::total_versions_count>("totalVersionsCount"),
                                        json::field<&P::items>("items"),
                                    });
  return table;
}

// The renamed count overlaps the others: a standard added under a new name raises both added and
// renamed.
const json::Table<StandardImportResult>& json_table(const StandardImportResult*) {
  using R = StandardImportResult;
  static const json::Table<R> table("StandardImportResult",
                                    {
                                        json::field<&R::standards>("standards"),
                                        json::field<&R::added>("added"),
                                        json::field<&R::merged>("merged"),
                                        json::field<&R::replaced>("replaced"),
                                        json::field<&R::renamed>("renamed"),
                                        json::field<&R::warnings>("warnings"),
                                    });
  return table;
}

std::string write_standard_import_preview(const StandardImportPreview& preview) {
  return json::write(preview);
}

std::string write_standard_import_result(const StandardImportResult& result) { return json::write(result); }

}  // namespace lumidra::standard_transfer
