/*
 * Checks which local paths may be served and what answer a request for one gets. A fixture lays
 * out files, folders and links in a temporary directory with a scope over its assets folder; tests
 * ask the scope for verdicts directly, then through answer_local_file, where a verdict turns into
 * a status. Percent decoding and range parsing are tested by themselves, and the ranges return in
 * the file answers as offsets, lengths and multipart bodies.
 */
#include "lib/asset_scope.h"

#include <gtest/gtest.h>

#include "lib/http_answer.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::lib {
namespace {
namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// dir must stay declared before scope, whose initializer uses it. Both are built before SetUp
// runs, so the scope is given its folder before the files are written there.
class AssetScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir / "assets/a.png", "0123456789");
    write_file(dir / "assets/deep/x/b.mp4", "video");
    write_file(dir / "secret.txt", "secret");
    write_file(dir / "out/result.png", "result");
    fs::create_directories(dir / "assets/folder");
    // The two links sit in the same folder and differ in their target, which decides the verdict:
    // outside is forbidden, inside is allowed.
    fs::create_symlink(dir / "secret.txt", dir / "assets/link-out.png");
    fs::create_symlink(dir / "assets/a.png", dir / "assets/link-in.png");
  }
  TempDir dir;
  AssetScope scope{dir / "assets"};
};

TEST_F(AssetScopeTest, Verdicts) {
  // A path with ".." is refused even when it would end inside, as deep/../a.png does. Folders,
  // relative paths and the empty path are refused too. "missing" is given for an absent file
  // inside assets; an absent file elsewhere is forbidden, like an existing one there. The zero
  // byte is appended as a separate string because a literal's conversion would end at it.
  struct Case {
    std::string path;
    ScopeVerdict verdict;
  } cases[] = {
      {(dir / "assets/a.png").string(), ScopeVerdict::allowed},
      {(dir / "assets/deep/x/b.mp4").string(), ScopeVerdict::allowed},
      {(dir / "assets/link-in.png").string(), ScopeVerdict::allowed},
      {(dir / "assets/../secret.txt").string(), ScopeVerdict::forbidden},
      {(dir / "assets/deep/../a.png").string(), ScopeVerdict::forbidden},
      {(dir / "assets/link-out.png").string(), ScopeVerdict::forbidden},
      {(dir / "assets/folder").string(), ScopeVerdict::forbidden},
      {(dir / "assets").string(), ScopeVerdict::forbidden},
      {(dir / "secret.txt").string(), ScopeVerdict::forbidden},
      {(dir / "out/result.png").string(), ScopeVerdict::forbidden},
      {(dir / "assets/none.png").string(), ScopeVerdict::missing},
      {(dir / "elsewhere/none.png").string(), ScopeVerdict::forbidden},
      {"assets/a.png", ScopeVerdict::forbidden},
      {"", ScopeVerdict::forbidden},
      {std::string((dir / "assets/a.png").string()) + std::string(1, '\0'), ScopeVerdict::forbidden},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(scope.check(c.path).verdict, c.verdict);
  }
}

TEST_F(AssetScopeTest, AdmittedFileOutsideAssets) {
  EXPECT_EQ(scope.check((dir / "out/result.png").string()).verdict, ScopeVerdict::forbidden);
  EXPECT_TRUE(scope.admit(dir / "out/result.png"));
  EXPECT_EQ(scope.check((dir / "out/result.png").string()).verdict, ScopeVerdict::allowed);
  // Admission is per file, not per folder.
  write_file(dir / "out/other.png", "x");
  EXPECT_EQ(scope.check((dir / "out/other.png").string()).verdict, ScopeVerdict::forbidden);
  // admit() takes existing files and returns false for a folder or an absent path.
  EXPECT_FALSE(scope.admit(dir / "out"));
  EXPECT_FALSE(scope.admit(dir / "out/missing.png"));
}

TEST(PercentDecode, Cases) {
  std::string out;
  EXPECT_TRUE(percent_decode("/a%20b/%E7%BB%98.png", out));
  EXPECT_EQ(out, "/a b/\xE7\xBB\x98.png");
  // A cut escape, digits that are not hex and an encoded zero byte each make the decoding fail.
  EXPECT_FALSE(percent_decode("/a%2", out));
  EXPECT_FALSE(percent_decode("/a%zz", out));
  EXPECT_FALSE(percent_decode("/a%00b", out));
}

TEST(Range, Parsing) {
  // The size is 10, so the last valid offset is 9. "-4" means the final four bytes, 10 - 4 = 6 to
  // 9; "-40" is clipped to the whole file and "8-100" to 8-9. A well-formed range that selects no
  // byte is unsatisfiable, while a reversed, non-numeric or foreign-unit one counts as no range.
  struct Case {
    const char* header;
    RangeKind kind;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  } cases[] = {
      {"", RangeKind::none, {}},
      {"bytes=0-3", RangeKind::satisfiable, {{0, 3}}},
      {"bytes=5-", RangeKind::satisfiable, {{5, 9}}},
      {"bytes=-4", RangeKind::satisfiable, {{6, 9}}},
      {"bytes=-40", RangeKind::satisfiable, {{0, 9}}},
      {"bytes=8-100", RangeKind::satisfiable, {{8, 9}}},
      {"bytes=0-1, 4-5", RangeKind::satisfiable, {{0, 1}, {4, 5}}},
      {"bytes=10-", RangeKind::unsatisfiable, {}},
      {"bytes=-0", RangeKind::unsatisfiable, {}},
      {"bytes=5-3", RangeKind::none, {}},
      {"bytes=a-b", RangeKind::none, {}},
      {"items=0-1", RangeKind::none, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    RangeRequest r = parse_range(c.header, 10);
    EXPECT_EQ(r.kind, c.kind);
    // The loop below indexes both lists, so differing sizes must end the test first.
    ASSERT_EQ(r.ranges.size(), c.ranges.size());
    for (std::size_t i = 0; i < c.ranges.size(); ++i) {
      EXPECT_EQ(r.ranges[i].first, c.ranges[i].first);
      EXPECT_EQ(r.ranges[i].last, c.ranges[i].second);
    }
  }
}

TEST_F(AssetScopeTest, LocalFileAnswers) {
  const std::string a = (dir / "assets/a.png").string();
  HttpAnswer full = answer_local_file(scope, a, "GET", "");
  EXPECT_EQ(full.status, 200);
  ASSERT_TRUE(full.file);
  EXPECT_EQ(full.file->length, 10u);
  // Header names are looked up without regard to case: this one is lower case, the later ones are
  // not.
  EXPECT_EQ(*full.header("content-type"), "image/png");

  HttpAnswer part = answer_local_file(scope, a, "GET", "bytes=2-4");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(*part.header("Content-Range"), "bytes 2-4/10");
  ASSERT_TRUE(part.file);
  // Bytes 2-4 are inclusive, so the length is 4 - 2 + 1 = 3.
  EXPECT_EQ(part.file->offset, 2u);
  EXPECT_EQ(part.file->length, 3u);

  HttpAnswer multi = answer_local_file(scope, a, "GET", "bytes=0-1,8-9");
  EXPECT_EQ(multi.status, 206);
  EXPECT_NE(multi.header("Content-Type")->find("multipart/byteranges"), std::string::npos);
  // Several ranges are copied into the body, each with its own header. The file holds its own
  // offsets as digits, so range 8-9 must read "89".
  EXPECT_NE(multi.body.find("Content-Range: bytes 0-1/10\r\n\r\n01\r\n"), std::string::npos);
  EXPECT_NE(multi.body.find("Content-Range: bytes 8-9/10\r\n\r\n89\r\n"), std::string::npos);

  // Offset 20 lies past the 10 bytes, which gives 416 and not the whole file.
  EXPECT_EQ(answer_local_file(scope, a, "GET", "bytes=20-").status, 416);
  EXPECT_EQ(answer_local_file(scope, a, "POST", "").status, 405);
  HttpAnswer head = answer_local_file(scope, a, "HEAD", "");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.head_only);
  EXPECT_EQ(answer_local_file(scope, (dir / "secret.txt").string(), "GET", "").status, 403);
  EXPECT_EQ(answer_local_file(scope, (dir / "assets/none.png").string(), "GET", "").status, 404);
  // A folder gets 403 and an absent file inside assets 404, following the verdicts forbidden and
  // missing.
  EXPECT_EQ(answer_local_file(scope, (dir / "assets/folder").string(), "GET", "").status, 403);
}

}  // namespace
}  // namespace lumidra::lib
