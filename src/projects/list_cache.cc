#include "projects/list_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "json/record.h"
#include "projects/document.h"
#include "projects/file_cache.h"

namespace lumidra::projects {
namespace fs = std::filesystem;
using json::field;

namespace {

constexpr std::uint32_t kSavedHeadsVersion = 1;
// Roots whose file this process remembers; one more forgets another, which
// at worst costs a write that was not needed.
constexpr std::size_t kRootsKept = 64;

struct SavedFile {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
};

const json::Table<SavedFile>& json_table(const SavedFile*) {
  static const json::Table<SavedFile> table("SavedFile", {
      field<&SavedFile::device>("device").required(),
      field<&SavedFile::inode>("inode").required(),
      field<&SavedFile::size>("size").required(),
      field<&SavedFile::mtime_ns>("mtimeNs").required(),
      field<&SavedFile::ctime_ns>("ctimeNs").required(),
  });
  return table;
}

struct SavedHead {
  std::uint32_t schema_version = 0;
  std::string id, name, created_at, updated_at;
  std::uint64_t revision = 0;
};

const json::Table<SavedHead>& json_table(const SavedHead*) {
  static const json::Table<SavedHead> table("SavedHead", {
      field<&SavedHead::schema_version>("schemaVersion").required(),
      field<&SavedHead::id>("id").required(),
      field<&SavedHead::name>("name").required(),
      field<&SavedHead::created_at>("createdAt").required(),
      field<&SavedHead::updated_at>("updatedAt").required(),
      field<&SavedHead::revision>("revision").required(),
  });
  return table;
}

struct SavedEntry {
  std::string id;
  SavedFile file;
  std::uint64_t hash = 0;
  SavedHead head;
};

const json::Table<SavedEntry>& json_table(const SavedEntry*) {
  static const json::Table<SavedEntry> table("SavedEntry", {
      field<&SavedEntry::id>("id").required(),
      field<&SavedEntry::file>("file").required(),
      field<&SavedEntry::hash>("hash").required(),
      field<&SavedEntry::head>("head").required(),
  });
  return table;
}

struct SavedHeads {
  std::uint32_t version = 0;
  std::vector<SavedEntry> entries;
};

const json::Table<SavedHeads>& json_table(const SavedHeads*) {
  static const json::Table<SavedHeads> table("SavedHeads", {
      field<&SavedHeads::version>("version").required(),
      field<&SavedHeads::entries>("entries").required(),
  });
  return table;
}

// An entry's fields, wherever they are kept.
struct EntryView {
  std::string_view id;
  FileFingerprint file;
  std::uint64_t hash = 0;
  std::uint32_t schema_version = 0;
  std::string_view head_id, name, created_at, updated_at;
  std::uint64_t revision = 0;
};

EntryView view_of(const SavedEntry& e) {
  const SavedFile& f = e.file;
  const SavedHead& h = e.head;
  return EntryView{e.id,   FileFingerprint{f.device, f.inode, f.size, f.mtime_ns, f.ctime_ns},
                   e.hash, h.schema_version, h.id, h.name, h.created_at, h.updated_at, h.revision};
}

EntryView view_of(const ProjectSummary& s, const ListedHead& listed) {
  return EntryView{s.id, listed.file, listed.hash, 1, s.id, s.name, s.created_at, s.updated_at, s.revision};
}

SavedEntry saved_entry_of(const EntryView& v) {
  const FileFingerprint& f = v.file;
  return SavedEntry{std::string(v.id), SavedFile{f.device, f.inode, f.size, f.mtime_ns, f.ctime_ns}, v.hash,
                    SavedHead{v.schema_version, std::string(v.head_id), std::string(v.name),
                              std::string(v.created_at), std::string(v.updated_at), v.revision}};
}

// Stands for a list of entries, so that a listing can tell the text it
// would write from the one last read or written without writing it out: two
// lists that differ share a digest about once in 2^64, and then a write of
// the cache is left out. A text read that holds the same entries spelled
// otherwise is not written again either: it reads the same.
class EntriesDigest {
 public:
  void add(const EntryView& v) {
    for (std::string_view text : {v.id, v.head_id, v.name, v.created_at, v.updated_at}) add(text);
    for (std::uint64_t n : {v.file.device, v.file.inode, v.file.size, static_cast<std::uint64_t>(v.file.mtime_ns),
                            static_cast<std::uint64_t>(v.file.ctime_ns), v.hash, std::uint64_t{v.schema_version},
                            v.revision})
      add(n);
  }
  std::uint64_t value() const { return value_; }

 private:
  void add(std::uint64_t n) {
    value_ ^= n + 0x9e3779b97f4a7c15u + (value_ << 12) + (value_ >> 4);
    value_ *= 0xff51afd7ed558ccdu;
  }
  void add(std::string_view text) {
    add(std::uint64_t{std::hash<std::string_view>{}(text)});
    add(std::uint64_t{text.size()});
  }
  std::uint64_t value_ = 0xcbf29ce484222325u;
};

// For each root seen: the digest of the entries of the text this process
// last read or wrote there, or none when what it read did not read.
struct SavedHeadsState {
  std::mutex mutex;
  std::map<std::string, std::optional<std::uint64_t>> roots;
};

SavedHeadsState& saved_heads_state() {
  static SavedHeadsState state;
  return state;
}

// <real_root>/<id>/"project.json", spelled as the scan reads it (the cache
// key is the text), joined as text: splitting the root into components again
// for each entry was most of what building the path cost.
fs::path document_path(const fs::path& real_root, std::string_view id) {
  std::string text;
  text.reserve(real_root.native().size() + id.size() + 14);
  text = real_root.native();
  if (!text.empty() && text.back() != '/') text += '/';
  text += id;
  text += "/project.json";
  return fs::path(std::move(text));
}

// The checks the head itself does not carry; seed_document_head checks the
// head's own, its id among them: canonical and the entry's. Entries are
// kept in ascending id order, so one out of order (or a repeated id) is
// passed over.
bool usable(const SavedEntry& entry, std::string_view previous_id) {
  return entry.id > previous_id && entry.file.size <= kProjectFileCap &&
         static_cast<std::uint64_t>(static_cast<std::size_t>(entry.hash)) == entry.hash;
}

// What a save compares with when no file stands at the name.
std::uint64_t no_entries() { return EntriesDigest{}.value(); }

// Seeds the cache from the file of `real_root`; what a later save compares
// with (an absent file as one without entries).
std::optional<std::uint64_t> read_and_seed(const fs::path& real_root) {
  const fs::path path = saved_heads_path(real_root);
  Result<OpenedFile> file = open_regular_file(path);
  if (!file.ok()) {
    // Gone since the listing, or there and refused (a link, a folder).
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return no_entries();
    return std::nullopt;
  }
  if (file->size() > kListCacheCap) return std::nullopt;
  // The bytes the file held when opened, in one read, none spent to learn
  // that nothing follows: it is replaced whole, never written in place.
  Result<std::string> bytes = read_up_to(file->fd.get(), file->size());
  if (!bytes.ok()) return std::nullopt;
  Result<SavedHeads> saved = json::read_bytes<SavedHeads>(*bytes);
  if (!saved.ok() || saved->version != kSavedHeadsVersion) return std::nullopt;
  EntriesDigest digest;
  std::string_view previous_id;
  std::size_t taken = 0;
  for (SavedEntry& e : saved->entries) {
    digest.add(view_of(e));
    if (taken >= kCachedHeadsKept || !usable(e, previous_id)) continue;
    previous_id = e.id;
    SavedHead& h = e.head;
    FileCache<ProjectDocument>::Entry entry{view_of(e).file, static_cast<std::size_t>(e.hash), true,
                                            ProjectDocument{h.schema_version, std::move(h.id), std::move(h.name),
                                                            std::move(h.created_at), std::move(h.updated_at),
                                                            h.revision, {}}};
    if (seed_document_head(document_path(real_root, e.id), e.id, std::move(entry))) ++taken;
  }
  return digest.value();
}

}  // namespace

fs::path saved_heads_path(const fs::path& real_root) {
  return real_root.parent_path() / "cache" / (real_root.filename().string() + std::string(kListCacheName));
}

void seed_saved_heads(const fs::path& real_root) {
  SavedHeadsState& state = saved_heads_state();
  std::lock_guard<std::mutex> hold(state.mutex);
  if (state.roots.contains(real_root.native())) return;
  if (state.roots.size() >= kRootsKept) state.roots.erase(state.roots.begin());
  state.roots[real_root.native()] = read_and_seed(real_root);
}

void save_listed_heads(const fs::path& real_root, const std::vector<ProjectSummary>& projects,
                       const std::vector<ListedHead>& listed) {
  const std::size_t count = std::min(listed.size(), kCachedHeadsKept);
  EntriesDigest digest;
  for (std::size_t i = 0; i < count; ++i) digest.add(view_of(projects[listed[i].project], listed[i]));
  SavedHeadsState& state = saved_heads_state();
  std::lock_guard<std::mutex> hold(state.mutex);
  auto known = state.roots.find(real_root.native());
  if (known != state.roots.end() && known->second == digest.value()) return;
  SavedHeads saved{kSavedHeadsVersion, {}};
  saved.entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    saved.entries.push_back(saved_entry_of(view_of(projects[listed[i].project], listed[i])));
  // A file that could not be written is as it was: what was read stays the
  // comparison.
  const fs::path path = saved_heads_path(real_root);
  if (!create_private_directories(path.parent_path()).ok() || !write_cache_file(path, json::write(saved)).ok()) return;
  if (known == state.roots.end()) {
    if (state.roots.size() >= kRootsKept) state.roots.erase(state.roots.begin());
    known = state.roots.emplace(real_root.native(), std::nullopt).first;
  }
  known->second = digest.value();
}

void forget_saved_heads() {
  SavedHeadsState& state = saved_heads_state();
  std::lock_guard<std::mutex> hold(state.mutex);
  state.roots.clear();
}

}  // namespace lumidra::projects
