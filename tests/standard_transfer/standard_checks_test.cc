/*
 * Checks the rules that imported standards pass before use: text limits, cleaning of rules, tags
 * and status, and repair of the version history. Validation takes a list and returns cleaned
 * copies, or the message of the first standard that fails. Drafts adopt the highest version in
 * their history, while published standards must also own a snapshot of their current rules.
 * Running validation on its own output changes nothing.
 */
#include "standard_transfer/standard_checks.h"

#include <gtest/gtest.h>

#include <limits>

namespace lumidra::standard_transfer {
namespace {

StandardRecord standard(std::string id, std::string name) {
  StandardRecord r;
  r.id = std::move(id);
  r.name = std::move(name);
  return r;
}

// The default source is not blank, so the fallback text for blank sources stays out of tests that
// do not ask for it.
StandardVersion snapshot(std::uint32_t version, std::string created_at = "", std::string source = "s",
                         std::vector<std::string> rules = {}) {
  StandardVersion v;
  v.version = version;
  v.created_at = std::move(created_at);
  v.source = std::move(source);
  v.rules = std::move(rules);
  return v;
}

std::vector<std::uint32_t> numbers(const StandardRecord& r) {
  std::vector<std::uint32_t> out;
  for (const auto& v : r.versions) out.push_back(v.version);
  return out;
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// On failure it records the error and returns an empty record, so the caller's comparisons can
// still run.
StandardRecord only(Result<std::vector<StandardRecord>> r) {
  EXPECT_TRUE(r.ok()) << r.message();
  if (!r.ok() || r->size() != 1) return {};
  return r->front();
}

TEST(CheckTextField, BlankComesFirstThenTheUntrimmedLength) {
  EXPECT_EQ(check_text_field("", "规范 ID", 3).message(), "规范 ID不能为空。");
  // Four blank characters also exceed the limit of 3, so this message shows that blankness is
  // tested first.
  EXPECT_EQ(check_text_field(" \u3000\u00a0\t", "规范 ID", 3).message(), "规范 ID不能为空。");
  // Nine bytes but three characters: the limit counts characters.
  EXPECT_TRUE(check_text_field("汉字汉", "x", 3).ok());
  EXPECT_EQ(check_text_field("汉字汉字", "导出来源", 3).message(), "导出来源长度超过限制。");
  // Two letters and two spaces make four; the length is taken before trimming.
  EXPECT_EQ(check_text_field(" ab ", "来源说明", 3).message(), "来源说明长度超过限制。");
}

TEST(ValidateStandardRecords, LimitsAndTheirMessages) {
  // Each case breaks or stretches one field of a valid record. A null message means the value is
  // the largest one accepted.
  struct Case {
    const char* name;
    std::function<void(StandardRecord&)> change;
    const char* message;
  } cases[] = {
      {"id of spaces", [](StandardRecord& r) { r.id = "   "; }, "规范 ID不能为空。"},
      {"id of ideographic spaces", [](StandardRecord& r) { r.id = "\u3000\u3000"; }, "规范 ID不能为空。"},
      {"id of 128", [](StandardRecord& r) { r.id = std::string(128, 'i'); }, nullptr},
      {"id of 129", [](StandardRecord& r) { r.id = std::string(129, 'i'); }, "规范 ID长度超过限制。"},
      {"id of 127 with a space each side",
       [](StandardRecord& r) { r.id = " " + std::string(127, 'i') + " "; }, "规范 ID长度超过限制。"},
      {"name of 120 Chinese", [](StandardRecord& r) { r.name = repeat("规", 120); }, nullptr},
      {"name of 121", [](StandardRecord& r) { r.name = repeat("规", 121); }, "规范名称长度超过限制。"},
      {"blank name", [](StandardRecord& r) { r.name = "\u00a0"; }, "规范名称不能为空。"},
      {"21 tags, some empty",
       [](StandardRecord& r) { r.tags = std::vector<std::string>(21, ""); }, "规范“N”标签数量或长度超过限制。"},
      {"tag of 33", [](StandardRecord& r) { r.tags = {std::string(33, 't')}; }, "规范“N”标签数量或长度超过限制。"},
      {"500 rules", [](StandardRecord& r) { r.rules = std::vector<std::string>(500, "r"); }, nullptr},
      {"501 rules", [](StandardRecord& r) { r.rules = std::vector<std::string>(501, "r"); }, "规范“N”规则数量超过限制。"},
      {"rule of 2001", [](StandardRecord& r) { r.rules = {std::string(2001, 'r')}; }, "规范规则长度超过限制。"},
      {"rule of 2000 plus spaces", [](StandardRecord& r) { r.rules = {" " + std::string(2000, 'r') + " "}; },
       "规范规则长度超过限制。"},
      {"history with 501 rules",
       [](StandardRecord& r) { r.versions = {snapshot(1, "", "s", std::vector<std::string>(501, "r"))}; },
       "规范“N”的历史版本规则过多。"},
      {"history createdAt of 81", [](StandardRecord& r) { r.versions = {snapshot(1, std::string(81, 'c'))}; },
       "规范“N”的版本时间长度超过限制。"},
      {"history source of 501", [](StandardRecord& r) { r.versions = {snapshot(1, "", std::string(501, 's'))}; },
       "规范“N”的版本来源长度超过限制。"},
      {"history rule of 2001",
       [](StandardRecord& r) { r.versions = {snapshot(1, "", "s", {std::string(2001, 'r')})}; }, "历史规则长度超过限制。"},
      {"version exhausted",
       [](StandardRecord& r) {
         r.status = "active";
         r.version = 3;
         // The history already holds the largest 32-bit number, and publishing version 3 above it
         // would need one more. The call is refused instead of wrapping to 0.
         r.versions = {snapshot(std::numeric_limits<std::uint32_t>::max())};
       },
       "规范版本号已超过可支持范围。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandardRecord r = standard("id", "N");
    c.change(r);
    auto got = validate_standard_records({r});
    if (c.message) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.message(), c.message);
    } else {
      EXPECT_TRUE(got.ok()) << got.message();
    }
  }
}

TEST(ValidateStandardRecords, CountsStandardsPerCall) {
  EXPECT_TRUE(validate_standard_records({}).value().empty());
  // A hundred records with the same id and name pass: duplicates within one call are not refused
  // here, just the count.
  std::vector<StandardRecord> list(100, standard("same", "same"));
  EXPECT_TRUE(validate_standard_records(list).ok());
  list.push_back(standard("x", "x"));
  EXPECT_EQ(validate_standard_records(list).message(), "单次最多导入 100 套规范。");
}

TEST(ValidateStandardRecords, TheFirstFailingStandardDecides) {
  StandardRecord bad_name = standard("a", repeat("x", 121));
  StandardRecord bad_id = standard("", "b");
  // Records are checked one after another, so the first one's name error wins even though ids are
  // checked before names within a record.
  EXPECT_EQ(validate_standard_records({bad_name, bad_id}).message(), "规范名称长度超过限制。");
}

TEST(ValidateStandardRecords, CleansTextsAndStatus) {
  StandardRecord r = standard(" id ", " name ");
  // Status is compared with case, and an unknown value falls back to draft.
  r.status = "Active";
  r.rules = {"word", "   ", "  spaced  ", "word"};
  r.tags = {" b", "a", "b", ""};
  r.pending_source = "  p ";
  r.updated_at = " 2024 ";
  StandardRecord out = only(validate_standard_records({r}));
  // Id and name keep their outer spaces, unlike the other texts.
  EXPECT_EQ(out.id, " id ");
  EXPECT_EQ(out.name, " name ");
  EXPECT_EQ(out.status, "draft");
  // Rules are trimmed and blanks dropped, but order and repeats stay. Tags are also sorted and
  // made unique.
  EXPECT_EQ(out.rules, (std::vector<std::string>{"word", "spaced", "word"}));
  EXPECT_EQ(out.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(out.pending_source, "p");
  EXPECT_EQ(out.updated_at, "2024");

  for (const char* status : {" active", "ACTIVE", "", "published"}) {
    r.status = status;
    EXPECT_EQ(only(validate_standard_records({r})).status, "draft") << status;
  }
  r.status = "archived";
  EXPECT_EQ(only(validate_standard_records({r})).status, "archived");
}

TEST(ValidateStandardRecords, HistoryEntriesAreCleanedAndDeduplicated) {
  StandardRecord r = standard("id", "n");
  // Version 0 is dropped. Of the four entries numbered 3, the later created_at wins, which leaves
  // a and b at 2024-02, and b is kept. Entry 2 has a blank source and gets the default text.
  r.versions = {snapshot(0), snapshot(2, " t ", "  ", {" a ", ""}), snapshot(3, "2024-01", "x"),
                snapshot(3, "2024-02", "a"), snapshot(3, "2024-02", "b"), snapshot(3, "2024-01", "z")};
  StandardRecord out = only(validate_standard_records({r}));
  ASSERT_EQ(numbers(out), (std::vector<std::uint32_t>{3, 2}));
  EXPECT_EQ(out.versions[0].created_at, "2024-02");
  EXPECT_EQ(out.versions[0].source, "b");
  EXPECT_EQ(out.versions[1].created_at, "t");
  EXPECT_EQ(out.versions[1].source, "历史发布");
  EXPECT_EQ(out.versions[1].rules, (std::vector<std::string>{"a"}));
  // The record's own version was 0, so a draft takes the top number of its history.
  EXPECT_EQ(out.version, 3u);
}

TEST(ValidateStandardRecords, DraftsTakeTheTopVersionAndKeepThree) {
  StandardRecord r = standard("id", "n");
  r.version = 2;
  r.versions = {snapshot(3), snapshot(5)};
  StandardRecord out = only(validate_standard_records({r}));
  // The higher of 2 and 5. A draft gains no new snapshot, so the history still has its two
  // entries, now newest first.
  EXPECT_EQ(out.version, 5u);
  EXPECT_EQ(numbers(out), (std::vector<std::uint32_t>{5, 3}));

  // Four entries exceed the three that are kept, so the lowest number, 2, is dropped after
  // sorting.
  r.versions = {snapshot(9), snapshot(2), snapshot(7), snapshot(5)};
  EXPECT_EQ(numbers(only(validate_standard_records({r}))), (std::vector<std::uint32_t>{9, 7, 5}));
}

TEST(ValidateStandardRecords, PublishedStandardsGetASnapshotOfTheirRules) {
  StandardRecord r = standard("id", "n");
  r.status = "active";
  r.version = 2;
  r.updated_at = "2025-05-05";
  r.rules = {"now"};
  r.versions = {snapshot(5), snapshot(3)};
  StandardRecord out = only(validate_standard_records({r}));
  // Version 2 lies below the history's top of 5, so publishing moves to 6 and adds an entry with
  // the current rules, stamped with updated_at.
  EXPECT_EQ(out.version, 6u);
  ASSERT_EQ(numbers(out), (std::vector<std::uint32_t>{6, 5, 3}));
  EXPECT_EQ(out.versions[0].rules, (std::vector<std::string>{"now"}));
  EXPECT_EQ(out.versions[0].source, "正式发布");
  EXPECT_EQ(out.versions[0].created_at, "2025-05-05");

  // With no version and no history, a published standard starts at 1.
  StandardRecord zero = standard("id", "n");
  zero.status = "active";
  out = only(validate_standard_records({zero}));
  EXPECT_EQ(out.version, 1u);
  EXPECT_EQ(numbers(out), (std::vector<std::uint32_t>{1}));

  // Version 4 already heads the history, so no number is added. The entry takes the current rules
  // and keeps its own time and source.
  StandardRecord same = standard("id", "n");
  same.status = "archived";
  same.version = 4;
  same.rules = {"current"};
  same.versions = {snapshot(4, "then", "origin", {"old"})};
  out = only(validate_standard_records({same}));
  ASSERT_EQ(numbers(out), (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(out.versions[0].rules, (std::vector<std::string>{"current"}));
  EXPECT_EQ(out.versions[0].created_at, "then");
  EXPECT_EQ(out.versions[0].source, "origin");

  StandardRecord long_stamp = standard("id", "n");
  long_stamp.status = "active";
  // One character over the limit for a history time. The snapshot's time is left blank, since a
  // copied value would be refused at the next validation; updated_at itself is kept.
  long_stamp.updated_at = std::string(81, 'u');
  out = only(validate_standard_records({long_stamp}));
  EXPECT_EQ(out.versions[0].created_at, "");
  EXPECT_EQ(out.updated_at, std::string(81, 'u'));
}

TEST(ValidateStandardRecords, OutputIsAFixedPoint) {
  StandardRecord r = standard("id", "n");
  r.status = "active";
  r.version = 2;
  r.rules = {" a "};
  r.tags = {"z", " y"};
  // The first pass drops 0, adds 6 and keeps 6, 5 and 3. The second finds version 6 already at the
  // top, so it must not publish a 7.
  r.versions = {snapshot(5, "x"), snapshot(3), snapshot(1), snapshot(0)};
  auto once = validate_standard_records({r});
  ASSERT_TRUE(once.ok());
  auto twice = validate_standard_records(once.value());
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice.value(), once.value());
}

TEST(ClearStandardImages, EmptiesImagesOnly) {
  StandardRecord r = standard("id", "n");
  workspace::StandardImage image;
  image.id = "img";
  r.images = {image};
  r.rules = {"r"};
  auto validated = validate_standard_records({r});
  ASSERT_TRUE(validated.ok());
  // Validation lets images through; removing them is a separate step that the caller has to take.
  EXPECT_EQ(validated->front().images.size(), 1u);
  auto cleared = clear_standard_images({r});
  EXPECT_TRUE(cleared.front().images.empty());
  EXPECT_EQ(cleared.front().rules, r.rules);
}

}  // namespace
}  // namespace lumidra::standard_transfer
