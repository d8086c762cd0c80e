/*
 * Runs the update check, download and install against a fake release host, with a temporary
 * directory as the data folder. A test publishes a release, may script a different reply for the
 * manifest or the installer, then judges the outcome by message, files on disk, progress events,
 * the slot and the recorded update state. The slot is 0 when idle, nonzero during a download and 2
 * once an installer has started. The update state is shared by the whole process, so it is read
 * under its lock and reset after each test.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "app_update/update.h"
#include "common/sha256.h"
#include "fake_release/fake_release.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::app_update {
namespace {

namespace fs = std::filesystem;
using test::FakeReply;

// Keeps the arrival time beside each progress report so that spacing can be checked later. The
// sink captures `this`, so the object must outlive any download using it. The mutex covers the
// appends; tests read `seen` after the download has returned.
struct Events {
  std::mutex mu;
  std::vector<std::pair<std::chrono::steady_clock::time_point, UpdateProgress>> seen;
  std::function<void(const UpdateProgress&)> sink() {
    return [this](const UpdateProgress& p) {
      std::lock_guard l(mu);
      seen.emplace_back(std::chrono::steady_clock::now(), p);
    };
  }
};

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    slot.store(0);
    services = host.services(local.path());
    // Set after `services` is assigned, since that assignment replaces the whole struct and would
    // drop the pointer.
    services.slot = &slot;
  }
  void TearDown() override {
    // The state outlives the fixture, so an installer recorded by one test would otherwise be
    // visible to the next.
    if (auto g = update_state_lock().lock(); g.ok()) update_state_unlocked().reset();
  }
  // Folds success and failure into one string, so a single comparison checks both the outcome and
  // the version or message.
  std::string download() {
    auto r = download_app_update(services, events.sink());
    return r.ok() ? "ok " + *r : r.message();
  }
  // Lists regular files of any name, so a leftover temporary file counts as well as a finished
  // installer. A folder that was never created gives an empty list.
  std::vector<fs::path> files_under_updates() {
    std::vector<fs::path> out;
    if (fs::exists(local / "updates"))
      for (auto& e : fs::recursive_directory_iterator(local / "updates"))
        if (e.is_regular_file()) out.push_back(e.path());
    return out;
  }
  test::FakeReleaseHost host;
  test::TempDir local;
  UpdateServices services;
  std::atomic<std::uint8_t> slot{0};
  Events events;
  std::string installer = std::string(200'000, 'i');
};

TEST_F(Download, CheckReportsTheNewerVersion) {
  host.publish("1.8.0", installer);
  auto info = fetch_release_manifest(services);
  ASSERT_TRUE(info.ok()) << info.message();
  EXPECT_EQ(json::write(*info),
            R"({"currentVersion":"1.7.1","latestVersion":"1.8.0","updateAvailable":true,"releaseNotes":["Faster"],"sizeBytes":200000,"publishedAt":"2025-06-01T08:00:00Z"})");
  auto req = host.server.requests();
  // One request in total: the check reads the manifest without fetching the installer.
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].sni, "downloads.example.net");
  EXPECT_EQ(req[0].path, "/release/latest.json");
}

TEST_F(Download, ManifestTransportFailures) {
  host.publish("1.8.0", installer);
  struct Case {
    FakeReply reply;
    const char* message;
  } cases[] = {
      {FakeReply::json(302, "{}"), "manifest HTTP"},
      {FakeReply::json(503, "{}"), "manifest HTTP"},
      {[] {
         FakeReply r = FakeReply::json(200, "{}");
         // The body is a tiny valid object, so this refusal can come from the announced length
         // alone.
         r.declared_length = kMaxManifestBytes + 1;
         return r;
       }(),
       "manifest too large"},
      {[] {
         FakeReply r = FakeReply::json(200, std::string(kMaxManifestBytes + 1, ' '));
         // A chunked reply announces no length, so the cap has to be applied to the bytes as they
         // arrive.
         r.chunked = true;
         return r;
       }(),
       "manifest too large"},
      {[] {
         FakeReply r = FakeReply::json(200, std::string(kMaxManifestBytes, ' '));
         r.chunked = true;
         return r;
       }(),
       "invalid manifest"},  // exactly the cap is read, then parsed
      {[] {
         FakeReply r;
         r.drop = true;
         return r;
       }(),
       "manifest network"},
  };
  for (auto& c : cases) {
    host.script_manifest({c.reply});
    auto r = fetch_release_manifest(services);
    EXPECT_EQ(r.ok() ? "ok" : r.message(), c.message);
  }
}

TEST_F(Download, StreamsVerifiesAndRecordsTheInstaller) {
  host.publish("1.8.0", installer);
  EXPECT_EQ(download(), "ok 1.8.0");
  auto files = files_under_updates();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), "Lumidra_1.8.0_x86_64-setup.run");
  EXPECT_EQ(test::read_file(files[0]), installer);
  // Exactly 0700: the owner can run the file, and group and others get no access.
  EXPECT_EQ(fs::status(files[0]).permissions(), fs::perms::owner_all);
  {
    // The scope releases the lock before the second download below, which updates the same state.
    auto g = update_state_lock().lock();
    ASSERT_TRUE(update_state_unlocked());
    EXPECT_EQ(update_state_unlocked()->path, files[0]);
  }
  // One fast body: no in-progress event, exactly the two final ones.
  ASSERT_EQ(events.seen.size(), 2u);
  EXPECT_EQ(json::write(events.seen[0].second), R"({"downloaded":200000,"total":200000,"verifying":false})");
  EXPECT_EQ(json::write(events.seen[1].second), R"({"downloaded":200000,"total":200000,"verifying":true})");
  EXPECT_EQ(slot.load(), 0);
  // A second download gets its own folder; the state points at it.
  EXPECT_EQ(download(), "ok 1.8.0");
  EXPECT_EQ(files_under_updates().size(), 2u);
}

TEST_F(Download, ProgressIsSpacedThenTheTwoFinalEvents) {
  host.publish("1.8.0", installer);
  FakeReply slow = FakeReply::text(200, installer, "application/octet-stream");
  slow.chunked = true;
  // 200,000 bytes in chunks of 10,000 make 20 chunks, about 800 ms at 40 ms apiece. That leaves
  // room for several reports 150 ms apart before the two final ones, hence the minimum of four.
  slow.chunk_size = 10'000;
  slow.chunk_delay = std::chrono::milliseconds(40);
  host.script_installer({slow});
  EXPECT_EQ(download(), "ok 1.8.0");
  auto& seen = events.seen;
  ASSERT_GE(seen.size(), 4u);
  // `i + 2` leaves out the last two events, which are sent on completion without regard to the
  // spacing.
  for (std::size_t i = 1; i + 2 < seen.size(); ++i) {
    EXPECT_GE(seen[i].first - seen[i - 1].first, std::chrono::milliseconds(150)) << i;
    EXPECT_FALSE(seen[i].second.verifying);
  }
  EXPECT_LT(seen[0].second.downloaded, installer.size());
  EXPECT_FALSE(seen[seen.size() - 2].second.verifying);
  EXPECT_TRUE(seen.back().second.verifying);
  EXPECT_EQ(seen.back().second.downloaded, installer.size());
}

TEST_F(Download, SizeAndDigestRefusalsLeaveNoPartialFile) {
  // Without an announced length, a wrong size shows up only while the body is read or at its end,
  // not from the headers.
  auto chunked = [](std::string body) {
    FakeReply r = FakeReply::text(200, std::move(body), "application/octet-stream");
    r.chunked = true;
    return r;
  };
  struct Case {
    std::string name;
    FakeReply reply;
    std::optional<std::string> digest;
    const char* message;
    // True just for the digest row: its body has the right size, so the download reaches the
    // verifying stage before it is refused.
    bool verifying_event;
  } cases[] = {
      {"announced one byte more", FakeReply::text(200, installer + "x"), {}, "verification: content length", false},
      {"announced one byte less", FakeReply::text(200, installer.substr(1)), {}, "verification: content length", false},
      {"chunked one byte more", chunked(installer + "x"), {}, "verification: oversized", false},
      {"chunked one byte short", chunked(installer.substr(1)), {}, "verification: size", false},
      {"wrong digest", FakeReply::text(200, installer), sha256_hex(std::string_view("other")),
       "verification: size/digest", true},
      {"redirect", [] {
         FakeReply r = FakeReply::text(302, "");
         r.headers = {{"Location", "https://downloads.example.net/elsewhere"}};
         return r;
       }(), {}, "download HTTP", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.seen.clear();
    host.publish("1.8.0", installer, {}, c.digest);
    // The manifest still describes the 200,000-byte installer while the scripted reply serves
    // something else, which creates the mismatch.
    host.script_installer({c.reply});
    EXPECT_EQ(download(), c.message);
    EXPECT_TRUE(files_under_updates().empty());
    // The emptiness test comes first because a download refused early may report nothing, and
    // `back()` on an empty vector is undefined.
    EXPECT_EQ(!events.seen.empty() && events.seen.back().second.verifying, c.verifying_event);
    auto g = update_state_lock().lock();
    EXPECT_FALSE(update_state_unlocked());
  }
  // Upper-case digests are accepted.
  std::string upper = sha256_hex(installer);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  host.publish("1.8.0", installer, {}, upper);
  EXPECT_EQ(download(), "ok 1.8.0");
}

TEST_F(Download, NoNewerVersionClearsTheState) {
  host.publish("1.8.0", installer);
  ASSERT_EQ(download(), "ok 1.8.0");
  // 1.7.1 is the running version, so nothing is newer. The installer recorded a moment ago must be
  // forgotten, or it could still be installed.
  host.publish("1.7.1", installer);
  EXPECT_EQ(download(), "no newer version");
  auto g = update_state_lock().lock();
  EXPECT_FALSE(update_state_unlocked());
}

TEST_F(Download, TwoConcurrentDownloadsAreRefused) {
  host.publish("1.8.0", installer);
  // The scripted manifest has to be signed, because an unsigned one offering a newer version is
  // refused.
  FakeReply slow = FakeReply::json(200, host.signer.envelope(test::manifest_json("1.8.0", installer.size(),
                                                                                 sha256_hex(installer))));
  slow.delay = std::chrono::milliseconds(300);
  host.script_manifest({slow});
  // The 300 ms manifest delay keeps the first download busy. Waiting for a nonzero slot ensures
  // that it, and not the call below, is the one that claimed it.
  auto first = std::async(std::launch::async, [&] { return download(); });
  while (slot.load() == 0) std::this_thread::yield();
  EXPECT_EQ(download(), "更新正在下载，下载完成后才能安装");
  EXPECT_EQ(first.get(), "ok 1.8.0");
  auto g = update_state_lock().lock();
  EXPECT_TRUE(update_state_unlocked());  // the refused one did not touch it
}

TEST_F(Download, InstallVerifiesStartsAndKeepsTheSlot) {
  EXPECT_EQ(install_app_update(services).message(), "安装包尚未下载并校验完成，请先检查更新");
  // A refused install gives the slot back, so the download that follows can start.
  EXPECT_EQ(slot.load(), 0);
  // The script sleeps for longer than the install call watches it, so it counts as running.
  std::string script = "#!/bin/sh\nsleep 2\n";
  host.publish("1.8.0", script);
  ASSERT_EQ(download(), "ok 1.8.0");
  fs::path path;
  {
    auto g = update_state_lock().lock();
    path = update_state_unlocked()->path;
  }
  ASSERT_TRUE(test::write_file(path, script + "x"));
  ::chmod(path.c_str(), 0700);
  EXPECT_EQ(install_app_update(services).message(), "verification: size");
  // Putting the original bytes back is enough to pass, so the refused install kept the recorded
  // state.
  ASSERT_TRUE(test::write_file(path, script));
  std::promise<void> exited;
  services.exit_app = [&] { exited.set_value(); };
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(install_app_update(services).ok());
  // Success is reported only after the installer has been watched for at least half a second.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  // The slot stays taken after a successful start, which is why both calls at the end are refused
  // with the same message.
  EXPECT_EQ(slot.load(), 2);
  EXPECT_EQ(exited.get_future().wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(download(), "更新安装正在启动，请勿重复操作");
  EXPECT_EQ(install_app_update(services).message(), "更新安装正在启动，请勿重复操作");
}

}  // namespace
}  // namespace lumidra::app_update
