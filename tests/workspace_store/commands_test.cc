/*
 * Runs the registered workspace commands by name and checks the reply text together with the files
 * left on disk. The fixture registers the commands in its own table with stub services, and `call`
 * finds an entry, builds a context from it and runs it on a JSON payload. HOME points into a
 * temporary directory, so the commands work on `.lumidra/workspace.json` below it. Tests that save
 * run the load command first, because whether a save is accepted depends on the recovery state the
 * last load left.
 */
#include "workspace_store/commands.h"

#include <gtest/gtest.h>

#include "common/sha256.h"
#include "config/scoped_env.h"
#include "json/value.h"
#include "lib/dispatcher.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::workspace_store {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::snapshot_dir;

// Member order matters: `home_env_` and `file_` are built from `home_`, so the temporary directory
// has to be declared before both. The constructor body runs after the members exist, so the lambda
// may capture `this` and append to `opened_`.
class Commands : public ::testing::Test {
 protected:
  Commands() {
    StoreServices services;
    services.output_dir = [] { return std::string("/srv/out"); };
    services.open_folder = [this](const fs::path& p) {
      opened_.push_back(p);
      return Status{};
    };
    register_commands(table_, services);
  }
  // The default argument is an empty object, which stands for a call that passes no keys. An
  // unknown name records a non-fatal failure and returns a default outcome, so the lookup result
  // is not dereferenced when null.
  lib::CallOutcome call(std::string_view name, json::Value args = json::Value::object()) {
    const lib::Command* c = table_.find(name);
    EXPECT_NE(c, nullptr) << name;
    if (!c) return {};
    lib::CallContext ctx(c->name, c->worker_failure, nullptr, nullptr);
    return c->run(ctx, lib::Payload{std::move(args)}, nullptr);
  }

  test::TempDir home_;
  test::ScopedEnv home_env_{"HOME", home_.path().string()};
  fs::path file_ = home_ / ".lumidra" / "workspace.json";
  lib::CommandTable table_;
  std::vector<fs::path> opened_;
};

TEST_F(Commands, LoadRepliesWithTheDocumentItWrote) {
  // The recovery state is process-wide; a fresh data directory has no key in it.
  lib::CallOutcome out = call("get_workspace_data");
  ASSERT_TRUE(out.ok) << out.text;
  // The same digest is pinned as the first-start text in workspace_store_test.cc, so a deliberate
  // change to the default document has to update both.
  EXPECT_EQ(sha256_hex(out.text), "0bb24f1d15831ccd3a62bae8233ac79a0f507d47e606826644d816bdd9cf5c0c");
  EXPECT_EQ(read_file(file_), out.text);
}

TEST_F(Commands, SaveRefusesABadArgumentBeforeTouchingAnything) {
  ASSERT_TRUE(call("get_workspace_data").ok);
  // The snapshot is taken after the load, since the load itself creates the workspace file and
  // would otherwise show up as a difference.
  auto before = snapshot_dir(home_.path());
  lib::CallOutcome missing = call("save_workspace_data");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text,
            "invalid args `data` for command `save_workspace_data`: command save_workspace_data missing required key data");
  // The record carries the fields up to `standardName` but no `standardVersion`, so the refusal
  // has to name that one.
  json::Value history = json::Value::array({json::Value::object(
      {{"id", "h"}, {"createdAt", "t"}, {"prompt", "p"}, {"aspect", "1:1"}, {"status", "ok"}, {"standardName", "n"}})});
  lib::CallOutcome refused = call("save_workspace_data", json::Value::object({{"data", json::Value::object({{"history", history}})}}));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "invalid args `data` for command `save_workspace_data`: missing field `standardVersion`");
  // Null differs from absent: a document without this list is accepted, while an explicit null is
  // refused.
  lib::CallOutcome null_list = call(
      "save_workspace_data", json::Value::object({{"data", json::Value::object({{"historyCleanupQueueIds", nullptr}})}}));
  EXPECT_EQ(null_list.text,
            "invalid args `data` for command `save_workspace_data`: invalid type: null, expected a sequence");
  EXPECT_EQ(snapshot_dir(home_.path()), before);
}

TEST_F(Commands, SaveWritesTheDocumentAsRead) {
  ASSERT_TRUE(call("get_workspace_data").ok);
  // An empty object is a complete argument, because absent members take their defaults. It
  // replaces the first-start document, built-in standards included.
  lib::CallOutcome out = call("save_workspace_data", json::Value::object({{"data", json::Value::object()}}));
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "null");
  EXPECT_EQ(sha256_hex(read_file(file_).value_or("")),
            "f1fce0fc1ee1ffb8d69b3ddd395084c8104e9d67d37facc80a81dd23f7b7bcf3");  // the empty document
}

// What the store writes, it reads, and what it replies comes back as a save:
// a document as deep as the reader allows (127 open arrays and objects, its
// root counted) and a text with an emoji make the whole round through the
// call's body.
TEST_F(Commands, ALoadedWorkspaceSavesAgainThroughTheCallBody) {
  // `nested(2)` gives "[[]]". With 126 arrays inside the root object the stored text reaches 1 +
  // 126 = 127 levels.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const std::string stored = R"({"canvas":)" + nested(126) + R"(,"projectTasks":["切图 😀"]})";
  ASSERT_TRUE(test::write_file(file_, stored));
  lib::CallOutcome loaded = call("get_workspace_data");
  ASSERT_TRUE(loaded.ok) << loaded.text;
  ASSERT_NE(loaded.text.find(nested(126)), std::string::npos);

  const lib::Command* save = table_.find("save_workspace_data");
  ASSERT_NE(save, nullptr);
  lib::CallContext ctx(save->name, save->worker_failure, nullptr, nullptr);
  // The call body wraps the document in one more object, so its depth is 128. The payload parser
  // therefore has to accept one level more than the stored file may have, or a loaded workspace
  // could not be saved back.
  lib::CallOutcome saved = save->run(ctx, lib::parse_payload(R"({"data":)" + loaded.text + "}", false), nullptr);
  ASSERT_TRUE(saved.ok) << saved.text;
  lib::CallOutcome again = call("get_workspace_data");
  ASSERT_TRUE(again.ok) << again.text;
  EXPECT_EQ(again.text, loaded.text);
  EXPECT_EQ(read_file(file_), loaded.text);

  // A body cut inside the emoji's escaped pair is refused by name, and nothing is written.
  auto before = snapshot_dir(home_.path());
  // Column 33 is the closing quote: the text before the escape fills columns 1 to 26, the six
  // characters of the escape fill 27 to 32, and the second half of the pair is expected next.
  lib::CallOutcome cut = save->run(ctx, lib::parse_payload(R"({"data":{"projectTasks":["\ud83d"]}})", false), nullptr);
  EXPECT_FALSE(cut.ok);
  EXPECT_EQ(cut.text,
            "invalid args `data` for command `save_workspace_data`: unexpected end of hex escape at line 1 column 33");
  EXPECT_EQ(snapshot_dir(home_.path()), before);
}

TEST_F(Commands, BackupsReplyWithTheirPath) {
  lib::CallOutcome out = call("backup_workspace_before_standard_delete");
  ASSERT_TRUE(out.ok) << out.text;
  // The reply is a JSON string, so its quotes belong to the expected text. The clock value in the
  // middle varies, which is why just the two ends are compared.
  std::string prefix = "\"" + (home_ / ".lumidra" / "backups" / "pre-delete-").string();
  EXPECT_TRUE(out.text.starts_with(prefix)) << out.text;
  EXPECT_TRUE(out.text.ends_with(".json\""));
  EXPECT_TRUE(call("backup_workspace_before_standard_import").ok);
}

TEST_F(Commands, OpenWorkspaceDirOpensTheOutputFolder) {
  lib::CallOutcome out = call("open_workspace_dir");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "null");
  // Comparing the whole list shows that the stub's output folder reached the opener exactly once.
  EXPECT_EQ(opened_, (std::vector<fs::path>{"/srv/out"}));
}

}  // namespace
}  // namespace lumidra::workspace_store
