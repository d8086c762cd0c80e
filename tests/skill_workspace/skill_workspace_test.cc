/*
 * Checks loading, validating and saving one JSON library file guarded by a revision number. A save
 * names the revision it expects, must carry the same number in its document, and writes the next
 * one after moving the former content to a backup. The stored file is validated before it is
 * replaced, so a damaged or missing main file blocks saving as well as loading. The pure shape and
 * size checks run on values in memory, the others on files in a temporary directory.
 */
#include "skill_workspace/skill_workspace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/scoped_env.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::skill_workspace {
namespace {
namespace fs = std::filesystem;
using json::Value;
using lumidra::test::read_file;
using lumidra::test::TempDir;
using lumidra::test::write_file;

// A valid document apart from the revision, which callers may push out of range on purpose.
Value doc(std::uint64_t revision) {
  Value d = empty_skill_workspace();
  d.set("revision", revision);
  return d;
}

// The ids are distinct (s0, s1 and so on), so the item count is the one rule a large list can
// break.
Value with_items(std::string_view key, std::size_t n) {
  Value d = doc(0);
  Value items = Value::array();
  for (std::size_t i = 0; i < n; ++i) items.push_back(Value::object({{"id", "s" + std::to_string(i)}}));
  d.set(key, std::move(items));
  return d;
}

// An empty string means the document was accepted.
std::string check_message(const Value& d) {
  auto r = check_skill_workspace(d);
  return r.ok() ? "" : r.message();
}

class SkillLibraryTest : public ::testing::Test {
 protected:
  TempDir home_;
  // Reads home_, so it has to be declared after it.
  lumidra::test::ScopedEnv env_{"HOME", home_.path().string()};
  fs::path file() const { return home_.path() / ".lumidra" / "skill-workspace.json"; }
  fs::path backup() const { return home_.path() / ".lumidra" / "skill-workspace.json.bak"; }
};

TEST_F(SkillLibraryTest, FirstSaveWritesRevisionOneAndEachSaveKeepsTheLastAsBackup) {
  auto loaded = load_skill_workspace_task(file());
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  EXPECT_EQ(json::to_compact(*loaded), R"({"revision":0,"runs":[],"schemaVersion":1,"sessions":[],"skills":[]})");
  // Loading a missing library yields the empty document without creating the file.
  EXPECT_FALSE(fs::exists(file()));

  Value payload = doc(0);
  // An unknown key with unsorted members: the save has to keep it, and the text written has its
  // keys in sorted order.
  payload.set("extra", Value::object({{"z", 1}, {"a", Value::array({1.5, "x"})}}));
  Value skills = Value::array({Value::object({{"id", "k1"}, {"steps", Value::array({3})}})});
  payload.set("skills", skills);
  auto saved = save_skill_workspace_task(file(), payload, 0);
  ASSERT_TRUE(saved.ok()) << saved.message();
  EXPECT_EQ((*saved)["revision"].as_u64(), 1u);
  const std::string first = read_file(file()).value_or("");
  EXPECT_EQ(first, R"({"extra":{"a":[1.5,"x"],"z":1},"revision":1,"runs":[],"schemaVersion":1,"sessions":[],)"
                   R"("skills":[{"id":"k1","steps":[3]}]})");
  // There was no earlier file to preserve, so the first save leaves no backup.
  EXPECT_FALSE(fs::exists(backup()));

  // The caller's document still says 0. It must match the expected revision, now 1, or the save
  // would be refused.
  payload.set("revision", 1);
  ASSERT_TRUE(save_skill_workspace_task(file(), payload, 1).ok());
  EXPECT_EQ(read_file(backup()), first);
  EXPECT_EQ((*load_skill_workspace_task(file()))["revision"].as_u64(), 2u);
}

TEST_F(SkillLibraryTest, ConflictsAndRevisionMismatchesChangeNothing) {
  ASSERT_TRUE(write_file(file(), json::to_compact(doc(5))));
  const std::string before = read_file(file()).value_or("");
  // Document and expectation agree on 4 but the file is at 5: someone else has saved in between.
  auto conflict = save_skill_workspace_task(file(), doc(4), 4);
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.message(), kConflictMessage);
  // Here the request contradicts itself, 3 against 4. That message wins although the file's 5
  // would be a conflict too.
  auto mismatch = save_skill_workspace_task(file(), doc(3), 4);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.message(), "技能库请求版本不一致或已达上限，请刷新后重试。");
  EXPECT_EQ(read_file(file()), before);
  EXPECT_FALSE(fs::exists(backup()));

  // A save writes the expected revision plus one, so a library at the ceiling can be loaded but
  // not saved again. One below it, the last save still succeeds and lands on the ceiling.
  ASSERT_TRUE(write_file(file(), json::to_compact(doc(kRevisionCeiling))));
  EXPECT_EQ(save_skill_workspace_task(file(), doc(kRevisionCeiling), kRevisionCeiling).message(),
            "技能库请求版本不一致或已达上限，请刷新后重试。");
  ASSERT_TRUE(write_file(file(), json::to_compact(doc(kRevisionCeiling - 1))));
  auto top = save_skill_workspace_task(file(), doc(kRevisionCeiling - 1), kRevisionCeiling - 1);
  ASSERT_TRUE(top.ok()) << top.message();
  EXPECT_EQ((*top)["revision"].as_u64(), kRevisionCeiling);
}

TEST_F(SkillLibraryTest, MissingMainBesideBackupAndDamagedFilesBlockLoadAndSave) {
  // A backup without a main file is not treated as a new library, since saving an empty one would
  // hide the recoverable data.
  ASSERT_TRUE(write_file(backup(), json::to_compact(doc(3))));
  EXPECT_EQ(load_skill_workspace_task(file()).message(), "技能库主文件缺失，检测到备份；请恢复备份后再保存。");
  EXPECT_EQ(save_skill_workspace_task(file(), doc(0), 0).message(),
            "技能库主文件缺失，检测到备份；请恢复备份后再保存。");
  EXPECT_FALSE(fs::exists(file()));

  struct Case {
    std::string bytes, message;
  };
  // The version must be the integer 1; 1.0 is refused even though it is numerically equal.
  const std::vector<Case> cases = {
      {"{\"schemaVersion\":1,", "技能库文件损坏，已保留原文件及备份，请先恢复后再保存。"},
      {R"({"schemaVersion":1.0,"revision":0,"skills":[],"sessions":[],"runs":[]})",
       "技能库版本不受支持，请使用更新版本；原文件已保留。"},
      {R"({"schemaVersion":1,"revision":-1,"skills":[],"sessions":[],"runs":[]})", "技能库 revision 无效。"},
      {R"({"schemaVersion":1,"revision":0,"skills":[],"runs":[]})", "技能库 sessions 必须是数组。"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(write_file(file(), c.bytes));
    EXPECT_EQ(load_skill_workspace_task(file()).message(), c.message) << c.bytes;
    // The document offered is valid, so the refusal comes from what is on disk. Both files must
    // keep their bytes, which leaves recovery possible.
    EXPECT_EQ(save_skill_workspace_task(file(), doc(0), 0).message(), c.message) << c.bytes;
    EXPECT_EQ(read_file(file()), c.bytes);
    EXPECT_EQ(read_file(backup()), json::to_compact(doc(3)));
  }
  // The broken file has to go first, because a directory cannot be created over it.
  fs::remove(file());
  fs::create_directory(file());
  EXPECT_EQ(load_skill_workspace_task(file()).message(), "技能库文件无效或超过大小上限。");
}

TEST_F(SkillLibraryTest, ALinkInPlaceOfTheLibraryIsRefused) {
  // The target is a valid library, so the link itself is the one reason to refuse.
  ASSERT_TRUE(write_file(home_ / "real.json", json::to_compact(doc(0))));
  fs::create_directories(file().parent_path());
  fs::create_symlink(home_ / "real.json", file());
  EXPECT_EQ(load_skill_workspace_task(file()).message(), "不支持符号链接或目录联接路径。");
}

TEST(SkillLibraryCheck, ShapeAndLimits) {
  // An array has no schemaVersion, so it fails as an unsupported version.
  EXPECT_EQ(check_message(Value::array()), "技能库版本不受支持，请使用更新版本；原文件已保留。");
  Value two = doc(0);
  two.set("schemaVersion", 2);
  EXPECT_EQ(check_message(two), "技能库版本不受支持，请使用更新版本；原文件已保留。");
  Value fraction = doc(0);
  fraction.set("revision", 1.5);
  EXPECT_EQ(check_message(fraction), "技能库 revision 无效。");
  // The ceiling is a valid stored revision, although no further save can start from it.
  EXPECT_EQ(check_message(doc(kRevisionCeiling)), "");
  EXPECT_EQ(check_message(doc(kRevisionCeiling + 1)), "技能库 revision 无效。");

  EXPECT_EQ(check_message(with_items("skills", 1000)), "");
  EXPECT_EQ(check_message(with_items("skills", 1001)), "技能库 skills 超过 1000 项上限。");
  EXPECT_EQ(check_message(with_items("sessions", 1001)), "技能库 sessions 超过 1000 项上限。");
  EXPECT_EQ(check_message(with_items("runs", 5000)), "");
  EXPECT_EQ(check_message(with_items("runs", 5001)), "技能库 runs 超过 5000 项上限。");

  // Wraps the items as skills in a valid document, so the message depends on their ids alone.
  auto ids = [](std::vector<Value> items) {
    Value d = doc(0);
    Value a = Value::array();
    for (auto& v : items) a.push_back(std::move(v));
    d.set("skills", std::move(a));
    return check_message(d);
  };
  auto id = [](std::string s) { return Value::object({{"id", s}}); };
  // 67 characters of three bytes each make 201 bytes. The refusal shows that the limit of 200
  // counts bytes.
  std::string han67;
  for (int i = 0; i < 67; ++i) han67 += "技";
  EXPECT_EQ(ids({id(std::string(200, 'a'))}), "");
  EXPECT_EQ(ids({id(han67)}), "技能库 skills 存在无效 ID。");
  EXPECT_EQ(ids({id("a\tb")}), "技能库 skills 存在无效 ID。");
  // These bytes are U+0085, a control character, refused like the tab above. U+00A0 on the next
  // line is a space and passes.
  EXPECT_EQ(ids({id("a\xc2\x85")}), "技能库 skills 存在无效 ID。");
  EXPECT_EQ(ids({id("a\xc2\xa0")}), "");
  EXPECT_EQ(ids({id("")}), "技能库 skills 存在无效 ID。");
  EXPECT_EQ(ids({Value::object({{"id", 3}})}), "技能库 skills 存在无效 ID。");
  EXPECT_EQ(ids({id("x"), id("x")}), "技能库 skills 存在重复 ID。");
  // The first failing item decides.
  EXPECT_EQ(ids({id("x"), id("x"), id("")}), "技能库 skills 存在重复 ID。");

  // Ids need to be unique within one list, not across lists.
  Value shared = doc(0);
  shared.set("skills", Value::array({Value::object({{"id", "same"}})}));
  shared.set("runs", Value::array({Value::object({{"id", "same"}})}));
  EXPECT_EQ(check_message(shared), "");
}

TEST(SkillLibraryCheck, SixteenMebibytesOfCompactJson) {
  Value d = doc(0);
  // The size of the document with an empty pad. Since x needs no escaping, each one adds exactly
  // one byte, and the two sizes tested fall on the limit and one past it.
  const std::size_t base = json::to_compact(d).size() + std::string(R"(,"pad":"")").size();
  d.set("pad", std::string(kMaxCompactBytes - base, 'x'));
  ASSERT_EQ(json::to_compact(d).size(), kMaxCompactBytes);
  EXPECT_EQ(check_message(d), "");
  d.set("pad", std::string(kMaxCompactBytes - base + 1, 'x'));
  EXPECT_EQ(check_message(d), "技能库超过 16 MiB 上限。");
}

TEST_F(SkillLibraryTest, AWideFileWhoseCompactFormFitsLoads) {
  Value d = doc(0);
  d.set("pad", std::string(15 * 1024 * 1024, 'x'));
  std::string text = json::to_compact(d);
  // Spaces after the opening brace are legal JSON. They bring the file above 20 MiB while its
  // compact form stays below the 16 MiB limit, which is the form that counts.
  text.insert(1, std::string(5 * 1024 * 1024, ' '));
  ASSERT_TRUE(write_file(file(), text));
  auto r = load_skill_workspace_task(file());
  ASSERT_TRUE(r.ok()) << r.message();
}

// The temporary file a save killed mid-way left (from before this process)
// goes when the library is next loaded; one of this process stays.
TEST_F(SkillLibraryTest, ALoadRemovesTheTemporaryFileOfAKilledSave) {
  const fs::path stale = home_.path() / ".lumidra" / "skill-workspace.json.5b1f0c6e-1d2a-4b3c-8d4e-9f0a1b2c3d4e.tmp";
  const fs::path fresh = home_.path() / ".lumidra" / "skill-workspace.json.6b1f0c6e-1d2a-4b3c-8d4e-9f0a1b2c3d4e.tmp";
  ASSERT_TRUE(write_file(stale, std::string(1 << 20, 'x')));
  ASSERT_TRUE(write_file(fresh, "x"));
  const auto hour_ago = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - std::chrono::hours(1));
  // Access time, then modification time. An hour back puts the file before the start of this
  // process; the other file keeps its current time.
  const timespec times[2] = {{hour_ago, 0}, {hour_ago, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), times, 0), 0);
  // No library exists here, and leftover temporary files do not count as a backup, so the load
  // still succeeds.
  ASSERT_TRUE(load_skill_workspace_task(file()).ok());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
}

}  // namespace
}  // namespace lumidra::skill_workspace
