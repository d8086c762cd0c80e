/*
 * Checks how the deletion records in a library's .deleted folder become two lists: the ids barred
 * from use, and those among them whose clean-up is still pending. The tests lay out record files
 * by hand in a temporary library and call read_deletion_records, whose second argument selects the
 * pending list. Doubt counts as pending: an id leaves that list when a sound record for it says
 * that the clean-up is done. Links are the exception, as they make the whole read fail. The last
 * test reads the same lists through the registered commands.
 */
#include "projects/deletion_records.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/scoped_env.h"
#include "json/value.h"
#include "lib/command_table.h"
#include "projects/commands.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::projects {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// The ids ascend from kA to kF, and the expected lists below rely on that order, whatever the
// order in which the files were put.
constexpr const char* kA = "0a5e4c52-8d7e-4b8a-9d39-5d1c1a4b0f01";
constexpr const char* kB = "1b5e4c52-8d7e-4b8a-9d39-5d1c1a4b0f02";
constexpr const char* kC = "2c5e4c52-8d7e-4b8a-9d39-5d1c1a4b0f03";
constexpr const char* kD = "3d5e4c52-8d7e-4b8a-9d39-5d1c1a4b0f04";
constexpr const char* kE = "4e5e4c52-8d7e-4b8a-9d39-5d1c1a4b0f05";
constexpr const char* kF = "5f5e4c52-8d7e-4b8a-9d39-5d1c1a4b0f06";

// The id and the schema are free of the file name, so a test can build a record that names another
// project or has an unknown version.
std::string record(std::string_view id, bool pending, int schema = 1) {
  return "{\"schemaVersion\":" + std::to_string(schema) + ",\"id\":\"" + std::string(id) +
         "\",\"deletedAt\":\"2026-03-01T08:05:09Z\",\"cleanupPending\":" + (pending ? "true" : "false") + "}";
}

class DeletionRecords : public ::testing::Test {
 protected:
  void put(const std::string& name, std::string_view bytes) { ASSERT_TRUE(write_file(deleted_ / name, bytes)); }
  test::TempDir root_;
  // Must stay declared after root_, since members are initialised in order of declaration and this
  // path is built from it. The folder itself does not exist until a test puts something there.
  fs::path deleted_ = root_ / ".deleted";
};

using Ids = std::vector<std::string>;

TEST_F(DeletionRecords, NoFolderIsNoRecord) {
  auto all = read_deletion_records(root_.path(), false);
  ASSERT_TRUE(all.ok()) << all.message();
  EXPECT_TRUE(all->empty());
  EXPECT_FALSE(fs::exists(deleted_));  // reading creates nothing
}

TEST_F(DeletionRecords, ListsEveryBarredIdOnceAndOnlyProvenCleanUpsLeaveThePendingList) {
  put(std::string(kE) + ".json", record(kE, false));           // finished
  put(std::string(kA) + ".json", record(kA, true));            // pending
  put(std::string(kA) + ".json.bak", record(kA, true));        // same id again
  put(std::string(kB) + ".json.bak", record(kB, false));       // only a backup, finished
  put(std::string(kC) + ".json", "{\"schemaVersion\":1,");     // damaged: counts as pending
  put(std::string(kD) + ".json", record(kE, false));           // names another id: pending
  put(std::string(kF) + ".json", record(kF, false, 2));        // unknown version: pending
  put(std::string(kF) + ".json.6f9619ff-8b86-4011-b42d-00c04fc964ff.tmp", "x");  // a write in progress
  put("67E55044-10B1-426F-9247-BB680E5FE0C8.json", record(kA, true));  // not canonical: no id
  put("notes.txt", "x");

  auto all = read_deletion_records(root_.path(), false);
  ASSERT_TRUE(all.ok()) << all.message();
  // Ten files give six ids: the two for kA merge into one, kB counts through its backup alone, and
  // the .tmp file, the upper-case id and notes.txt add none.
  EXPECT_EQ(*all, (Ids{kA, kB, kC, kD, kE, kF}));

  auto pending = read_deletion_records(root_.path(), true);
  ASSERT_TRUE(pending.ok()) << pending.message();
  // kB and kE drop out, being the two whose sound record says that nothing is pending.
  EXPECT_EQ(*pending, (Ids{kA, kC, kD, kF}));
}

// Without the backup kA would count as pending, like the damaged kC in the test above; the sound
// backup proves the clean-up finished.
TEST_F(DeletionRecords, ADamagedRecordFallsBackToItsBackup) {
  put(std::string(kA) + ".json", "not json");
  put(std::string(kA) + ".json.bak", record(kA, false));
  auto pending = read_deletion_records(root_.path(), true);
  ASSERT_TRUE(pending.ok()) << pending.message();
  EXPECT_TRUE(pending->empty());
}

// A FIFO or a folder at a record's name is read as a damaged record (pending)
// without waiting; its backup still decides when it is sound.
TEST_F(DeletionRecords, ASpecialEntryAtARecordIsDamagedAndNeverWaitedOn) {
  for (test::SpecialEntry kind : test::kSpecialEntries) {
    SCOPED_TRACE(test::special_entry_name(kind));
    // Each round uses the same names, so the entries of the previous kind must go first.
    fs::remove_all(deleted_);
    ASSERT_TRUE(test::make_special_entry(deleted_ / (std::string(kA) + ".json"), kind));
    ASSERT_TRUE(test::make_special_entry(deleted_ / (std::string(kB) + ".json"), kind));
    put(std::string(kB) + ".json.bak", record(kB, false));
    Result<Ids> pending = Ids{};
    EXPECT_TRUE(test::returns_without_waiting([&] { pending = read_deletion_records(root_.path(), true); },
                                              {deleted_ / (std::string(kA) + ".json"),
                                               deleted_ / (std::string(kB) + ".json")}));
    ASSERT_TRUE(pending.ok()) << pending.message();
    // Both main records are unusable; kA has no backup and stays pending, while kB's backup shows
    // it finished.
    EXPECT_EQ(*pending, (Ids{kA}));
  }
}

TEST_F(DeletionRecords, ALinkedFolderOrRecordIsRefused) {
  test::TempDir elsewhere;
  // The link's target exists and is an empty folder, so the refusal can come from the link alone
  // and not from something missing or damaged behind it.
  fs::create_directory_symlink(elsewhere.path(), deleted_);
  auto refused = read_deletion_records(root_.path(), false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "不支持符号链接或目录联接路径。");

  // Removes the link itself, not the folder it leads to.
  fs::remove(deleted_);
  fs::create_directories(deleted_);
  // x.json was never created, so the link dangles. It is refused all the same, and the whole read
  // fails instead of listing kA as pending like a damaged record.
  fs::create_symlink(elsewhere / "x.json", deleted_ / (std::string(kA) + ".json"));
  auto link = read_deletion_records(root_.path(), false);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.message(), "不支持符号链接或目录联接路径。");
}

TEST(DeletionRecordCommands, ReadTheDataDirectorysLibrary) {
  test::TempDir home;
  // The commands are given no path, so HOME has to point at the temporary folder before they run.
  test::ScopedEnv env("HOME", home.path().string());
  ASSERT_TRUE(write_file(home / ".lumidra" / "projects" / ".deleted" / (std::string(kB) + ".json"), record(kB, true)));
  ASSERT_TRUE(write_file(home / ".lumidra" / "projects" / ".deleted" / (std::string(kA) + ".json"), record(kA, false)));

  lib::CommandTable table;
  register_commands(table);
  auto call = [&](std::string_view name) {
    const lib::Command* c = table.find(name);
    EXPECT_NE(c, nullptr) << name;
    lib::CallContext ctx(c->name, c->worker_failure, nullptr, nullptr);
    return c->run(ctx, lib::Payload{json::Value::object()}, nullptr);
  };
  lib::CallOutcome all = call("list_deleted_local_project_ids");
  ASSERT_TRUE(all.ok) << all.text;
  // kB's record was written first, yet kA leads the compact JSON array.
  EXPECT_EQ(all.text, std::string("[\"") + kA + "\",\"" + kB + "\"]");
  lib::CallOutcome pending = call("list_pending_local_project_deletion_ids");
  ASSERT_TRUE(pending.ok) << pending.text;
  EXPECT_EQ(pending.text, std::string("[\"") + kB + "\"]");
}

}  // namespace
}  // namespace lumidra::projects
