/*
 * Exercises the delivery of a run's artifacts into a chosen folder, on a real file system under a
 * temporary HOME. Most tests build a request with the fixture, run it against the fixture's asset
 * root and registry, then compare the returned results with the files, manifest and registry left
 * on disk. Two levels of failure are kept apart: a refused request returns an error, while a bad
 * item is marked failed inside a successful result. Later calls in a test often depend on files
 * left by earlier ones, so their order matters.
 */
#include "skill_delivery/delivery.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "config/scoped_env.h"
#include "imaging/safe_save.h"
#include "skill_delivery/folders.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::skill_delivery {
namespace {
namespace fs = std::filesystem;
using lumidra::test::read_file;
using lumidra::test::snapshot_dir;
using lumidra::test::TempDir;
using lumidra::test::write_file;

constexpr const char* kRun = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// Its first eight characters, 0b8c1f7a, appear in the folder names expected when a labelled name
// is already taken.
constexpr const char* kOtherRun = "0b8c1f7a-3c3e-4c55-9a55-2f1e7a0f9d11";

DeliveryItem text_item(std::string id, std::string name, std::string format, std::string text) {
  DeliveryItem i;
  i.id = std::move(id);
  i.name = std::move(name);
  i.kind = "text";
  i.format = std::move(format);
  i.text = std::move(text);
  return i;
}

// The content comes from a file at path, so text is left unset; text_item does the reverse.
DeliveryItem media_item(std::string id, std::string name, std::string kind, std::string path) {
  DeliveryItem i;
  i.id = std::move(id);
  i.name = std::move(name);
  i.kind = std::move(kind);
  i.local_path = std::move(path);
  return i;
}

class DeliveryTest : public ::testing::Test {
 protected:
  // Must stay declared before env_, whose initialiser uses its path: members are built in
  // declaration order.
  TempDir home_;
  lumidra::test::ScopedEnv env_{"HOME", home_.path().string()};
  fs::path target() const { return home_.path() / "out"; }
  fs::path assets() const { return home_.path() / ".lumidra" / "assets"; }
  fs::path registry() const { return home_.path() / ".lumidra" / "skill-delivery-directories.json"; }
  // Only the target is made, because a delivery into a missing folder is refused. The assets
  // folder and registry appear when a test or a delivery writes them.
  void SetUp() override { fs::create_directories(target()); }

  DeliveryRequest request(std::vector<DeliveryItem> items, std::uint32_t version = 1) {
    return DeliveryRequest{target().string(), kRun, version, std::move(items), std::nullopt};
  }
  // assets() is the only source root passed in, which is why a picture placed directly in the home
  // folder is refused as not imported.
  Result<DeliveryResult> deliver(const DeliveryRequest& r) { return deliver_artifacts(r, {assets()}, registry()); }
  // The name used when a request has no label: the run id, then the version, as in
  // "67e55044-…-v1".
  fs::path plain_folder(std::uint32_t version = 1) const {
    return target() / (std::string(kRun) + "-v" + std::to_string(version));
  }
};

// Every case runs against the same target, so the two checks at the end cover all of them: no
// folder was made and nothing was registered.
TEST_F(DeliveryTest, WholeRequestRefusalsWriteNothing) {
  struct Case {
    DeliveryRequest request;
    std::string message;
  };
  // Ids and names differ from item to item (i0 and n0, i1 and n1), so only the rule a case means
  // to break can cause the refusal.
  auto r = [&](std::string run, std::uint32_t version, std::size_t n) {
    std::vector<DeliveryItem> items;
    for (std::size_t i = 0; i < n; ++i) items.push_back(text_item("i" + std::to_string(i), "n" + std::to_string(i), "md", "x"));
    return DeliveryRequest{target().string(), std::move(run), version, std::move(items), std::nullopt};
  };
  const std::string bad_count = "交付版本或数量无效（每批 1–200 项）。";
  // The counts 0 and 201 lie just outside 1–200. An upper-case UUID is refused with the version
  // and count message, while text that is no UUID at all gets the run ID message.
  std::vector<Case> cases = {
      {r(kRun, 1, 0), bad_count},
      {r(kRun, 1, 201), bad_count},
      {r(kRun, 0, 1), bad_count},
      {r(kRun, 1'000'001, 1), bad_count},
      {r("67E55044-10B1-426F-9247-BB680E5FE0C8", 1, 1), bad_count},
      {r("not-a-uuid", 1, 1), "运行 ID 无效。"},
  };
  DeliveryRequest twice = r(kRun, 1, 2);
  // The names still differ, so the repeated id alone causes the refusal.
  twice.items[1].id = twice.items[0].id;
  cases.push_back({twice, "交付项 ID 无效或重复。"});
  DeliveryRequest missing = r(kRun, 1, 1);
  missing.target_dir = (home_ / "nowhere").string();
  cases.push_back({missing, "请先选择存在的本地文件夹。"});
  DeliveryRequest relative = r(kRun, 1, 1);
  // Refused for its form, with another message than the absolute path above that leads nowhere.
  relative.target_dir = "out";
  cases.push_back({relative, "路径必须是绝对路径且不能包含上级目录。"});
  DeliveryRequest bad_label = r(kRun, 1, 1);
  bad_label.label = "a:b";
  cases.push_back({bad_label, "文件名包含保留名称或不安全字符。"});
  for (const Case& c : cases) {
    auto result = deliver(c.request);
    ASSERT_FALSE(result.ok()) << c.message;
    EXPECT_EQ(result.message(), c.message);
  }
  EXPECT_TRUE(fs::is_empty(target()));
  EXPECT_FALSE(fs::exists(registry()));
}

TEST_F(DeliveryTest, ItemRulesNamesAndARepeatThatRewritesNothing) {
  // The bytes are no real JPEG, yet the items made from this file are saved: the extension is what
  // the image rules below turn on.
  ASSERT_TRUE(write_file(assets() / "photo.JPG", "jpeg bytes"));
  ASSERT_TRUE(write_file(home_ / "elsewhere.png", "png"));
  const std::string photo = (assets() / "photo.JPG").string();
  DeliveryItem in_folder = text_item("f", "说明", "txt", "folder text");
  in_folder.folder = "交接文件";
  DeliveryItem bad_kind = text_item("k", "k", "md", "x");
  // Kinds are compared exactly, so the capital letter is enough to make this one unsupported.
  bad_kind.kind = "Text";
  DeliveryItem other_case = media_item("e", "photo.Jpg", "image", photo);
  // Without a folder of its own, photo.Jpg would fold onto the photo.jpg of item "d" and fail as a
  // duplicate.
  other_case.folder = "sub";
  // One request mixes good and bad items to show that a bad one fails alone. Order counts where
  // names fold together: "A" comes first and is saved, "a2" is refused. The text of "big" is one
  // byte over 1 MiB.
  std::vector<DeliveryItem> items = {
      text_item("a", "报告", "docx", "# 标题\n正文"),
      text_item("b", "报告.DOCX", "docx", "other"),
      text_item("c", "报告.md", "docx", "x"),
      media_item("d", "photo", "image", photo),
      other_case,
      media_item("g", "photo.jpeg", "image", photo),
      media_item("h", "clip", "video", photo),
      media_item("m", "outside", "image", (home_ / "elsewhere.png").string()),
      text_item("j", "data", "json", "{ \"a\" : 1 }"),
      text_item("j2", "bad", "json", "{"),
      in_folder,
      bad_kind,
      text_item("big", "big", "txt", std::string(1'048'577, 'x')),
      text_item("A", "A.md", "md", "upper"),
      text_item("a2", "a.md", "md", "lower"),
      text_item("con", "con", "md", "x"),
  };
  auto first = deliver(request(items));
  ASSERT_TRUE(first.ok()) << first.message();
  const fs::path folder = plain_folder();
  EXPECT_EQ(first->directory, folder.string());
  EXPECT_FALSE(first->complete);
  std::map<std::string, DeliveryItemResult> by_id;
  for (const auto& r : first->items) by_id[r.id] = r;
  auto error_of = [&](const std::string& id) { return by_id[id].error.value_or("saved"); };
  EXPECT_EQ(by_id["a"].name, "报告.docx");
  EXPECT_EQ(by_id["a"].path, (folder / "报告.docx").string());
  EXPECT_EQ(error_of("b"), "交付文件名重复。");  // 报告.DOCX folds onto 报告.docx
  EXPECT_EQ(error_of("c"), "文件扩展名与内容格式不匹配。");
  // A name without an extension takes that of its source in lower case: "photo" from photo.JPG
  // becomes photo.jpg.
  EXPECT_EQ(by_id["d"].name, "photo.jpg");
  EXPECT_EQ(error_of("e"), "saved");
  // A name that brings its own extension keeps its spelling, and the reported name includes the
  // sub-folder.
  EXPECT_EQ(by_id["e"].name, "sub/photo.Jpg");
  // Matching ignores case but not spelling: .jpeg is refused for a .JPG source although both mean
  // the same image format.
  EXPECT_EQ(error_of("g"), "文件扩展名与内容格式不匹配。");
  EXPECT_EQ(error_of("h"), "素材扩展名与交付类型不匹配。");
  EXPECT_EQ(error_of("m"), "只能使用已导入或已生成的本地素材。");
  EXPECT_EQ(error_of("j2"), "JSON 文档格式无效。");
  EXPECT_EQ(by_id["f"].name, "交接文件/说明.txt");
  EXPECT_EQ(error_of("k"), "交付类型不受支持。");
  EXPECT_EQ(error_of("big"), "单个文本不能超过 1 MiB。");
  EXPECT_EQ(error_of("A"), "saved");
  EXPECT_EQ(error_of("a2"), "交付文件名重复。");
  EXPECT_EQ(error_of("con"), "文件名包含保留名称或不安全字符。");
  // An item with a refused name reports the name as it was given, without the .md extension, and
  // an empty path.
  EXPECT_EQ(by_id["con"].name, "con");
  EXPECT_EQ(by_id["con"].path, "");
  // JSON text is checked for validity but written byte for byte, so its spacing survives.
  EXPECT_EQ(read_file(folder / "data.json"), "{ \"a\" : 1 }");
  EXPECT_EQ(read_file(folder / "交接文件" / "说明.txt"), "folder text");
  EXPECT_EQ(read_file(folder / "photo.jpg"), "jpeg bytes");
  // A DOCX is a ZIP archive and so begins with PK, which shows that the Markdown was converted and
  // not just saved under another extension.
  EXPECT_EQ(read_file(folder / "报告.docx")->substr(0, 2), "PK");

  // The repeat writes no artifact; the manifest is rewritten with the same
  // results (its backup then holds the previous copy).
  auto artifacts = [&] {
    auto snap = snapshot_dir(folder);
    snap.erase(".lumidra-manifest.json.bak");
    return snap;
  };
  const auto before = artifacts();
  const std::string manifest = read_file(folder / ".lumidra-manifest.json").value_or("");
  auto again = deliver(request(items));
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(artifacts(), before);
  EXPECT_EQ(read_file(folder / ".lumidra-manifest.json"), manifest);
  // Two deliveries into one folder leave one entry, so registering a known folder again adds
  // nothing.
  EXPECT_EQ(read_file(registry()), R"({"directories":[")" + folder.string() + R"("],"schemaVersion":1})");
}

// A file named like another item's sub-folder could never be delivered, and
// no new version would mend it: it is refused with the other duplicates.
TEST_F(DeliveryTest, AFileWhereASubFolderGoesIsADuplicateName) {
  DeliveryItem inside = text_item("in", "说明", "txt", "inside");
  // The other item, "notes" with format md, becomes notes.md, which equals this folder name once
  // case is folded.
  inside.folder = "Notes.MD";
  auto r = deliver(request({text_item("file", "notes", "md", "a file"), inside}));
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_FALSE(r->complete);
  // The file fails although it comes first in the request, so sub-folder names are taken into
  // account before the files are judged in order.
  EXPECT_EQ(r->items[0].status, "failed");
  EXPECT_EQ(r->items[0].error, std::optional<std::string>("交付文件名重复。"));
  EXPECT_EQ(r->items[1].status, "saved");
  EXPECT_EQ(read_file(plain_folder() / "Notes.MD" / "说明.txt"), "inside");
  // The same delivery again, and the next version, give the same answer, not
  // "请使用新版本目录。".
  for (std::uint32_t version : {1u, 2u}) {
    auto again = deliver(request({text_item("file", "notes", "md", "a file"), inside}, version));
    ASSERT_TRUE(again.ok()) << again.message();
    EXPECT_EQ(again->items[0].error, std::optional<std::string>("交付文件名重复。"));
    EXPECT_EQ(again->items[1].status, "saved");
  }
}

// Delivery folders are the user's, in a folder they chose: made as any
// program makes a folder, the umask deciding; the data directory stays 0700.
TEST_F(DeliveryTest, FoldersInTheHandOffFolderTakeTheUmask) {
  struct Umask {
    // The umask belongs to the whole process. The destructor restores it even when an ASSERT
    // leaves the test early, so later tests are not affected.
    mode_t old = ::umask(022);
    ~Umask() { ::umask(old); }
  } umask;
  DeliveryItem inside = text_item("in", "说明", "txt", "inside");
  inside.folder = "交接";
  auto r = deliver(request({inside}));
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_TRUE(r->complete);
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file type bits and keeps the permissions with the setuid, setgid and sticky bits.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode_of(plain_folder()), 0755u);
  EXPECT_EQ(mode_of(plain_folder() / "交接"), 0755u);
  // A umask of 022 alone would leave 0755 here, so the data directory needs its own stricter mode.
  EXPECT_EQ(mode_of(registry().parent_path()), 0700u);
}

TEST_F(DeliveryTest, DeletedFilesAreWrittenAgainEditedOnesAreKept) {
  std::vector<DeliveryItem> items = {text_item("a", "a", "md", "alpha"), text_item("b", "b", "md", "beta")};
  auto first = deliver(request(items));
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_TRUE(first->complete);
  const fs::path folder = plain_folder();
  // One file is missing and the other differs from what was delivered, so the repeat has to treat
  // the two separately.
  fs::remove(folder / "a.md");
  ASSERT_TRUE(write_file(folder / "b.md", "edited"));
  auto second = deliver(request(items));
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_EQ(read_file(folder / "a.md"), "alpha");
  EXPECT_EQ(read_file(folder / "b.md"), "edited");
  EXPECT_EQ(second->items[0].status, "saved");
  EXPECT_EQ(second->items[1].error.value_or(""), "目标文件已存在且内容不同，已保留原文件；请使用新版本目录。");
  EXPECT_FALSE(second->complete);
  auto manifest = json::parse_bytes(read_file(folder / ".lumidra-manifest.json").value_or(""));
  ASSERT_TRUE(manifest.ok());
  // The repeat also updates the manifest on disk, which must agree with the returned result and no
  // longer claim a complete delivery.
  EXPECT_FALSE((*manifest)["complete"].as_bool());

  // Other content under the same run and version is refused, and changes nothing.
  const auto before = snapshot_dir(folder);
  // Only the text of "a" changes. The comparison is with what this version was asked to deliver,
  // not with the files on disk: the edited b.md above failed as one item and did not get the whole
  // request refused.
  auto changed = deliver(request({text_item("a", "a", "md", "ALPHA"), text_item("b", "b", "md", "beta")}));
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.message(), "本次交付内容与已有版本不同，请使用新版本目录。");
  EXPECT_EQ(snapshot_dir(folder), before);
  // Version 2 has its own folder, so there is no earlier content to conflict with.
  auto next = deliver(request({text_item("a", "a", "md", "ALPHA")}, 2));
  ASSERT_TRUE(next.ok()) << next.message();
  EXPECT_EQ(read_file(plain_folder(2) / "a.md"), "ALPHA");
}

TEST_F(DeliveryTest, LabelledFolders) {
  DeliveryRequest r = request({text_item("a", "a", "md", "x")});
  // The outer spaces are trimmed and the inner ones kept, then " v1" is added to form the folder
  // name.
  r.label = " 2026-12-14 2016 海报 ";
  auto first = deliver(r);
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(first->directory, (target() / "2026-12-14 2016 海报 v1").string());
  DeliveryRequest other = r;
  other.run_id = kOtherRun;
  // Same label and version but another run: the first run owns the plain labelled name, so the
  // start of this run's id goes in before the version.
  auto second = deliver(other);
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_EQ(second->directory, (target() / "2026-12-14 2016 海报 0b8c1f7a v1").string());
  // Blank labels are no label; an earlier plain folder is kept.
  DeliveryRequest blank = request({text_item("a", "a", "md", "x")}, 3);
  blank.label = "  ";
  EXPECT_EQ(deliver(blank)->directory, plain_folder(3).string());
  blank.label = "Later";
  EXPECT_EQ(deliver(blank)->directory, plain_folder(3).string());
  // A user's own folder under the labelled name is left alone.
  fs::create_directories(target() / "Mine v1");
  DeliveryRequest mine = request({text_item("a", "a", "md", "x")});
  mine.run_id = kOtherRun;
  mine.label = "Mine";
  EXPECT_EQ(deliver(mine)->directory, (target() / "Mine 0b8c1f7a v1").string());
  EXPECT_TRUE(fs::is_empty(target() / "Mine v1"));
  auto registered = json::parse_bytes(read_file(registry()).value_or(""));
  ASSERT_TRUE(registered.ok());
  // Five deliveries give four entries: two labelled folders, the plain version 3 folder used
  // twice, and the folder beside "Mine v1". The user's own "Mine v1" is not registered.
  EXPECT_EQ((*registered)["directories"].size(), 4u);
}

TEST_F(DeliveryTest, ManifestAndRegistryReads) {
  // Two brackets and kMaxDeliveryJsonBytes - 2 spaces make a valid document of exactly the limit.
  // The next file is one space longer, so size is the only thing that can refuse it.
  ASSERT_TRUE(write_file(home_ / "m.json", "[" + std::string(kMaxDeliveryJsonBytes - 2, ' ') + "]"));
  EXPECT_TRUE(read_delivery_json(home_ / "m.json").ok());
  ASSERT_TRUE(write_file(home_ / "m.json", "[" + std::string(kMaxDeliveryJsonBytes - 1, ' ') + "]"));
  EXPECT_EQ(read_delivery_json(home_ / "m.json").message(), "交付清单超过大小上限。");
  ASSERT_TRUE(write_file(home_ / "m.json", "{"));
  EXPECT_EQ(read_delivery_json(home_ / "m.json").message(), "交付清单损坏，原文件已保留。");

  // The version is written as 1.0 and refused, so the number must have the integer form 1.
  ASSERT_TRUE(write_file(registry(), R"({"schemaVersion":1.0,"directories":[]})"));
  EXPECT_EQ(register_delivery_directory(registry(), target()).message(), "交付目录索引版本不受支持。");
  json::Value dirs = json::Value::array();
  // 10,000 entries are still accepted, and "/d5" is already among them, so registering it does not
  // lengthen the list.
  for (int i = 0; i < 10'000; ++i) dirs.push_back("/d" + std::to_string(i));
  ASSERT_TRUE(write_file(registry(), json::to_compact(json::Value::object({{"schemaVersion", 1}, {"directories", dirs}}))));
  EXPECT_TRUE(register_delivery_directory(registry(), "/d5").ok());
  dirs.push_back("/more");
  ASSERT_TRUE(write_file(registry(), json::to_compact(json::Value::object({{"schemaVersion", 1}, {"directories", dirs}}))));
  // With 10,001 entries even a known folder is refused: the list is validated before it is
  // searched.
  EXPECT_EQ(register_delivery_directory(registry(), "/d5").message(), "交付目录索引格式无效。");
}

// Looks at one directory only, so a delivery folder and its sub-folder need a call each.
std::set<std::string> temporaries_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().ends_with(".tmp")) out.insert(e.path().filename().string());
  return out;
}

void set_back_an_hour(const fs::path& file) {
  // UTIME_OMIT leaves the access time alone; only the modification time moves back by 3,600
  // seconds.
  const struct timespec earlier[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), earlier, AT_SYMLINK_NOFOLLOW), 0) << file;
}

// A save killed while it writes (its source a pipe that stops half-way)
// leaves its hidden temporary file in the hand-off folder; the next delivery
// into that folder, in a later start of the app, removes it.
TEST_F(DeliveryTest, TemporariesOfADeliveryKilledMidWriteAreSweptWhenTheFolderIsReused) {
  // Built by hand under the name the later delivery will choose, since the killed save runs before
  // any delivery.
  const fs::path folder = plain_folder();
  fs::create_directories(folder / "交接文件");
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reads from the pipe and leaves through _exit, so it can never go on to run the rest
  // of the test or destroy the parent's temporary home.
  if (child == 0) {
    ::close(pipe_fds[1]);
    (void)imaging::save_copy_no_overwrite(folder / "交接文件" / "说明.txt", pipe_fds[0], std::string(64, '0'));
    ::_exit(0);
  }
  ::close(pipe_fds[0]);
  // Small enough for the default pipe buffer on Linux, so the parent's write does not wait for the
  // child.
  const std::string part(20000, 'x');
  ASSERT_EQ(::write(pipe_fds[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
  // Waits for the state: the child has its temporary file and is blocked on the pipe.
  while (temporaries_in(folder / "交接文件").empty() || fs::file_size(folder / "交接文件" / *temporaries_in(folder / "交接文件").begin()) == 0)
    std::this_thread::yield();
  // SIGKILL cannot be caught, so the child has no chance to clean up. The parent's write end must
  // still be open at this point: closing it earlier would end the input and let the save finish.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Confirms that the signal ended the child, not a save that had already returned.
  ASSERT_TRUE(WIFSIGNALED(status));
  ::close(pipe_fds[1]);

  const std::string killed = *temporaries_in(folder / "交接文件").begin();
  set_back_an_hour(folder / "交接文件" / killed);
  // The same for an interrupted manifest write, and one of this start that is still in use.
  const std::string manifest_tmp = ".lumidra-manifest.json.0b8c1f7a-3c3e-4c55-9a55-2f1e7a0f9d12.tmp";
  ASSERT_TRUE(write_file(folder / manifest_tmp, "{"));
  set_back_an_hour(folder / manifest_tmp);
  const std::string current = ".0b8c1f7a-3c3e-4c55-9a55-2f1e7a0f9d13.tmp";
  // Keeps its fresh modification time, unlike the two files set back an hour, and must therefore
  // survive the sweep.
  ASSERT_TRUE(write_file(folder / current, "x"));

  DeliveryItem in_folder = text_item("f", "说明", "txt", "folder text");
  in_folder.folder = "交接文件";
  auto delivered = deliver(request({in_folder}));
  ASSERT_TRUE(delivered.ok()) << delivered.message();
  EXPECT_EQ(delivered->items.at(0).status, "saved");
  EXPECT_EQ(read_file(folder / "交接文件" / "说明.txt"), "folder text");
  EXPECT_TRUE(temporaries_in(folder / "交接文件").empty());
  // The sweep covers the delivery folder as well as the sub-folder, and spares just the fresh
  // file.
  EXPECT_EQ(temporaries_in(folder), (std::set<std::string>{current}));
}

TEST(DeliveryRequestArgument, UnknownKeysAreRefused) {
  auto parse = [](std::string_view text) { return read_delivery_request(json::parse_bytes(text).value()); };
  // A null text or label is accepted like an absent one. The run id "r" passes too, since reading
  // checks the shape and the UUID rule is applied on delivery.
  EXPECT_TRUE(parse(R"({"targetDir":"/t","runId":"r","version":1,"items":[{"id":"a","name":"n","kind":"text","text":null}],"label":null})").ok());
  EXPECT_FALSE(parse(R"({"targetDir":"/t","runId":"r","version":1,"items":[],"extra":1})").ok());
  EXPECT_FALSE(parse(R"({"targetDir":"/t","runId":"r","version":1,"items":[{"id":"a","name":"n","kind":"text","mode":1}]})").ok());
  // The version is held in an unsigned integer, so a negative number has to be refused while
  // reading.
  EXPECT_FALSE(parse(R"({"targetDir":"/t","runId":"r","version":-1,"items":[]})").ok());
  EXPECT_EQ(json::write(DeliveryResult{"/d", {DeliveryItemResult{"a", "n", "", "failed", "x"}}, false}),
            R"({"directory":"/d","items":[{"id":"a","name":"n","path":"","status":"failed","error":"x"}],"complete":false})");
}

}  // namespace
}  // namespace lumidra::skill_delivery
