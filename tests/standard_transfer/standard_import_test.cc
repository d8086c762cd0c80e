/*
 * Exercises applying a transfer file to a list of current standards, in the modes new, merge and
 * replace. The fixture's file() writes a real export and remembers its hash; apply() then sends
 * that path and hash with the mode, the current list and optional target and source, so file() has
 * to run before apply(). The result carries the complete new list together with counters and
 * warnings, and the tests check both. Applying is a computation: it returns the list and leaves
 * the disk alone.
 */
#include "standard_transfer/standard_import.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/sha256.h"
#include "common/timestamp.h"
#include "standard_transfer/standard_export.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::standard_transfer {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// One rule by default, so tests about names, ids or counts need not supply content.
StandardRecord standard(std::string id, std::string name, std::vector<std::string> rules = {"r"}) {
  StandardRecord r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.rules = std::move(rules);
  return r;
}

workspace::StandardImage image(std::string id) {
  workspace::StandardImage i;
  i.id = std::move(id);
  // Reads i.id because the parameter has already been moved from.
  i.local_path = "/p/" + i.id + ".png";
  return i;
}

std::vector<std::string> names(const std::vector<StandardRecord>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.name);
  return out;
}

// Writes a transfer file of the given kind the way the export does.
std::string write_transfer(const fs::path& path, std::string_view kind, std::vector<StandardRecord> list) {
  // EXPECT is used in this helper because the fatal ASSERT forms need a function returning void.
  auto file = build_standard_export(kind, std::move(list), UtcTime{1700000000, 123456700});
  EXPECT_TRUE(file.ok()) << file.message();
  std::string text = write_standard_export_text(file.value());
  EXPECT_TRUE(write_file(path, text));
  // The hash covers the exact text written, which is what an import compares with its expected
  // hash.
  return sha256_hex(text);
}

IdSource counting_ids() {
  // The counter is shared, so copies of the closure continue one sequence. Each call of
  // counting_ids starts a new one, and the first id is "new-id-1".
  auto n = std::make_shared<int>(0);
  return [n] { return "new-id-" + std::to_string(++*n); };
}

class ApplyImport : public ::testing::Test {
 protected:
  // Every call gets a fresh id source, so expected ids do not depend on earlier calls in a test. A
  // source left at nullopt falls back to the one in the file, whereas an empty string is passed on
  // and refused.
  Result<StandardImportResult> apply(std::string mode, std::vector<StandardRecord> current,
                                     std::optional<std::string> target = std::nullopt,
                                     std::optional<std::string> source = std::nullopt) {
    StandardImportRequest req;
    req.path = path_.string();
    req.mode = std::move(mode);
    req.current_standards = std::move(current);
    req.target_id = std::move(target);
    req.expected_hash = hash_;
    req.source = std::move(source);
    return apply_standard_import_core(std::move(req), counting_ids());
  }
  // Overwrites the same path and updates the hash with it, which lets one test go through several
  // files.
  void file(std::string_view kind, std::vector<StandardRecord> list) {
    hash_ = write_transfer(path_, kind, std::move(list));
  }

  TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in order of
  // declaration.
  fs::path path_ = dir_ / "in.lumidra-standard-pack";
  std::string hash_;
};

TEST(UniqueStandardName, NumbersFromTwoToOneHundredAndOneThenImport) {
  std::vector<StandardRecord> list = {standard("a", "规范")};
  EXPECT_EQ(unique_standard_name("其它", list).name, "其它");
  EXPECT_FALSE(unique_standard_name("其它", list).changed);
  auto renamed = unique_standard_name("规范", list);
  EXPECT_EQ(renamed.name, "规范（2）");
  EXPECT_TRUE(renamed.changed);
  // The third argument is the index of a record to leave out, so a standard does not clash with
  // its own name.
  EXPECT_FALSE(unique_standard_name("规范", list, 0).changed);  // the left-out one does not count
  // Takes the 100 suffixes from 2 to 101. With none left the name falls back to "（导入）"; removing
  // the last record frees 101 again.
  for (int n = 2; n <= 101; ++n) list.push_back(standard("x", "规范（" + std::to_string(n) + "）"));
  EXPECT_EQ(unique_standard_name("规范", list).name, "规范（导入）");
  list.pop_back();
  EXPECT_EQ(unique_standard_name("规范", list).name, "规范（101）");
}

TEST_F(ApplyImport, RefusesAFileChangedAfterThePreview) {
  file("single", {standard("s", "S")});
  // A trailing space keeps the JSON valid, so it is the hash alone that gives the change away.
  ASSERT_TRUE(write_file(path_, test::read_file(path_).value() + " "));
  EXPECT_EQ(apply("new", {}).message(), "文件在预览后已发生变化，请重新选择并预览。");
  file("single", {standard("s", "S")});
  // The same digest in upper case is refused too: the hashes are compared as text, in lower case.
  for (char& c : hash_) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(apply("new", {}).message(), "文件在预览后已发生变化，请重新选择并预览。");
}

TEST_F(ApplyImport, ModeAndSourceAreChecked) {
  file("single", {standard("s", "S")});
  EXPECT_EQ(apply("Merge", {}).message(), "未知导入方式。");
  EXPECT_EQ(apply("new", {}, std::nullopt, "").message(), "导入来源不能为空。");
  // One character over the limit of 500.
  EXPECT_EQ(apply("new", {}, std::nullopt, std::string(501, 's')).message(), "导入来源长度超过限制。");
  auto ok = apply("new", {}, std::nullopt, " 手动 ");
  ASSERT_TRUE(ok.ok()) << ok.message();
  EXPECT_EQ(ok->standards.back().pending_source, "手动");  // trimmed by the final check
}

TEST_F(ApplyImport, NewRenamesAndReidentifiesOnClashes) {
  file("single", {standard("s", "S")});
  // Id and name both clash with the current standard, so the incoming one gets a new id and a
  // numbered name. It counts once as added and once as renamed; the counters overlap and do not
  // sum to the number of records.
  auto r = apply("new", {standard("s", "S")}, "s" /* ignored in new */);
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_EQ(r->standards.size(), 2u);
  EXPECT_EQ(r->standards[1].id, "new-id-1");
  EXPECT_EQ(r->standards[1].name, "S（2）");
  EXPECT_EQ(r->standards[1].updated_at, "刚刚");
  EXPECT_EQ(r->standards[1].pending_source, "Lumidra 规范库导出");  // the file's source
  EXPECT_EQ(r->added, 1u);
  EXPECT_EQ(r->renamed, 1u);
  EXPECT_EQ(r->merged + r->replaced, 0u);

  // Incoming records are checked against those already added from the same pack: the first D keeps
  // id "d", the second meets it and gets both a new id and a new name.
  file("pack", {standard("d", "D"), standard("d", "D")});
  r = apply("new", {});
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(names(r->standards), (std::vector<std::string>{"D", "D（2）"}));
  EXPECT_EQ(r->standards[1].id, "new-id-1");
  EXPECT_EQ(r->added, 2u);
  EXPECT_EQ(r->renamed, 1u);
}

TEST_F(ApplyImport, NewRespectsTheLimitOfTheWholeList) {
  file("pack", {standard("a", "A"), standard("b", "B")});
  std::vector<StandardRecord> current;
  // 99 current standards and 2 incoming make 101, over the limit of 100, though the file alone is
  // well within it. Cut to 98, the sum is exactly 100 and passes.
  for (int i = 0; i < 99; ++i) current.push_back(standard("c" + std::to_string(i), "C" + std::to_string(i)));
  EXPECT_EQ(apply("new", current).message(), "单次最多导入 100 套规范。");
  current.resize(98);
  EXPECT_TRUE(apply("new", current).ok());
}

TEST_F(ApplyImport, MergeByIdKeepsTheTargetsIdentity) {
  StandardRecord target = standard("t", "Target", {"old"});
  target.summary = "keep";
  target.folder_id = "f";
  target.images = {image("i1")};
  target.status = "active";
  target.version = 3;
  // History runs from newest to oldest, so the merge has to put its new entry in front.
  target.versions = {{3, "c3", {"old"}, "s3"}, {2, "c2", {"older"}, "s2"}};
  StandardRecord incoming = standard("t", "Other", {"new rule"});
  incoming.tags = {"tag"};
  incoming.version = 7;
  file("single", {incoming});
  auto r = apply("merge", {target});
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_EQ(r->standards.size(), 1u);
  const StandardRecord& m = r->standards[0];
  EXPECT_EQ(m.id, "t");
  EXPECT_EQ(m.name, "Target");
  EXPECT_EQ(m.summary, "keep");
  EXPECT_EQ(m.folder_id, "f");
  EXPECT_EQ(m.images.size(), 1u);
  EXPECT_EQ(m.rules, (std::vector<std::string>{"new rule"}));
  EXPECT_EQ(m.tags, (std::vector<std::string>{"tag"}));
  EXPECT_EQ(m.status, "active");
  // One above the higher of the two versions: the target has 3 and the file 7, which gives 8.
  // Going up from the target alone would give 4, below the version the file already had.
  EXPECT_EQ(m.version, 8u);
  EXPECT_EQ(m.updated_at, "刚刚");
  // The target is active, so the file's source is recorded in the new history entry and nothing
  // stays pending.
  EXPECT_EQ(m.pending_source, "");
  ASSERT_EQ(m.versions.size(), 3u);
  EXPECT_EQ(m.versions[0].version, 8u);
  EXPECT_EQ(m.versions[0].created_at, "刚刚");
  EXPECT_EQ(m.versions[0].source, "Lumidra 规范库导出");
  EXPECT_EQ(m.versions[1].version, 3u);
  EXPECT_EQ(r->merged, 1u);
  EXPECT_EQ(r->added, 0u);
}

TEST_F(ApplyImport, MergeWithinOnePackAndByUniqueName) {
  // The first record finds no match and is added; the second has the same id and merges into it.
  // The name X of the first stays, the rules come from the second.
  file("pack", {standard("x", "X", {"one"}), standard("x", "Y", {"two"})});
  auto r = apply("merge", {standard("other", "Other")});
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(names(r->standards), (std::vector<std::string>{"Other", "X"}));
  EXPECT_EQ(r->standards[1].rules, (std::vector<std::string>{"two"}));
  EXPECT_EQ(r->added, 1u);
  EXPECT_EQ(r->merged, 1u);

  // No id matches here, but exactly one current standard has the name, so it serves as the target
  // and keeps its id.
  file("single", {standard("new", "Named", {"by name"})});
  r = apply("merge", {standard("old", "Named")});
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_EQ(r->standards.size(), 1u);
  EXPECT_EQ(r->standards[0].id, "old");
  EXPECT_EQ(r->merged, 1u);
}

// With two namesakes and no matching id there is no single target to choose. The record is added
// under a numbered name and the warning tells the user why, while both namesakes stay as they
// were.
TEST_F(ApplyImport, MergeWithSeveralNamesakesAddsWithAWarning) {
  file("single", {standard("new", "Twin")});
  auto r = apply("merge", {standard("a", "Twin"), standard("b", "Twin")});
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->warnings, (std::vector<std::string>{"“Twin”存在多个同名目标，已作为新规范导入。"}));
  EXPECT_EQ(names(r->standards), (std::vector<std::string>{"Twin", "Twin", "Twin（2）"}));
  EXPECT_EQ(r->added, 1u);
  EXPECT_EQ(r->renamed, 1u);
}

TEST_F(ApplyImport, MergeStopsAtTheLastVersionNumber) {
  const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  file("single", {standard("t", "T")});
  StandardRecord near = standard("t", "T");
  // One step is left below the largest 32-bit number, so the merge can still reach it. From the
  // maximum itself the next version would wrap around to 0, and the import is refused.
  near.version = max - 1;
  auto r = apply("merge", {near});
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->standards[0].version, max);
  near.version = max;
  EXPECT_EQ(apply("merge", {near}).message(), "规范版本号已超过可支持范围。");
}

TEST_F(ApplyImport, ReplaceOneKeepsIdImagesAndPlace) {
  StandardRecord incoming = standard("file-id", "Taken", {"fresh"});
  incoming.summary = "from file";
  file("single", {incoming});
  StandardRecord target = standard("t", "Old");
  target.images = {image("keep")};
  // The incoming name belongs to the standard before the target, so it is numbered. The target's
  // id, images and position stay, while name, summary and rules come from the file.
  auto r = apply("replace", {standard("a", "Taken"), target, standard("c", "C")}, "t");
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_EQ(r->standards.size(), 3u);
  const StandardRecord& s = r->standards[1];
  EXPECT_EQ(s.id, "t");
  EXPECT_EQ(s.name, "Taken（2）");
  EXPECT_EQ(s.summary, "from file");
  EXPECT_EQ(s.rules, (std::vector<std::string>{"fresh"}));
  ASSERT_EQ(s.images.size(), 1u);
  EXPECT_EQ(s.images[0].id, "keep");
  EXPECT_EQ(s.pending_source, "Lumidra 规范库导出");
  EXPECT_EQ(r->replaced, 1u);
  EXPECT_EQ(r->renamed, 1u);

  EXPECT_EQ(apply("replace", {standard("a", "A")}, "missing").message(), "要替换的目标规范不存在。");
  file("pack", {standard("p", "P"), standard("q", "Q")});
  EXPECT_EQ(apply("replace", {target}, "t").message(), "替换单条规范时导入文件只能包含一套规范。");
  // What counts is the number of standards and not the kind: a pack of one can replace a single
  // target.
  file("pack", {standard("p", "P")});
  EXPECT_TRUE(apply("replace", {target}, "t").ok());
}

TEST_F(ApplyImport, ReplaceAllCarriesImagesOverById) {
  file("pack", {standard("a", "A"), standard("z", "Z")});
  // Two current standards share id "a" on purpose. A file carries no images, so they are taken
  // from the current list by id, and the later of the two supplies them.
  StandardRecord a1 = standard("a", "first a");
  a1.images = {image("first")};
  StandardRecord a2 = standard("a", "second a");
  a2.images = {image("second")};
  auto r = apply("replace", {a1, a2, standard("gone", "Gone")});
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(names(r->standards), (std::vector<std::string>{"A", "Z"}));
  ASSERT_EQ(r->standards[0].images.size(), 1u);
  EXPECT_EQ(r->standards[0].images[0].id, "second");
  EXPECT_TRUE(r->standards[1].images.empty());
  // Without a target the counter gives the size of the new list: "z" is included though it had no
  // predecessor, and the dropped "gone" is not counted.
  EXPECT_EQ(r->replaced, 2u);
  EXPECT_EQ(r->added, 0u);
}

TEST_F(ApplyImport, CurrentStandardsAreCheckedToo) {
  file("single", {standard("s", "S")});
  // The current list passes the same validation as the file, even in mode new, where its records
  // are merely carried over.
  EXPECT_EQ(apply("new", {standard("", "x")}).message(), "规范 ID不能为空。");
}

TEST_F(ApplyImport, NothingIsWritten) {
  file("single", {standard("s", "S")});
  // Taken after the transfer file is written, so that file belongs to the expected state.
  auto before = test::snapshot_dir(dir_.path());
  ASSERT_TRUE(apply("new", {}).ok());
  EXPECT_EQ(test::snapshot_dir(dir_.path()), before);
}

}  // namespace
}  // namespace lumidra::standard_transfer
