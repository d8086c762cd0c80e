/*
 * Checks what an application update relies on while it runs: a shared slot that admits one
 * operation, a clock that thins out progress events, and a writer that puts the download on disk.
 * The writer is created with a declared size, collects bytes in a part file, and moves them to the
 * final name only if size and digest agree.
 */
#include "app_update/update_state.h"

#include <gtest/gtest.h>

#include "common/sha256.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::app_update {
namespace {

TEST(UpdateSlot, OneOperationAtATimeWithTheBusyOnesMessage) {
  std::atomic<std::uint8_t> slot{0};
  {
    // The slot stays taken while this value lives, so the inner scope is what frees it. The
    // refusals name the operation holding the slot, not the one being asked for.
    auto download = begin_update_operation(UpdateOperation::download, slot);
    ASSERT_TRUE(download.ok());
    EXPECT_EQ(begin_update_operation(UpdateOperation::download, slot).message(), kDownloadBusy);
    EXPECT_EQ(begin_update_operation(UpdateOperation::launch, slot).message(), kDownloadBusy);
  }
  EXPECT_EQ(slot.load(), 0);
  {
    auto launch = begin_update_operation(UpdateOperation::launch, slot);
    ASSERT_TRUE(launch.ok());
    launch->disarm();  // a launch that succeeded keeps the slot
  }
  EXPECT_EQ(slot.load(), 2);
  EXPECT_EQ(begin_update_operation(UpdateOperation::download, slot).message(), kLaunchBusy);
}

TEST(ProgressClock, SpacesEventsByAtLeast150Ms) {
  auto t0 = ProgressClock::Clock::now();
  ProgressClock clock(t0);
  EXPECT_FALSE(clock.due(t0 + std::chrono::milliseconds(149)));
  EXPECT_TRUE(clock.due(t0 + std::chrono::milliseconds(150)));
  // A due event restarts the wait: 299 is only 149 ms after the event at 150, while 300 is a full
  // 150 ms after it.
  EXPECT_FALSE(clock.due(t0 + std::chrono::milliseconds(299)));
  EXPECT_TRUE(clock.due(t0 + std::chrono::milliseconds(300)));
  EXPECT_EQ(json::write(UpdateProgress{5, 10, true}), R"({"downloaded":5,"total":10,"verifying":true})");
}

class PartFile : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::filesystem::path part = dir / "Lumidra_1.8.0_x86_64-setup.run.part";
  std::filesystem::path final_path = dir / "Lumidra_1.8.0_x86_64-setup.run";
};

TEST_F(PartFile, VerifiedBytesBecomeAnOwnerOnlyExecutable) {
  auto w = PartFileWriter::create(part, 6);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w->write("abc").ok());
  ASSERT_TRUE(w->write("def").ok());
  // The digest is passed in capitals to show that the comparison ignores letter case.
  std::string upper = sha256_hex(std::string_view("abcdef"));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(w->commit(final_path, upper).ok());
  EXPECT_EQ(test::read_file(final_path), "abcdef");
  EXPECT_FALSE(std::filesystem::exists(part));
  EXPECT_EQ(std::filesystem::status(final_path).permissions(), std::filesystem::perms::owner_all);
}

TEST_F(PartFile, RefusalsLeaveNoPartialFile) {
  {
    auto w = PartFileWriter::create(part, 3);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->write("ab").ok());
    // 2 + 2 bytes exceed the declared 3, so the whole piece is refused and written() stays at 2.
    EXPECT_EQ(w->write("cd").message(), "verification: oversized");
    EXPECT_EQ(w->written(), 2u);
  }
  // Leaving the scope without a commit removed the part file.
  EXPECT_TRUE(test::snapshot_dir(dir.path()).empty());
  {
    auto w = PartFileWriter::create(part, 3);
    ASSERT_TRUE(w->write("abc").ok());
    // The size is right here, so the digest alone causes the refusal.
    EXPECT_EQ(w->commit(final_path, sha256_hex(std::string_view("abd"))).message(), "verification: size/digest");
  }
  EXPECT_TRUE(test::snapshot_dir(dir.path()).empty());
  ASSERT_TRUE(test::write_file(part, "left over"));
  EXPECT_FALSE(PartFileWriter::create(part, 3).ok());  // never over anything
  EXPECT_EQ(test::read_file(part), "left over");
}

}  // namespace
}  // namespace lumidra::app_update
