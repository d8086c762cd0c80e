/*
 * Loads, checks, rebuilds and saves a library's "index.json", and keeps the validated form in a
 * cache shared by the process. A load runs from the guarded read through validation into the
 * cache; a save serialises a copy without problems, writes it, then caches what a load of it would
 * give. The scan uses a loaded index for its flags and last known names, while the folders on disk
 * and their documents decide what is listed. A save can also be split into prepare and commit,
 * where commit uses up what prepare returned.
 */
#include "projects/index.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "common/io.h"
#include "common/utf8.h"
#include "projects/file_cache.h"
#include "projects/list_cache.h"

namespace lumidra::projects {
namespace fs = std::filesystem;
using json::field;

const json::Table<ProjectSummary>& json_table(const ProjectSummary*) {
  static const json::Table<ProjectSummary> table("ProjectSummary", {
      field<&ProjectSummary::id>("id").required(),
      field<&ProjectSummary::name>("name").required(),
      field<&ProjectSummary::created_at>("createdAt").required(),
      field<&ProjectSummary::updated_at>("updatedAt").required(),
      field<&ProjectSummary::revision>("revision").required(),
  });
  return table;
}

const json::Table<ProjectProblem>& json_table(const ProjectProblem*) {
  static const json::Table<ProjectProblem> table("ProjectProblem", {
      field<&ProjectProblem::id>("id").required(),
      field<&ProjectProblem::name>("name").required(),
      field<&ProjectProblem::error>("error").required(),
  });
  return table;
}

const json::Table<ProjectIndex>& json_table(const ProjectIndex*) {
  static const json::Table<ProjectIndex> table("ProjectIndex", {
      field<&ProjectIndex::schema_version>("schemaVersion"),
      field<&ProjectIndex::active_project_id>("activeProjectId"),
      field<&ProjectIndex::legacy_workspace_migrated>("legacyWorkspaceMigrated"),
      field<&ProjectIndex::projects>("projects"),
      field<&ProjectIndex::problems>("problems").write_only().omit_empty(),
  });
  return table;
}

std::string write_project_index(const ProjectIndex& index) { return json::write(index); }

namespace {

// Refuses a bad index rather than repairing it, with one exception: a well-formed active id that
// no project has is cleared. With projects A and B and active id C, the result is ok and the
// active id is empty.
Status validate_index(ProjectIndex& index) {
  if (index.schema_version != 1) return make_error("项目索引版本不受支持。");
  std::set<std::string_view> seen;
  for (const ProjectSummary& s : index.projects) {
    LUMIDRA_CHECK(parse_project_id(s.id));
    LUMIDRA_TRY(std::string name, validate_project_name(s.name));
    // A stored name must already equal its validated form, so a name the validator would alter
    // fails the whole index.
    if (name != s.name) return make_error("项目索引名称格式无效。");
    if (s.revision == 0 || !seen.insert(s.id).second) return make_error("项目索引包含无效或重复记录。");
    LUMIDRA_CHECK(validate_project_time(s.created_at));
    LUMIDRA_CHECK(validate_project_time(s.updated_at));
  }
  if (index.active_project_id) {
    // A malformed active id is an error, unlike one that is merely stale.
    LUMIDRA_CHECK(parse_project_id(*index.active_project_id));
    if (!seen.contains(*index.active_project_id)) index.active_project_id.reset();
  }
  return ok_status();
}

}  // namespace

}  // namespace lumidra::projects

namespace lumidra::config {
// Soundness here means valid UTF-8 that parses as an index. validate_index is not part of it, so
// bytes that pass is_sound can still be refused by a load.
template <>
struct JsonCodec<projects::ProjectIndex> {
  static Result<std::string> serialise(const projects::ProjectIndex& index) {
    return projects::write_project_index(index);
  }
  static Result<projects::ProjectIndex> parse(std::string_view bytes) {
    if (!is_valid_utf8(bytes)) return make_error("invalid UTF-8");
    return json::read_text<projects::ProjectIndex>(bytes);
  }
  static bool is_sound(std::string_view bytes) { return parse(bytes).ok(); }
};
}  // namespace lumidra::config

namespace lumidra::projects {

namespace {

// Validated indexes (problems cleared, a stale active id dropped).
FileCache<ProjectIndex>& index_cache() {
  // Keyed by index path, so each library root takes one entry; a 65th path pushes out the least
  // recently used. Whatever is put here must have passed validate_index first, because cached
  // values are returned without another check.
  static FileCache<ProjectIndex> cache(64);
  return cache;
}

fs::path index_path(const fs::path& root) { return root / "index.json"; }

}  // namespace

Result<IndexRead> load_project_index_read(const fs::path& root) {
  // read_json_guarded with the validation after it.
  const fs::path path = index_path(root);
  // The callback only judges whether the bytes parse and fit the cap. Validation comes after the
  // read, so an index that parses but breaks a rule is reported as an error instead of being
  // turned down as a candidate.
  CachedRead<ProjectIndex> read = read_through_cache<ProjectIndex>(
      index_cache(), path.native(), path, kIndexFileCap, [](std::string_view bytes) -> std::optional<ProjectIndex> {
        Result<ProjectIndex> parsed = config::JsonCodec<ProjectIndex>::parse(bytes);
        // The cap applies to the index written out again, the same measure index_to_write uses;
        // the raw file is bounded separately by kIndexFileCap.
        if (!parsed.ok() || write_project_index(*parsed).size() > kIndexJsonCap) return std::nullopt;
        return std::move(parsed).value();
      });
  if (read.outcome == GuardedReadOutcome::kRefused) return make_error(guarded_read_refusal("项目索引"));
  // With no value and no refusal the caller gets a default index and no fingerprint, not an error.
  if (!read.value) return IndexRead{};
  if (read.from_cache) return IndexRead{std::move(*read.value), read.file};
  ProjectIndex index = std::move(*read.value);
  index.problems.clear();
  LUMIDRA_CHECK(validate_index(index));
  // Set only when the bytes came from the path itself, so an index taken from another candidate is
  // returned but not cached. The entry still holds the value from before validation, hence the
  // overwrite.
  if (read.fresh) {
    read.fresh->value = index;
    index_cache().put(path.native(), std::move(*read.fresh));
  }
  return IndexRead{std::move(index), read.file};
}

Result<ProjectIndex> load_project_index(const fs::path& root) {
  LUMIDRA_TRY(IndexRead read, load_project_index_read(root));
  return std::move(read.index);
}

void forget_cached_library_files() {
  index_cache().clear();
  forget_cached_documents();
  forget_saved_heads();
}

void sort_by_updated_at(std::vector<ProjectSummary>& projects) {
  // Newest first; entries with equal times keep the order they came in.
  std::stable_sort(projects.begin(), projects.end(),
                   [](const ProjectSummary& a, const ProjectSummary& b) { return a.updated_at > b.updated_at; });
}

void sort_in_index_order(std::vector<ProjectSummary>& projects) {
  std::stable_sort(projects.begin(), projects.end(), [](const ProjectSummary& a, const ProjectSummary& b) {
    // Equal times fall back to ascending id, so the result does not depend on the incoming order.
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    return a.id < b.id;
  });
}

Result<ProjectIndex> scan_project_library(const fs::path& root, ProjectIndex index) {
  std::map<std::string, ProjectSummary> known;
  // std::move is only a cast here: the key is copied from s.id before the assignment empties s.
  for (ProjectSummary& s : index.projects) known[s.id] = std::move(s);
  index.projects.clear();

  // Each candidate, and for one the listing saw as a folder itself, not a
  // link (below the real root under its own name), what lstat(2) said of its
  // "project.json" when it is a plain file.
  struct Candidate {
    bool plain = false;
    struct stat doc {};
  };
  std::map<std::string, Candidate, std::less<>> candidates;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // A missing root is not a failure: the listing is skipped and the scan goes on with no folders
  // found.
  if (ec && ec != std::errc::no_such_file_or_directory) return make_error("读取项目库失败：" + system_error_text(ec.value()));
  if (!ec) {
    // Paths under the root as the listing names them, without splitting them
    // into components for each entry.
    std::string doc_path = root.native();
    // One buffer serves every entry. For the root "/data/lib" the prefix becomes "/data/lib/" and
    // folder_at is 10; each round cuts back to 10 characters and appends the folder name and the
    // document name.
    if (!doc_path.empty() && doc_path.back() != '/') doc_path += '/';
    const std::size_t folder_at = doc_path.size();
    // A failed increment turns the iterator into the end, so the loop stops and the check of ec
    // after it reports the error. Type queries use their own error code, and an entry whose type
    // can't be told is skipped.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // The type the listing read with the name spares an lstat(2) of each
      // entry where the file system tells it; a link is no folder here.
      std::error_code type_ec;
      if (it->is_symlink(type_ec) || type_ec || !it->is_directory(type_ec) || type_ec) continue;
      std::string name = utf8_lossy(it->path().filename().native());
      Result<std::string> id = parse_project_id(name);
      if (!id.ok()) continue;
      // A plain file exists for stat(2) as well; anything else is asked as
      // json_file_or_backup_exists asks it.
      Candidate found{true, {}};
      doc_path.resize(folder_at);
      doc_path += name;
      doc_path += "/project.json";
      bool plain = ::lstat(doc_path.c_str(), &found.doc) == 0 && S_ISREG(found.doc.st_mode);
      if (!plain && !config::json_file_or_backup_exists(fs::path(doc_path))) continue;
      // Zeroing the mode makes the later S_ISREG test fail, so no stale lstat result is handed to
      // the head read. The candidate stays plain, which speaks of the folder and not of its
      // document.
      if (!plain) found.doc = {};
      candidates.insert_or_assign(std::move(name), found);
    }
    if (ec) return make_error("读取项目目录失败：" + system_error_text(ec.value()));
  }
  for (const auto& [id, summary] : known) {
    if (candidates.contains(id)) continue;
    // Indexed projects the listing did not yield are kept as candidates if their folder exists, so
    // they are loaded or reported as problems instead of silently vanishing. They are not plain
    // and take the load_project_head route.
    LUMIDRA_TRY(fs::path dir, project_dir_path(root, id));
    if (exists_following_links(dir)) candidates.emplace(id, Candidate{});
  }

  index.problems.clear();
  const DeletionRecordProbe records(root);
  std::optional<Result<fs::path>> real_root;
  // Settled heads read from <real root>/<id>/"project.json" itself: what the
  // next start may answer from.
  std::vector<ListedHead> heads;
  for (const auto& [id, candidate] : candidates) {
    LUMIDRA_TRY(bool deleted, records.exists(id));
    // A project with a deletion record is neither listed nor reported as a problem, even if its
    // folder remains.
    if (deleted) continue;
    // load_project_head, its deletion check just made and the real root
    // resolved once.
    Result<ProjectHead> head = make_error(std::string(kNoSuchProject));
    if (candidate.plain) {
      // Resolved at the first plain candidate, and a failure is kept too: every plain candidate
      // then becomes a problem with that error, without another attempt. Saved heads are seeded
      // once, before the first head is read.
      if (!real_root) {
        std::error_code real_ec;
        fs::path real = fs::canonical(root, real_ec);
        real_root = real_ec ? Result<fs::path>(make_error("无法验证项目库目录。")) : Result<fs::path>(std::move(real));
        if (real_root->ok()) seed_saved_heads(**real_root);
      }
      const struct stat* seen = S_ISREG(candidate.doc.st_mode) ? &candidate.doc : nullptr;
      head = real_root->ok() ? read_project_head(**real_root / id, id, seen) : Result<ProjectHead>(real_root->error());
      // The size before the push_back below is the position this project's summary is about to
      // take: with two projects listed so far, the head records 2.
      if (head.ok() && head->file && head->settled)
        heads.push_back(ListedHead{index.projects.size(), *head->file, head->hash});
    } else {
      head = load_project_head(root, id);
    }
    if (head.ok()) {
      index.projects.push_back(project_summary_of(head->document));
      continue;
    }
    // The name comes from the old index, as the document could not be read; an id the index did
    // not know gets a placeholder name.
    auto named = known.find(id);
    index.problems.push_back(ProjectProblem{
        id, named != known.end() ? named->second.name : "无法读取的项目 " + id, head.message()});
  }
  // Candidates are visited in ascending order, as the saved heads are kept.
  if (real_root && real_root->ok()) save_listed_heads(**real_root, index.projects, heads);
  // Must follow save_listed_heads: the heads refer to projects by position, and sorting would make
  // those positions point at other entries.
  sort_in_index_order(index.projects);
  std::stable_sort(index.problems.begin(), index.problems.end(),
                   [](const ProjectProblem& a, const ProjectProblem& b) { return a.id < b.id; });
  // Checked again because the scan may have dropped a project that the loaded index still listed.
  if (index.active_project_id) {
    bool listed = std::any_of(index.projects.begin(), index.projects.end(),
                              [&](const ProjectSummary& s) { return s.id == *index.active_project_id; });
    if (!listed) index.active_project_id.reset();
  }
  return index;
}

Result<ProjectIndex> list_local_projects(const fs::path& root) {
  LUMIDRA_TRY(ProjectIndex index, load_project_index(root));
  return scan_project_library(root, std::move(index));
}

namespace {

// The index as written: without problems, within its cap.
Result<std::pair<ProjectIndex, std::string>> index_to_write(const ProjectIndex& index) {
  // Copied field by field so that problems stay empty; a field added to ProjectIndex is not saved
  // until it is copied here too.
  ProjectIndex copy;
  copy.schema_version = index.schema_version;
  copy.active_project_id = index.active_project_id;
  copy.legacy_workspace_migrated = index.legacy_workspace_migrated;
  copy.projects = index.projects;
  std::string text = write_project_index(copy);
  if (text.size() > kIndexJsonCap) return make_error("项目索引超过安全大小上限，原索引已保留。");
  return std::pair{std::move(copy), std::move(text)};
}

// After a write of `written` (as `text`, when it went in): what a load of it
// gives is cached, or nothing when the write failed.
void note_index_written(const fs::path& path, const Status& outcome, ProjectIndex written, std::size_t text_hash) {
  // validate_index may clear a stale active id in `written`, which is what a load would do. The
  // hash stays that of the text on disk, since the cache compares it with the file's bytes.
  if (outcome.ok() && validate_index(written).ok()) {
    remember_written(index_cache(), path.native(), path, text_hash, std::move(written));
  } else {
    index_cache().forget(path.native());
  }
}

}  // namespace

// An index over the cap returns before the file or the cache is touched. Once a write has been
// tried, the cache is updated or emptied for this path whatever the outcome.
Status save_project_index(const Library& lib, const ProjectIndex& index, std::optional<FileFingerprint> previous,
                          FolderSyncs* later) {
  LUMIDRA_TRY(auto written, index_to_write(index));
  auto& [copy, text] = written;
  const fs::path path = index_path(lib.root);
  Status outcome = lib.fs->write_record(path, text, &config::JsonCodec<ProjectIndex>::is_sound,
                                        unchanged_since(path, previous), later);
  note_index_written(path, outcome, std::move(copy), cached_bytes_hash(text));
  return outcome;
}

Result<PendingIndex> prepare_project_index(const Library& lib, const ProjectIndex& index) {
  LUMIDRA_TRY(auto written, index_to_write(index));
  // The callback shares ownership of the text, so it does not depend on this call's locals and can
  // be copied without copying the text. The hash is taken now, so the commit does not need the
  // text.
  auto text = std::make_shared<const std::string>(std::move(written.second));
  PendingRecord record = lib.fs->prepare_record(index_path(lib.root), [text](ByteSink& file) { return file.put(*text); });
  return PendingIndex(std::move(record), std::move(written.first), cached_bytes_hash(*text));
}

Status commit_project_index(const Library& lib, PendingIndex pending, std::optional<FileFingerprint> previous,
                            FolderSyncs* later) {
  const fs::path path = index_path(lib.root);
  // Only the record is moved out here; the index and hash in `pending` are still needed to update
  // the cache afterwards.
  Status outcome = lib.fs->commit_record(std::move(pending.record_), &config::JsonCodec<ProjectIndex>::is_sound,
                                         unchanged_since(path, previous), later);
  note_index_written(path, outcome, std::move(pending.index_), pending.text_hash_);
  return outcome;
}

ProjectSummary project_summary_of(const ProjectDocument& doc) {
  return ProjectSummary{doc.id, doc.name, doc.created_at, doc.updated_at, doc.revision};
}

// Leaves active_project_id alone, even if it names the removed project. `id` must not view a
// string inside index.projects, because erasing moves the entries while they are compared.
void remove_index_entry(ProjectIndex& index, std::string_view id) {
  std::erase_if(index.projects, [&](const ProjectSummary& s) { return s.id == id; });
}

}  // namespace lumidra::projects
