// The process keeps what it made of unchanged documents and indexes; every
// change to a file, however it is made and however soon, is seen by the next
// listing, save or activation as a fresh read would see it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "projects/deletion_records.h"
#include "projects/file_cache.h"
#include "projects/index.h"
#include "projects/library_fixture.h"
#include "projects/list_cache.h"
#include "projects/operations.h"
#include "projects/trash.h"

namespace lumidra::projects {
namespace {

namespace fs = std::filesystem;

using lumidra::test::read_file;
using lumidra::test::snapshot_dir;
using test::doc_json;
using test::kA;
using test::kB;
using test::kC;
using test::LibraryDir;

// Rewrites a file in place: the same inode, and here the same size.
void overwrite_in_place(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Replaces a file by rename, as the atomic write does.
void replace_by_rename(const fs::path& path, std::string_view bytes) {
  fs::path temporary = path.string() + ".new";
  ASSERT_TRUE(lumidra::test::write_file(temporary, bytes));
  fs::rename(temporary, path);
}

std::string listed(const LibraryDir& lib) {
  Result<ProjectIndex> index = list_local_projects(lib.root());
  if (!index.ok()) return "error: " + index.message();
  return write_project_index(*index);
}

std::string fresh_listing(const LibraryDir& lib) {
  forget_cached_library_files();
  return listed(lib);
}

json::Value object(std::string_view text) { return *json::parse_text(text); }

// The projects of a settled library, each named "原名".
const std::vector<std::string>& settled_ids() {
  static const std::vector<std::string> ids = {
      kA, kB, kC, "3d5e4c52-8d7e-4b8a-9d39-5d1c1a4b0f04", "4e5e4c52-8d7e-4b8a-9d39-5d1c1a4b0f05",
      "5f5e4c52-8d7e-4b8a-9d39-5d1c1a4b0f06", "6a5e4c52-8d7e-4b8a-9d39-5d1c1a4b0f07",
      "7b5e4c52-8d7e-4b8a-9d39-5d1c1a4b0f08", "8c5e4c52-8d7e-4b8a-9d39-5d1c1a4b0f09"};
  return ids;
}

// Sets of project folders whose documents last changed well in the past: an
// entry settles once its change time is 3 s old, which is waited for here,
// once for the whole run. A folder moved into a library keeps the change
// time of the document inside it.
class SettledFolders {
 public:
  SettledFolders() {
    for (int set = 0; set < kSets; ++set)
      for (const std::string& id : settled_ids())
        EXPECT_TRUE(
            lumidra::test::write_file(dir_ / std::to_string(set) / id / "project.json", doc_json(id, "原名")));
    std::this_thread::sleep_for(std::chrono::milliseconds(3200));
  }
  void move_into(const LibraryDir& lib) {
    ASSERT_LT(next_, kSets) << "more settled libraries are asked for than made";
    for (const std::string& id : settled_ids()) fs::rename(dir_ / std::to_string(next_) / id, lib.root() / id);
    ++next_;
  }

 private:
  static constexpr int kSets = 7;
  lumidra::test::TempDir dir_;
  int next_ = 0;
};

void move_settled_projects_into(const LibraryDir& lib) {
  static SettledFolders folders;
  folders.move_into(lib);
}

// A file system whose clock step hides a change cannot be made here, so the
// entries are set up by hand.
TEST(LibraryFileCache, AnEntryIsTakenOnItsFingerprintOnlyOnceSettledAndElseOnItsBytes) {
  lumidra::test::TempDir dir;
  const fs::path file = dir / "record.json";
  ASSERT_TRUE(lumidra::test::write_file(file, "abc"));
  const FileFingerprint seen = *fingerprint_of(file);
  const std::string key = file.native();
  FileCache<std::string> cache(2);
  auto read = [&] {
    return read_through_cache<std::string>(cache, key, file, 1024, [](std::string_view bytes) {
      return std::optional<std::string>("read " + std::string(bytes));
    });
  };
  struct Case {
    const char* what;
    FileFingerprint file;
    std::size_t hash;
    bool settled;
    const char* answer;
  };
  FileFingerprint other = seen;
  other.ctime_ns += 1;
  const Case cases[] = {
      {"unsettled, other bytes", seen, cached_bytes_hash("abd"), false, "read abc"},
      {"unsettled, the same bytes", seen, cached_bytes_hash("abc"), false, "kept"},
      {"settled, the same fingerprint", seen, 0, true, "kept"},
      {"settled, another fingerprint", other, cached_bytes_hash("abc"), true, "read abc"},
      {"unsettled, another fingerprint", other, cached_bytes_hash("abc"), false, "read abc"},
  };
  for (const Case& c : cases) {
    cache.put(key, {c.file, c.hash, c.settled, "kept"});
    CachedRead<std::string> got = read();
    ASSERT_TRUE(got.value) << c.what;
    EXPECT_EQ(*got.value, c.answer) << c.what;
    EXPECT_EQ(got.from_cache, std::string(c.answer) == "kept") << c.what;
    EXPECT_EQ(got.file, seen) << c.what;
  }
  // Over the cap the least recently used entry goes.
  cache.put("a", {seen, 0, true, "a"});
  cache.put("b", {seen, 0, true, "b"});
  ASSERT_TRUE(cache.find("a"));
  cache.put("c", {seen, 0, true, "c"});
  EXPECT_TRUE(cache.find("a"));
  EXPECT_FALSE(cache.find("b"));
  EXPECT_FALSE(cache.find(key));

  EXPECT_FALSE(fingerprint_settled(seen, seen.ctime_ns + 1'000'000'000));
  EXPECT_TRUE(fingerprint_settled(seen, std::max(seen.ctime_ns, seen.mtime_ns) + 3'500'000'000));
}

TEST(LibraryFileCache, AChangeInPlaceMomentsAfterARead) {
  LibraryDir lib;
  lib.put_project(kA, "甲", "2026-03-01T08:05:09Z", 1);
  ASSERT_NE(listed(lib).find("\"revision\":1"), std::string::npos);

  // Within the same tick of the file system's clock, with the same size: only the bytes differ.
  overwrite_in_place(lib.root() / kA / "project.json", doc_json(kA, "乙", "2026-03-01T08:05:09Z", 2));
  EXPECT_EQ(listed(lib), fresh_listing(lib));
  EXPECT_NE(listed(lib).find("\"name\":\"乙\""), std::string::npos);

  // The save's revision check reads the stored revision, not the one seen before.
  overwrite_in_place(lib.root() / kA / "project.json", doc_json(kA, "乙", "2026-03-01T08:05:09Z", 3));
  auto before = snapshot_dir(lib.root());
  EXPECT_EQ(save_local_project(lib.library(), kA, 2, "丙", object("{}")).message(),
            "项目已在其他位置更新（当前版本 3，提交版本 2），已拒绝覆盖。");
  EXPECT_EQ(snapshot_dir(lib.root()), before);

  // Damaged in place: the listing reports it as a fresh read does.
  overwrite_in_place(lib.root() / kA / "project.json", "{\"schemaVersion\":1,");
  EXPECT_NE(listed(lib).find("损坏"), std::string::npos);
  EXPECT_EQ(listed(lib), fresh_listing(lib));
}

TEST(LibraryFileCache, ASaveIsReadBackAndAChangeRightAfterItIsSeen) {
  LibraryDir lib;
  Result<ProjectDocument> made = create_project(lib.library(), "甲", object("{}"));
  ASSERT_TRUE(made.ok()) << made.message();
  Result<ProjectDocument> saved = save_local_project(lib.library(), made->id, 1, "乙", object(R"({"n":1})"));
  ASSERT_TRUE(saved.ok()) << saved.message();
  EXPECT_EQ(listed(lib), fresh_listing(lib));
  EXPECT_NE(listed(lib).find("\"revision\":2"), std::string::npos);

  // Another writer replaces the document with one of the same size right after the save.
  const fs::path doc = lib.root() / made->id / "project.json";
  std::string text = *read_file(doc);
  std::string changed = text;
  changed.replace(changed.find("\"revision\":2"), 12, "\"revision\":7");
  overwrite_in_place(doc, changed);
  EXPECT_EQ(save_local_project(lib.library(), made->id, 2, "丙", object("{}")).message(),
            "项目已在其他位置更新（当前版本 7，提交版本 2），已拒绝覆盖。");
  EXPECT_NE(listed(lib).find("\"revision\":7"), std::string::npos);

  // The index, changed in place right after an activation, is read again too.
  ASSERT_TRUE(set_active_local_project(lib.library(), made->id).ok());
  const fs::path index = lib.root() / "index.json";
  std::string stored = *read_file(index);
  std::string inactive = stored;
  inactive.replace(inactive.find("\"activeProjectId\":\"" + made->id + "\""), 56,
                   "\"activeProjectId\":null" + std::string(34, ' '));
  overwrite_in_place(index, inactive);
  EXPECT_NE(listed(lib).find("\"activeProjectId\":null"), std::string::npos);
  EXPECT_EQ(listed(lib), fresh_listing(lib));
}

// Documents unchanged for a while are answered without being read: every
// kind of change must still be seen.
TEST(LibraryFileCache, SettledDocumentsStillSeeEveryChange) {
  LibraryDir lib;
  move_settled_projects_into(lib);
  const std::vector<std::string>& ids = settled_ids();
  ASSERT_TRUE(lumidra::test::write_file(lib.root() / "elsewhere.json", doc_json(ids[4], "链接", "2026-03-01T08:05:09Z", 1)));
  const std::string settled = listed(lib);
  ASSERT_EQ(settled, fresh_listing(lib));
  ASSERT_EQ(listed(lib), settled);

  const std::function<void()> changes[] = {
      [&] { replace_by_rename(lib.root() / ids[0] / "project.json", doc_json(ids[0], "换过", "2026-03-01T08:05:09Z", 2)); },
      [&] { overwrite_in_place(lib.root() / ids[1] / "project.json", doc_json(ids[1], "改过", "2026-03-01T08:05:09Z", 3)); },
      [&] { overwrite_in_place(lib.root() / ids[2] / "project.json", "{\"schemaVersion\":1,"); },
      [&] { ASSERT_TRUE(lumidra::test::write_file(lib.root() / ".deleted" / (ids[3] + ".json"), "{}")); },
      [&] {
        fs::remove(lib.root() / ids[4] / "project.json");
        fs::create_symlink(lib.root() / "elsewhere.json", lib.root() / ids[4] / "project.json");
      },
      [&] { fs::remove(lib.root() / ids[5] / "project.json"); },
  };
  for (const auto& change : changes) change();
  const std::string after = listed(lib);
  EXPECT_EQ(after, fresh_listing(lib));
  EXPECT_NE(after.find("换过"), std::string::npos);
  EXPECT_NE(after.find("改过"), std::string::npos);
  EXPECT_EQ(after.find(ids[3]), std::string::npos);
  EXPECT_EQ(after.find(ids[5]), std::string::npos);
  EXPECT_NE(after.find("\"id\":\"" + ids[4] + "\",\"name\":\"无法读取的项目"), std::string::npos);
  EXPECT_EQ(load_project(lib.root(), ids[1]).value().revision, 3u);
}

fs::path saved_heads(const LibraryDir& lib) { return saved_heads_path(fs::canonical(lib.root())); }

// Id -> listed name, or "problem: {error}"; "" -> the error of a failed listing.
std::map<std::string, std::string> names_listed(const fs::path& root) {
  std::map<std::string, std::string> names;
  Result<ProjectIndex> index = list_local_projects(root);
  if (!index.ok()) {
    names[""] = index.message();
    return names;
  }
  for (const ProjectSummary& p : index->projects) names[p.id] = p.name;
  for (const ProjectProblem& p : index->problems) names[p.id] = "problem: " + p.error;
  return names;
}

using EntryEdit = std::function<void(const std::string& id, json::Value& entry, json::Value& head)>;

// The saved heads of `lib`, each entry and its head edited by `edit`.
std::string edited_saved_heads(const LibraryDir& lib, const EntryEdit& edit) {
  json::Value saved = object(read_file(saved_heads(lib)).value_or("null"));
  if (json::Value* entries = saved.find("entries"); entries != nullptr && entries->is_array())
    for (json::Value& entry : entries->items()) edit(std::string(entry["id"].as_string()), entry, *entry.find("head"));
  return json::write(saved);
}

void put_saved_heads(const LibraryDir& lib, std::string_view text) {
  ASSERT_TRUE(lumidra::test::write_file(saved_heads(lib), text));
}

// A listing after a restart takes the heads saved by the last one, each only
// while its document's file is as it was read and only when the head passes
// the checks of a read document.
TEST(LibrarySavedHeads, ARestartAnswersFromTheSavedHeadsItCanCheck) {
  LibraryDir lib;
  move_settled_projects_into(lib);
  const std::vector<std::string>& ids = settled_ids();
  const std::string first = listed(lib);
  const std::optional<FileFingerprint> written = fingerprint_of(saved_heads(lib));
  ASSERT_TRUE(written);
  // Unchanged heads are not written again, by this process or the next.
  EXPECT_EQ(listed(lib), first);
  EXPECT_EQ(fresh_listing(lib), first);
  EXPECT_EQ(fingerprint_of(saved_heads(lib)), written);

  auto upper = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  struct Case {
    const char* what;
    EntryEdit edit;
    bool taken;
  };
  const Case cases[] = {
      {"a head that passes", [](auto&, auto&, auto&) {}, true},
      {"an untrimmed name", [](auto&, auto&, json::Value& head) { head.set("name", " 换名"); }, false},
      {"revision 0", [](auto&, auto&, json::Value& head) { head.set("revision", 0); }, false},
      {"schema version 2", [](auto&, auto&, json::Value& head) { head.set("schemaVersion", 2); }, false},
      {"another project's id in the head",
       [](auto&, auto&, json::Value& head) { head.set("id", "9d5e4c52-8d7e-4b8a-9d39-5d1c1a4b0f0b"); }, false},
      {"a time that is not RFC 3339", [](auto&, auto&, json::Value& head) { head.set("updatedAt", "昨天"); }, false},
      {"an id in upper case",
       [&](const std::string& id, json::Value& entry, json::Value& head) {
         entry.set("id", upper(id));
         head.set("id", upper(id));
       },
       false},
      {"another change time",
       [&](const std::string& id, json::Value& entry, auto&) {
         entry.find("file")->set("ctimeNs", fingerprint_of(lib.root() / id / "project.json")->ctime_ns + 1);
       },
       false},
      {"an empty name", [](auto&, auto&, json::Value& head) { head.set("name", ""); }, false},
  };
  static_assert(std::size(cases) == 9);
  ASSERT_EQ(ids.size(), std::size(cases));
  put_saved_heads(lib, edited_saved_heads(lib, [&](const std::string& id, json::Value& entry, json::Value& head) {
    head.set("name", "换名");
    const std::size_t i = static_cast<std::size_t>(std::find(ids.begin(), ids.end(), id) - ids.begin());
    if (i < std::size(cases)) cases[i].edit(id, entry, head);
  }));
  forget_cached_library_files();
  std::map<std::string, std::string> names = names_listed(lib.root());
  EXPECT_EQ(names.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(names[ids[i]], cases[i].taken ? "换名" : "原名") << cases[i].what;

  // Heads are kept by id: a library moved with its files, its heads moved
  // to its new place, still matches them; without them it reads its files.
  const fs::path moved = lib.dir() / "moved", heads = saved_heads(lib);
  fs::rename(lib.root(), moved);
  forget_cached_library_files();
  EXPECT_EQ(names_listed(moved)[ids[0]], "原名");
  forget_cached_library_files();
  fs::rename(heads, saved_heads_path(fs::canonical(moved)));
  names = names_listed(moved);
  EXPECT_EQ(names[ids[0]], "换名");
  EXPECT_EQ(names[ids[1]], "原名");
}

// A read repairs and rewrites no file of the library: the heads a listing
// keeps go to the data directory's cache folder.
TEST(LibrarySavedHeads, AListingLeavesTheLibraryFolderAsItWas) {
  LibraryDir lib;
  move_settled_projects_into(lib);
  lib.put(".list-cache.json", "left by an earlier version");
  const lumidra::test::DirSnapshot before = snapshot_dir(lib.root());
  const std::string first = fresh_listing(lib);
  EXPECT_EQ(snapshot_dir(lib.root()), before);
  ASSERT_TRUE(fs::is_regular_file(saved_heads(lib)));
  EXPECT_EQ(saved_heads(lib).parent_path(), fs::canonical(lib.data()) / "cache");
  // The next start answers from them, and still writes nothing there.
  lib.put(settled_ids()[0] + "/note.txt", "x");
  const lumidra::test::DirSnapshot later = snapshot_dir(lib.root());
  EXPECT_EQ(fresh_listing(lib), first);
  EXPECT_EQ(snapshot_dir(lib.root()), later);
}

TEST(LibrarySavedHeads, ADocumentRewrittenInPlaceWithItsTimeSetBackIsReadAfterARestart) {
  LibraryDir lib;
  move_settled_projects_into(lib);
  const std::string& id = settled_ids()[0];
  const fs::path doc = lib.root() / id / "project.json";
  EXPECT_EQ(names_listed(lib.root())[id], "原名");
  ASSERT_TRUE(fs::is_regular_file(saved_heads(lib)));

  const FileFingerprint before = *fingerprint_of(doc);
  overwrite_in_place(doc, doc_json(id, "新名"));
  const struct timespec times[2] = {{0, UTIME_OMIT},
                                    {before.mtime_ns / 1'000'000'000, before.mtime_ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, doc.c_str(), times, 0), 0);
  const FileFingerprint after = *fingerprint_of(doc);
  EXPECT_EQ(after.inode, before.inode);
  EXPECT_EQ(after.size, before.size);
  EXPECT_EQ(after.mtime_ns, before.mtime_ns);
  ASSERT_NE(after.ctime_ns, before.ctime_ns);

  // Every saved head names its project otherwise: only the unchanged ones are taken.
  put_saved_heads(lib, edited_saved_heads(lib, [](auto&, auto&, json::Value& head) { head.set("name", "换名"); }));
  forget_cached_library_files();
  std::map<std::string, std::string> names = names_listed(lib.root());
  EXPECT_EQ(names[id], "新名");
  EXPECT_EQ(names[settled_ids()[1]], "换名");
}

// Whatever stands at the name of the saved heads, the listing is what the
// documents say, it returns at once, and nothing of the library changes.
TEST(LibrarySavedHeads, ADamagedOversizedOrLinkedFileIsPassedOverWhole) {
  LibraryDir lib;
  move_settled_projects_into(lib);
  const std::vector<std::string>& ids = settled_ids();
  (void)listed(lib);
  // Heads that name the first project otherwise, taken as they stand.
  const std::string lying = edited_saved_heads(lib, [&](const std::string& id, auto&, json::Value& head) {
    if (id == ids[0]) head.set("name", "换名");
  });
  put_saved_heads(lib, lying);
  const std::string unreadable_entry = edited_saved_heads(lib, [&](const std::string& id, json::Value& entry, auto&) {
    if (id == ids[1]) entry.erase("hash");
  });
  const fs::path file = saved_heads(lib);
  const fs::path elsewhere = lib.data() / "elsewhere.json";
  ASSERT_TRUE(lumidra::test::write_file(elsewhere, lying));
  auto replaced = [&](std::string_view what, std::string_view with) {
    std::string text = lying;
    const std::size_t at = text.find(what);
    EXPECT_NE(at, std::string::npos) << what;
    if (at != std::string::npos) text.replace(at, what.size(), with);
    return text;
  };
  struct Case {
    const char* what;
    std::function<void()> make;
    bool taken;
  };
  const Case cases[] = {
      {"as saved", [&] { put_saved_heads(lib, lying); }, true},
      {"bytes after the object", [&] { put_saved_heads(lib, lying + "x"); }, false},
      {"cut short", [&] { put_saved_heads(lib, lying.substr(0, lying.size() - 1)); }, false},
      {"a key twice", [&] { put_saved_heads(lib, replaced("\"version\":1", "\"version\":1,\"version\":1")); }, false},
      {"another version", [&] { put_saved_heads(lib, replaced("\"version\":1", "\"version\":2")); }, false},
      {"an entry that does not read", [&] { put_saved_heads(lib, unreadable_entry); }, false},
      {"a name not in UTF-8", [&] { put_saved_heads(lib, replaced("\"原名\"", "\"\xff原名\"")); }, false},
      {"over 8 MiB", [&] { put_saved_heads(lib, lying + std::string((8u << 20) + 1 - lying.size(), ' ')); }, false},
      {"a link", [&] { fs::create_symlink(elsewhere, file); }, false},
      {"a FIFO", [&] { ASSERT_TRUE(lumidra::test::make_special_entry(file, lumidra::test::SpecialEntry::kFifo)); },
       false},
      {"a folder",
       [&] { ASSERT_TRUE(lumidra::test::make_special_entry(file, lumidra::test::SpecialEntry::kFolder)); }, false},
  };
  auto without_saved_heads = [](lumidra::test::DirSnapshot snapshot) {
    std::erase_if(snapshot, [](const auto& entry) {
      const std::string_view name = entry.first;
      return name == "cache/projects.list-cache.json" || name.starts_with("cache/projects.list-cache.json/");
    });
    return snapshot;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(file);
    c.make();
    const lumidra::test::DirSnapshot before = without_saved_heads(snapshot_dir(lib.data()));
    forget_cached_library_files();
    std::map<std::string, std::string> names;
    EXPECT_TRUE(lumidra::test::returns_without_waiting([&] { names = names_listed(lib.root()); }, {file}));
    EXPECT_EQ(names.size(), ids.size());
    for (const std::string& id : ids) EXPECT_EQ(names[id], c.taken && id == ids[0] ? "换名" : "原名") << id;
    // A link is replaced, never written through; no temporary file is left.
    EXPECT_EQ(without_saved_heads(snapshot_dir(lib.data())), before);
  }
}

TEST(LibrarySavedHeads, AStaleEntryBringsNoDeletedOrTrashedProjectBack) {
  LibraryDir lib;
  move_settled_projects_into(lib);
  const std::vector<std::string>& ids = settled_ids();
  ASSERT_EQ(names_listed(lib.root()).size(), ids.size());
  // Heads that name every project otherwise: what is still there is answered from them.
  const std::string saved =
      edited_saved_heads(lib, [](auto&, auto&, json::Value& head) { head.set("name", "换名"); });

  lib.put(".deleted/" + ids[0] + ".json", "{}");
  ASSERT_TRUE(trash_local_project(lib.library(), ids[1], 1).ok());
  ASSERT_TRUE(force_delete_local_project(lib.library(), ids[2]).ok());
  ASSERT_TRUE(trash_local_project(lib.library(), ids[3], 1).ok());
  ASSERT_TRUE(delete_local_project_permanently(lib.library(), ids[3]).ok());
  ASSERT_TRUE(trash_local_project(lib.library(), ids[4], 1).ok());
  ASSERT_TRUE(restore_local_project(lib.library(), ids[4]).ok());
  put_saved_heads(lib, saved);  // every entry of before

  forget_cached_library_files();
  std::map<std::string, std::string> names = names_listed(lib.root());
  for (int gone : {0, 1, 2, 3}) EXPECT_FALSE(names.contains(ids[gone])) << ids[gone];
  EXPECT_TRUE(names.contains(ids[4]));  // restored
  for (std::size_t kept = 5; kept < ids.size(); ++kept) EXPECT_EQ(names[ids[kept]], "换名") << ids[kept];
  EXPECT_EQ(names.size(), ids.size() - 4);
  Result<std::vector<TrashedProjectSummary>> trash = list_local_project_trash(lib.root());
  ASSERT_TRUE(trash.ok()) << trash.message();
  ASSERT_EQ(trash->size(), 1u);
  EXPECT_EQ((*trash)[0].id, ids[1]);
}

// Listings of two threads, each after a restart, both write: the last
// rename wins and the next start reads either text.
TEST(LibrarySavedHeads, ConcurrentListingsLeaveSavedHeadsThatRead) {
  LibraryDir lib;
  move_settled_projects_into(lib);
  const std::string expected = listed(lib);
  auto list_after_restarts = [&] {
    for (int i = 0; i < 20; ++i) {
      forget_cached_library_files();
      if (listed(lib) != expected) ADD_FAILURE() << "listing " << i;
    }
  };
  std::thread other(list_after_restarts);
  list_after_restarts();
  other.join();
  put_saved_heads(lib, edited_saved_heads(lib, [](auto&, auto&, json::Value& head) { head.set("name", "换名"); }));
  forget_cached_library_files();
  std::map<std::string, std::string> names = names_listed(lib.root());
  EXPECT_EQ(names.size(), settled_ids().size());
  for (const auto& [id, name] : names) EXPECT_EQ(name, "换名") << id;
}

}  // namespace
}  // namespace lumidra::projects
