// Every document the writer makes must open in a real word processor. Each
// case is converted to PDF by LibreOffice and its text compared with what the
// source says; the document, and LibreOffice's own re-save of it, are read
// back through the office-text reader that skill materials use; one page is
// rendered and kept for a look by eye.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "office_text/office_text.h"
#include "skill_docx/docx_writer.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumidra::skill_docx {
namespace {
namespace fs = std::filesystem;

bool on_path(const char* tool) {
  const std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

int run(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string squeeze(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ' && c != '\n' && c != '\t' && c != '\f' && c != '\r') out.push_back(c);
  }
  return out;
}

struct Case {
  std::string name, text, visible;  // visible: the words a reader sees, without spacing
};

// The office-text reader's view of a document: its text without spacing, or
// its refusal (a document without text is refused as a material).
std::string read_back(std::string_view docx) {
  auto text = office_text::read_docx_text(docx);
  return text.ok() ? squeeze(*text) : text.message();
}

TEST(DocxInLibreOffice, DocumentsOpenAndShowTheirText) {
  if (!on_path("soffice") || !on_path("pdftotext") || !on_path("pdftoppm")) {
    GTEST_SKIP() << "LibreOffice or poppler-utils not installed (scripts/packages/skills.txt)";
  }
  const std::vector<Case> cases = {
      {"heading-table-break",
       "# 交付报告\n\n第一行<br>第二行 **重点** 与 `代码`\n\n| 项目 | 数量 |\n| --- | :-: |\n| 海报 | 3 |\n| 视频 |\n\n"
       "- 要点一\n1. 步骤\n> 引用\n---\n```\n  code line\n```\n",
       "交付报告第一行第二行重点与代码项目数量海报3视频•要点一1.步骤引用codeline"},
      {"empty", "", ""},
      {"escapes", "a & b < c > d \"e\" 'f'", "a&b<c>d\"e\"'f'"},
  };
  test::TempDir work;
  fs::create_directories(LUMIDRA_ARTIFACT_DIR);
  const std::string profile = "-env:UserInstallation=file://" + (work.path() / "profile").string();
  for (const Case& c : cases) {
    auto docx = write_docx(c.text);
    ASSERT_TRUE(docx.ok());
    const fs::path file = work / (c.name + ".docx");
    ASSERT_TRUE(test::write_file(file, *docx));
    const std::string expected_back = c.visible.empty() ? "文档没有可读取正文；仅图片文档需要先识别文字。" : c.visible;
    EXPECT_EQ(read_back(*docx), expected_back) << c.name;
    ASSERT_EQ(run({"soffice", profile, "--headless", "--convert-to", "pdf", "--outdir", work.path().string(),
                   file.string()}),
              0)
        << c.name;
    const fs::path pdf = work / (c.name + ".pdf");
    ASSERT_TRUE(fs::exists(pdf)) << c.name;
    ASSERT_EQ(run({"pdftotext", "-enc", "UTF-8", pdf.string(), (work / (c.name + ".txt")).string()}), 0);
    EXPECT_EQ(squeeze(test::read_file(work / (c.name + ".txt")).value_or("?")), c.visible) << c.name;
    // LibreOffice's own writing of what it read: the same text must come back.
    const fs::path resaved_dir = work / "resaved";
    ASSERT_EQ(run({"soffice", profile, "--headless", "--convert-to", "docx:MS Word 2007 XML", "--outdir",
                   resaved_dir.string(), file.string()}),
              0)
        << c.name;
    auto resaved = test::read_file(resaved_dir / (c.name + ".docx"));
    ASSERT_TRUE(resaved.has_value()) << c.name;
    EXPECT_EQ(read_back(*resaved), expected_back) << c.name;
    if (c.name == "heading-table-break") {
      const std::string prefix = (fs::path(LUMIDRA_ARTIFACT_DIR) / "docx-heading-table-break").string();
      ASSERT_EQ(run({"pdftoppm", "-png", "-r", "60", "-f", "1", "-l", "1", "-singlefile", pdf.string(), prefix}), 0);
      EXPECT_TRUE(fs::exists(prefix + ".png"));
    }
  }
}

}  // namespace
}  // namespace lumidra::skill_docx
