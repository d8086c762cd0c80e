// The process keeps what it made of unchanged documents and indexes; every
// change to a file, however it is made and however soon, is seen by the next
// listing, save or activation as a fresh read would see it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "projects/deletion_records.h"
#include "projects/file_cache.h"
#include "projects/index.h"
#include "projects/library_fixture.h"
#include "projects/operations.h"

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
  const std::string ids[] = {kA, kB, kC, "3d5e4c52-8d7e-4b8a-9d39-5d1c1a4b0f04", "4e5e4c52-8d7e-4b8a-9d39-5d1c1a4b0f05",
                             "5f5e4c52-8d7e-4b8a-9d39-5d1c1a4b0f06"};
  for (const std::string& id : ids) lib.put_project(id, "原名", "2026-03-01T08:05:09Z", 1);
  ASSERT_TRUE(lumidra::test::write_file(lib.root() / "elsewhere.json", doc_json(ids[4], "链接", "2026-03-01T08:05:09Z", 1)));
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));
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

}  // namespace
}  // namespace lumidra::projects
