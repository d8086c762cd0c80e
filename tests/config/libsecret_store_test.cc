// Runs the real Secret Service binding against a private keyring: the parent
// test starts a D-Bus session with gnome-keyring in a fresh home and re-runs
// this executable inside it. Nothing touches the user's own keyring.

#include <libsecret/secret.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/secret_store.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace lumidra::config {
namespace {

namespace fs = std::filesystem;

// Tells a child process its role and where to leave its marker, for example "session:" or "nobus:"
// followed by a file path. The parent runs without it.
constexpr const char* kChildVar = "LUMIDRA_KEYRING_CHILD";

// An unset variable and an empty one both give "", which the tests read as "this is the parent".
std::string child_mode() {
  const char* mode = std::getenv(kChildVar);
  return mode != nullptr ? mode : "";
}

// Runs argv with the given environment; returns the exit status (-1 if it did not start or exit).
int run(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& stdin_text = "",
        std::string* stdout_text = nullptr) {
  int in_pipe[2];
  int out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads its standard input from the first pipe. Its output goes to the second pipe
  // only when the caller wants the text; otherwise it shares the parent's output.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  if (stdout_text != nullptr) posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // The child must not keep the writing end of its own input, or it would never see end of file
  // there.
  posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  std::vector<char*> argv;
  // The pointers borrow from args and env, which outlive the call. The cast is needed because
  // posix_spawnp takes non-const strings, and both arrays must end with a null pointer.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  // Reports failure through its return value, not errno, and looks the program up in PATH when the
  // name has no slash.
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the ends that belong to the child. If it kept the writing end of the output
  // pipe, the read loop below would never reach end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    return -1;
  }
  if (!stdin_text.empty()) {
    ssize_t ignored = write(in_pipe[1], stdin_text.data(), stdin_text.size());
    (void)ignored;
  }
  // Closing the pipe is what ends the child's input. A program that reads until end of file, such
  // as secret-tool taking a secret, would wait forever without it.
  close(in_pipe[1]);
  // The output is drained before waitpid, since a child blocked on a full pipe would never exit.
  if (stdout_text != nullptr) {
    char buf[4096];
    ssize_t n;
    while ((n = read(out_pipe[0], buf, sizeof buf)) > 0) stdout_text->append(buf, static_cast<size_t>(n));
  }
  close(out_pipe[0]);
  int status = 0;
  // A child killed by a signal has no exit status and is reported as -1, so callers that expect 0
  // still fail.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The environment without any way to reach the user's session or display.
std::vector<std::string> clean_environment(const fs::path& home, const std::string& mode) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    // Leaves out what leads to the real session, plus the names set again below, so that none of
    // them appears twice. Dropping everything that starts with "XDG_" also removes folders that
    // are not replaced here.
    if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS" || name == "HOME" ||
        name.rfind("XDG_", 0) == 0 || name == kChildVar)
      continue;
    env.push_back(entry);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
  env.push_back(std::string(kChildVar) + "=" + mode);
  return env;
}

fs::path make_home() {
  std::string pattern = (fs::temp_directory_path() / "lumidra-keyring-XXXXXX").string();
  // mkdtemp overwrites the X characters inside pattern, so pattern holds the real path afterwards
  // and home is built from it.
  char* made = mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  fs::path home(pattern);
  fs::create_directories(home / "run");
  // A runtime folder has to be accessible to its owner alone. Replacing the mode makes this
  // independent of the umask.
  fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
  return home;
}

// For programs started from inside the private session. Nothing is filtered, because they need the
// bus address that dbus-run-session put there.
std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// The link gives the absolute path of the running test program, so it can be started again
// whatever the working directory or argv[0] is.
std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

TEST(LibsecretStoreTest, RealSecretServiceInPrivateSession) {
  if (!child_mode().empty()) GTEST_SKIP() << "runs in the parent only";
  fs::path home = make_home();
  fs::path marker = home / "session-tests-done";
  // The daemon reads the keyring password from the pipe and unlocks with it; only if that works
  // does the shell go on. "$0" is the argument after the script, here self_path(). exec replaces
  // the shell, so the exit status is that of the test program.
  std::string script =
      "printf %s lumidra-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
      "exec \"$0\" --gtest_brief=1 --gtest_filter='LibsecretSessionTest.*'";
  int status = run({"dbus-run-session", "--", "sh", "-c", script, self_path()},
                   clean_environment(home, "session:" + marker.string()));
  EXPECT_EQ(status, 0);
  // Exit status 0 is not enough: a run in which every test was skipped, or the filter matched
  // none, also ends with 0. The marker proves that the last test got to its end.
  EXPECT_TRUE(fs::exists(marker)) << "the in-session tests did not run to the end";
  fs::remove_all(home);
}

TEST(LibsecretStoreTest, NoSessionBusIsAnAccessFailure) {
  if (!child_mode().empty()) GTEST_SKIP() << "runs in the parent only";
  fs::path home = make_home();
  fs::path marker = home / "nobus-tests-done";
  // Started directly and not through dbus-run-session. The cleaned environment has no bus address
  // and the new runtime folder has no bus socket.
  int status = run({self_path(), "--gtest_brief=1", "--gtest_filter=LibsecretNoBusTest.*"},
                   clean_environment(home, "nobus:" + marker.string()));
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(fs::exists(marker));
  fs::remove_all(home);
}

// ---- in the child processes ----

void touch_marker(std::string_view prefix) {
  std::string mode = child_mode();
  // Failing here returns from this helper without writing, and the parent then reports the missing
  // marker.
  ASSERT_EQ(mode.rfind(prefix, 0), 0u);
  // What follows the prefix is the file path: for "nobus:/tmp/h/done" the first 6 characters are
  // cut and "/tmp/h/done" remains.
  std::ofstream(mode.substr(prefix.size())) << "ok";
}

class LibsecretSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These tests are also part of the parent's ordinary run, where the store would reach the
    // user's keyring. Skipping in SetUp keeps the test bodies from running there.
    if (child_mode().rfind("session:", 0) != 0) GTEST_SKIP() << "runs inside the private session";
  }
  LibsecretStore store_;
};

TEST_F(LibsecretSessionTest, MissingEntryReadsAbsent) {
  // The store itself takes the full account name. The helper functions used below take the short
  // kind, so "brain" there is "brain-api-key" here.
  auto read = store_.read("brain-api-key");
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_FALSE(read->has_value());
}

TEST_F(LibsecretSessionTest, WriteReadReplaceAndDelete) {
  ASSERT_TRUE(write_stored_secret(store_, "vision", "first").ok());
  // The second value mixes Chinese and ASCII text, so this also checks that UTF-8 comes back
  // unchanged.
  ASSERT_TRUE(write_stored_secret(store_, "vision", "密钥-second").ok());
  auto read = read_stored_secret(store_, "vision");
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(read->value_or("<absent>"), "密钥-second");

  // Replaced, not duplicated: one delete leaves nothing behind.
  ASSERT_TRUE(delete_stored_secret(store_, "vision").ok());
  auto after = read_stored_secret(store_, "vision");
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after->has_value());

  // Deleting an absent entry is an error with its own message, whereas reading one succeeds with
  // no value.
  Status again = delete_stored_secret(store_, "vision");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.message(), "删除系统凭据失败：未找到凭据");
}

TEST_F(LibsecretSessionTest, EmptySecretIsPresent) {
  ASSERT_TRUE(write_stored_secret(store_, "gen", "").ok());
  auto read = read_stored_secret(store_, "gen");
  ASSERT_TRUE(read.ok()) << read.message();
  // An empty secret and a missing one must stay distinct: the result holds an optional, and that
  // optional must hold an empty string.
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, "");
  ASSERT_TRUE(delete_stored_secret(store_, "gen").ok());
}

TEST_F(LibsecretSessionTest, InteroperatesWithSecretTool) {
  // What the README tells users to do for the access credential.
  int status = run({"secret-tool", "store", "--label=Lumidra", "service", "lumidra", "account",
                    "backend-access-token-api-key"},
                   current_environment(), "token-123");
  ASSERT_EQ(status, 0);
  auto read = read_stored_secret(store_, kAccessTokenKind);
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(read->value_or("<absent>"), "token-123");

  ASSERT_TRUE(write_stored_secret(store_, "brain", "from-app").ok());
  std::string out;
  // The opposite direction: the kind "brain" must have been saved under the account
  // "brain-api-key", with exactly the bytes that were given.
  ASSERT_EQ(run({"secret-tool", "lookup", "service", "lumidra", "account", "brain-api-key"}, current_environment(), "",
                &out),
            0);
  EXPECT_EQ(out, "from-app");
  // The tests share one keyring, so each removes what it stored. The locked test at the end relies
  // on "gen" and "vision" being absent.
  ASSERT_TRUE(delete_stored_secret(store_, "brain").ok());
  ASSERT_TRUE(delete_stored_secret(store_, kAccessTokenKind).ok());
}

// Last in this suite: a locked keyring must not look like a missing entry.
TEST_F(LibsecretSessionTest, ZzLockedKeyringIsAFailure) {
  // Stored while the keyring is still open, so that there is a real entry to be refused once it is
  // locked.
  ASSERT_TRUE(write_stored_secret(store_, "brain", "kept").ok());
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr);
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr);
  // The list only borrows the collection. g_list_free releases the list cells and leaves the
  // object for the unref at the end.
  GList* objects = g_list_append(nullptr, collection);
  gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  ASSERT_EQ(error, nullptr);
  // The call returns how many objects were locked. Without this check, a keyring that stayed open
  // would make the failures below hard to explain.
  ASSERT_EQ(locked, 1);

  auto read = read_stored_secret(store_, "brain");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.message(), "读取系统凭据失败：系统密钥环已锁定");
  Status removed = delete_stored_secret(store_, "brain");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.message(), "删除系统凭据失败：系统密钥环已锁定");
  Status written = write_stored_secret(store_, "brain", "x");
  ASSERT_FALSE(written.ok());
  // Only the start is compared; the reason after it is left open, unlike for reading and deleting.
  EXPECT_EQ(written.message().rfind("写入系统凭据失败：", 0), 0u) << written.message();

  // An entry that was never stored is missing, locked keyring or not.
  for (const char* kind : {"gen", "vision"}) {
    SCOPED_TRACE(kind);
    auto missing = read_stored_secret(store_, kind);
    ASSERT_TRUE(missing.ok()) << missing.message();
    EXPECT_FALSE(missing->has_value());
    EXPECT_EQ(delete_stored_secret(store_, kind).message(), "删除系统凭据失败：未找到凭据");
  }

  g_object_unref(collection);
  g_object_unref(service);
  // Comes last, because an earlier ASSERT leaves the function and so no marker is written. The
  // keyring is still locked at this point, so a test added after this one would find it locked.
  touch_marker("session:");
}

class LibsecretNoBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (child_mode().rfind("nobus:", 0) != 0) GTEST_SKIP() << "runs without a session bus";
  }
  LibsecretStore store_;
};

TEST_F(LibsecretNoBusTest, EveryOperationReportsTheUnreachableStore) {
  auto read = store_.read("brain-api-key");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.message().rfind("无法访问系统凭据管理器：", 0), 0u) << read.message();
  Status written = store_.write("brain-api-key", "secret-value");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.message().rfind("无法访问系统凭据管理器：", 0), 0u);
  // An error text may end up in a log or on screen, so it must not repeat the secret that could
  // not be saved.
  EXPECT_EQ(written.message().find("secret-value"), std::string::npos);
  Status removed = store_.remove("brain-api-key");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.message().rfind("无法访问系统凭据管理器：", 0), 0u);
  touch_marker("nobus:");
}

}  // namespace
}  // namespace lumidra::config
