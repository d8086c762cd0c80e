/*
 * Checks the two halves of launching an installer: comparing the file with its record, and
 * starting it as a separate process that must stay up. Real shell scripts stand in for the
 * installer and write down what they were given, so the tests judge the process from the inside.
 * Spawning and confirming are separate steps, and a program can pass the first and fail the
 * second.
 */
#include "app_update/launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "common/sha256.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::app_update {
namespace {

void sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// Size and digest come from `bytes`; the name and URL are fillers, since the file's path is passed
// separately.
Installer record_of(const std::string& bytes) {
  return Installer{"linux-installer", "x", "/downloads/x", bytes.size(), sha256_hex(bytes)};
}

TEST(VerifyInstallerFile, ChecksLengthThenDigest) {
  test::TempDir dir;
  auto path = dir / "setup.run";
  ASSERT_TRUE(test::write_file(path, "installer"));
  Installer rec = record_of("installer");
  EXPECT_TRUE(verify_installer_file(path, rec).ok());
  ASSERT_TRUE(test::write_file(path, "installer!"));
  EXPECT_EQ(verify_installer_file(path, rec).message(), "verification: size");
  // Same nine bytes in length with one letter changed, so the size check passes and the digest
  // decides.
  ASSERT_TRUE(test::write_file(path, "Installer"));
  EXPECT_EQ(verify_installer_file(path, rec).message(), "verification: digest");
  std::filesystem::remove(path);
  EXPECT_EQ(verify_installer_file(path, rec).message(), "verification: missing file");
}

// A small installer that records its arguments, its session and what its
// stdin gives, then stays up a while.
std::filesystem::path fake_installer(const test::TempDir& dir, std::string_view tail) {
  auto path = dir / "setup.run";
  // The report is written under a temporary name and then moved, so a polling test never reads
  // half of it. Field 6 of the stat line is the session id; splitting on spaces works because the
  // script's name has none. `cat` returns at once only if stdin is at its end.
  std::string script = "#!/bin/sh\nout=\"" + (dir / "report").string() +
                       "\"\n{ for a in \"$@\"; do echo \"arg:$a\"; done; echo \"sid:$(cut -d' ' -f6 /proc/$$/stat)\";"
                       " echo \"pid:$$\"; echo \"stdin:$(cat)\"; } > \"$out.tmp\"; mv \"$out.tmp\" \"$out\"\n" +
                       std::string(tail);
  EXPECT_TRUE(test::write_file(path, script));
  ::chmod(path.c_str(), 0700);
  return path;
}

TEST(SpawnInstaller, StartsDetachedWithItsThreeArgumentsAndNoStdin) {
  test::TempDir dir;
  auto path = fake_installer(dir, "sleep 2\n");
  auto pid = spawn_installer(path);
  ASSERT_TRUE(pid.ok()) << pid.message();
  EXPECT_TRUE(confirm_installer_running(*pid, sleep_for).ok());
  std::optional<std::string> report;
  // Polls for up to 200 times 10 ms, about two seconds, and stops at the first successful read.
  for (int i = 0; i < 200 && !(report = test::read_file(dir / "report")); ++i) sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(report);
  EXPECT_NE(report->find("arg:/P\narg:/UPDATE\narg:/R\n"), std::string::npos) << *report;
  // A session leader's session id equals its process id, so a match proves the new session.
  EXPECT_NE(report->find("sid:" + std::to_string(*pid) + "\n"), std::string::npos) << *report;  // its own session
  EXPECT_NE(report->find("stdin:\n"), std::string::npos) << *report;                           // /dev/null
  EXPECT_NE(getsid(0), *pid);
  ::kill(*pid, SIGKILL);
  while (poll_installer(*pid) == InstallerState::running) sleep_for(std::chrono::milliseconds(5));
}

TEST(SpawnInstaller, AnInstallerThatQuitsAtOnceIsReported) {
  test::TempDir dir;
  auto path = fake_installer(dir, "exit 0\n");
  auto pid = spawn_installer(path);
  ASSERT_TRUE(pid.ok());
  // Even exit status 0 is a failure here, because the installer is expected to keep running.
  EXPECT_EQ(confirm_installer_running(*pid, sleep_for).message(), "installer exited immediately");
  ASSERT_TRUE(test::write_file(dir / "not-a-program", "plain text"));
  ::chmod((dir / "not-a-program").c_str(), 0700);
  // With no file at the path the spawn itself fails, so there is no process to confirm.
  auto bad = spawn_installer(dir / "nowhere");
  EXPECT_EQ(bad.ok() ? "started" : bad.message(), "installer launch failed");
}

}  // namespace
}  // namespace lumidra::app_update
