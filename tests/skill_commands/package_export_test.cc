/*
 * Checks the export of a skill as Markdown or as a JSON package: which contents and paths are
 * accepted, the exact refusal text, and that a refusal creates or changes no file. Helpers build
 * the package text and reduce the result to one string, so a single table can hold accepted and
 * refused cases.
 */
#include <gtest/gtest.h>

#include "skill_commands/skill_commands.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::skill_commands {
namespace {
namespace fs = std::filesystem;
using lumidra::test::read_file;
using lumidra::test::TempDir;

// Each parameter replaces one part of a valid package, so a refusal can be traced to that part.
// The unknown member extra has to survive, as the exported file is later compared with this exact
// text.
std::string package(std::string skill_extra = R"("standardIds":[])", std::string top = R"("schemaVersion":1)") {
  return R"({"format":"lumidra-skill",)" + top +
         R"(,"skill":{"name":"n","description":"","instructions":"","inputHint":"","outputHint":"","referenceNotes":"",)" +
         skill_extra + R"(},"extra":{"kept":true}})";
}

std::string message(const std::string& content, const std::string& path) {
  auto r = export_skill_package(content, path);
  return r.ok() ? "ok" : r.message();
}

TEST(SkillPackageExport, FormsAndRefusalsKeepTheDisk) {
  TempDir dir;
  const std::string md = (dir / "skill.MD").string();
  EXPECT_EQ(message("---\nabcd", md), "ok");
  EXPECT_EQ(read_file(md), "---\nabcd");
  EXPECT_EQ(message("---\nabcd", md), "ok");
  // Writing the same content again succeeds, but different content is refused and the existing
  // file stays as it was.
  EXPECT_EQ(message("---\nother", md), "目标文件已存在且内容不同，已保留原文件；请使用新版本目录。");
  EXPECT_EQ(read_file(md), "---\nabcd");

  struct Case {
    std::string content, file, message;
  };
  // ids1000 stays without its closing bracket until ids1001 has been copied from it. The lists end
  // up with 1000 and 1001 entries, one on each side of the limit; repeated ids are accepted.
  std::string ids1000 = R"("standardIds":[)", ids1001;
  for (int i = 0; i < 1000; ++i) ids1000 += std::string(i ? "," : "") + "\"s\"";
  ids1001 = ids1000 + R"(,"s"])";
  ids1000 += "]";
  // The eight characters of "---\nabcd" pass, seven fail, and trailing blanks do not make up the
  // length. Many rows share e.json, which works because refused rows create no file.
  const std::vector<Case> cases = {
      {"---\r\nabcd", "a.md", "技能 Markdown 内容无效。"},
      {"\xef\xbb\xbf---\nabcd", "a.md", "技能 Markdown 内容无效。"},
      {"---\n    ", "a.md", "技能 Markdown 内容无效。"},
      {"---\nabc", "a.md", "技能 Markdown 内容无效。"},
      {"---\nabcd", "a.txt", "请选择 .md 或 .json 文件。"},
      {"---\nabcd", "noext", "请选择 .md 或 .json 文件。"},
      {"---\nabcd", "con.md", "文件名包含保留名称或不安全字符。"},
      {package(), "p.json", "ok"},
      {package(ids1000), "p1000.json", "ok"},
      {package(ids1001), "p1001.json", "技能包标准关联无效。"},
      {package(R"("standardIds":[""])"), "e.json", "技能包标准关联无效。"},
      {package(R"("standardIds":[")" + std::string(201, 'a') + "\"]"), "e.json", "技能包标准关联无效。"},
      {package(R"("standardIds":[1])"), "e.json", "技能包标准关联无效。"},
      {package(R"("x":1)"), "e.json", "技能包标准关联无效。"},
      {package(R"("standardIds":[])", R"("schemaVersion":2)"), "e.json", "技能包格式或版本不受支持。"},
      {package(R"("standardIds":[])", R"("schemaVersion":1.0)"), "e.json", "技能包格式或版本不受支持。"},
      {"[1]", "e.json", "技能包格式或版本不受支持。"},
      {"\xef\xbb\xbf" + package(), "e.json", "技能包 JSON 无效。"},
      {package() + " {}", "e.json", "技能包 JSON 无效。"},
      {R"({"format":"lumidra-skill","schemaVersion":1,"skill":{"name":1,"description":""}})", "e.json",
       "技能包字段 name 无效。"},
      {R"({"format":"lumidra-skill","schemaVersion":1,"skill":{"name":"","description":"","instructions":"","outputHint":"","referenceNotes":"","standardIds":[]}})",
       "e.json", "技能包字段 inputHint 无效。"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message(c.content, (dir / c.file).string()), c.message) << c.content.substr(0, 60);
    if (c.message != "ok") {
      EXPECT_FALSE(fs::exists(dir / c.file)) << c.file;
    }
  }
  EXPECT_EQ(read_file(dir / "p.json"), package());
  EXPECT_EQ(message("---\nabcd", (dir / "missing" / "a.md").string()), "请选择已存在的文件夹。");
  EXPECT_EQ(message("---\nabcd", "relative.md"), "路径必须是绝对路径且不能包含上级目录。");

  std::string han(100'000 * 3, ' ');
  han.clear();
  // 99,996 characters and the four of "---\n" make exactly 100,000, which passes; one more is
  // refused. The accepted text takes 299,992 bytes in UTF-8, so the limit counts characters.
  for (int i = 0; i < 100'000 - 4; ++i) han += "技";
  EXPECT_EQ(message("---\n" + han, (dir / "long.md").string()), "ok");
  EXPECT_EQ(message("---\n" + han + "技", (dir / "longer.md").string()), "技能包超过 100000 字符上限。");
}

}  // namespace
}  // namespace lumidra::skill_commands
