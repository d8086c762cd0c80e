/*
 * Checks the text pulled out of Word and Excel files, using both sample files from the test data
 * directory and packages built in memory. Small wrappers turn a reader's result into one string,
 * with failures marked by a prefix, so most tests are tables of input and expected string. The
 * samples show whole documents, while the built packages isolate one rule at a time: element
 * handling, string indexes, sheet relationships and the size limit. Expected strings spell out
 * every tab and line feed, since the layout is part of what callers get.
 */
#include "office_text/office_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "office_text/office_files.h"
#include "office_text/zip.h"

namespace lumidra::office_text {
namespace {

using test::make_docx;
using test::make_xlsx;
using test::make_zip;

// Binary mode keeps the bytes of the archive as they are. A file that cannot be opened yields an
// empty string, so it shows up as a mismatch in the test that asked for it.
std::string testdata(const std::string& relative) {
  std::ifstream in(std::string(LUMIDRA_TESTDATA_DIR) + "/" + relative, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The "error: " prefix lets one comparison cover success and failure and keeps a message from
// passing as document text.
std::string docx(const std::string& bytes) {
  auto r = read_docx_text(bytes);
  return r.ok() ? *r : "error: " + r.message();
}

std::string xlsx(const std::string& bytes) {
  auto r = read_xlsx_text(bytes);
  return r.ok() ? *r : "error: " + r.message();
}

// Expected when a document opens properly but holds nothing except blank text, empty cells or
// pictures.
constexpr const char* kNoBody = "error: 文档没有可读取正文；仅图片文档需要先识别文字。";

TEST(DocxText, DocumentsFromWord) {
  struct Case {
    const char* file;
    std::string expected;
  };
  const Case cases[] = {
      {"docx/par-known-paragraphs.docx", "Heading Paragraph\nNormal paragraph\n"},
      {"docx/par-hyperlinks.docx",
       "No hyperlinks\nOne awesome hyperlink.\nThree hyperlinks: the first one here, the second one, and the "
       "third.\n"},
      {"docx/comments-rich-para.docx",
       "Document text\n\nSome text worthy of note.\n\nOther document text.\n\nOther text worthy of note.\n\n"
       "Paragraph 5\n\nParagraph 6\n\nParagraph 7\n\n"},
      // Tables: each cell's paragraph ends with a line feed, each cell with a tab, each row with a line feed.
      {"docx/blk-paras-and-tables.docx",
       "\n\t\n\t\n\n\t\n\t\nLorem ipsum dolor sit amet, consectetur adipiscing elit.\nText before\nTable\n\t\n"
       "Between\n\t\nText after\n\t\nDonec semper facilisis metus finibus malesuada.\n\n\t\n\n"},
      // Only empty paragraphs or empty cells.
      {"docx/doc-word-default-blank.docx", kNoBody},
      {"docx/tbl-2x2-table.docx", kNoBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(docx(testdata(c.file)), c.expected);
  }
}

TEST(DocxText, Structure) {
  struct Case {
    const char* what;
    std::string body;
    std::string expected;
  };
  // For the table row, cell A gives "A", a line feed and a tab, cell B the same, and the row end
  // adds one more line feed. Tab elements count wherever they stand, so two tab stop definitions
  // in the paragraph properties put two tabs before X. Text is taken from t elements, including
  // the equation's m:t, but not from delText or instrText.
  const Case cases[] = {
      {"two paragraphs", "<w:p><w:r><w:t>一</w:t></w:r></w:p><w:p><w:r><w:t>二</w:t></w:r></w:p>", "一\n二\n"},
      {"table row",
       "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>A</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>B</w:t></w:r></w:p></w:tc>"
       "</w:tr></w:tbl>",
       "A\n\tB\n\t\n"},
      {"escaped text", "<w:p><w:r><w:t>A &amp; B</w:t></w:r></w:p>", "A & B\n"},
      {"blanks kept", "<w:p><w:r><w:t xml:space=\"preserve\"> x </w:t></w:r></w:p>", " x \n"},
      {"tab stops count", "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"1\"/><w:tab w:val=\"left\" w:pos=\"2\"/>"
                          "</w:tabs></w:pPr><w:r><w:t>X</w:t></w:r></w:p>",
       "\t\tX\n"},
      {"breaks and tabs", "<w:p><w:r><w:t>a</w:t><w:br/><w:t>b</w:t><w:tab/><w:t>c</w:t></w:r></w:p>", "a\nb\tc\n"},
      {"deleted and field text left out",
       "<w:p><w:del><w:r><w:delText>gone</w:delText></w:r></w:del><w:r><w:instrText>PAGE</w:instrText>"
       "<w:t>kept</w:t></w:r></w:p>",
       "kept\n"},
      {"equation text counts", "<w:p><m:oMath xmlns:m=\"m\"><m:r><m:t>x=1</m:t></m:r></m:oMath></w:p>", "x=1\n"},
      {"pictures only", "<w:p><w:r><w:drawing/></w:r></w:p><w:p/>", kNoBody},
      {"ideographic space only", "<w:p><w:r><w:t>\xE3\x80\x80</w:t></w:r></w:p>", kNoBody},
      {"a DTD in the body", "<!DOCTYPE x>", "error: 文档包含不受支持的 DTD。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(docx(make_docx(c.body)), c.expected);
  }
  // Here the DTD stands before the root element, where a well-formed file would have it; the table
  // case above puts it inside the body. Both must give the same refusal.
  std::string with_dtd = make_zip({{"word/document.xml", "<!DOCTYPE w:document><w:document/>", true}});
  EXPECT_EQ(docx(with_dtd), "error: 文档包含不受支持的 DTD。");
  // This is a valid archive that merely lacks the main part, so the message names the part. Plain
  // text, tried next, is not an archive at all and gets the general message.
  EXPECT_EQ(docx(make_zip({{"word/other.xml", "<a/>"}})), "error: Office 文件缺少 word/document.xml。");
  EXPECT_EQ(docx("plain text"), "error: 不是完整的 DOCX/XLSX 文件，或文件已加密。");
}

TEST(DocxText, BodyLimit) {
  auto paragraph_of = [](std::size_t bytes) { return "<w:p><w:r><w:t>" + std::string(bytes, 'a') + "</w:t></w:r></w:p>"; };
  // 2 MiB of text including the paragraph's line feed passes; one byte more does not.
  EXPECT_EQ(docx(make_docx(paragraph_of(kMaxDocumentTextBytes - 1))).size(), kMaxDocumentTextBytes);
  EXPECT_EQ(docx(make_docx(paragraph_of(kMaxDocumentTextBytes))), "error: 文档正文超过 2 MiB，请拆分文档。");
  // A malformed end of the part still wins over the limit reached before it.
  std::string late_fault = paragraph_of(kMaxDocumentTextBytes) + "<w:p>&custom;</w:p>";
  // The entity comes after the text has already passed the limit, so the reader has to keep
  // parsing to the end of the part before it reports the size.
  EXPECT_EQ(docx(make_docx(late_fault)), "error: 不支持文档自定义实体。");
}

TEST(XlsxText, WorkbooksFromSpreadsheetPrograms) {
  struct Case {
    const char* file;
    std::string expected;
  };
  // Values come out as stored, not as a spreadsheet would show them: in testcelltypes the date is
  // 40543, the boolean is 1 and the formula gives its result, 30. A cell that is present but empty
  // still gets a line, such as A3 in merged_cells, while a cell missing from the file gets none,
  // such as A1 in empty_cells.
  const Case cases[] = {
      {"xlsx/googleDocsTest.xlsx",
       "\n工作表：Sheet1\nA1\tThis is a test spreadsheet\nB1\tIt has a couple of columns\nA2\tas well as a couple of "
       "rows\nB2\thello hello\n"},
      {"xlsx/original.xlsx", "\n工作表：Tabelle1\nA1\tColumn A\nB1\tColumn B\nC1\tColumn C\nA2\t1\nA3\t2\nA4\t3\nA5\t4\n"},
      {"xlsx/testfile.xlsx",
       "\n工作表：Tabelle1\nA1\tFoo\nB1\tBar\nA2\tBaz\nB2\tQuuk\n\n工作表：Tabelle2\n\n工作表：Tabelle3\n"},
      {"xlsx/testcelltypes.xlsx",
       "\n工作表：Sheet1\nA1\thello world\nB1\tstring\nA2\t日本語ニホンゴ\nB2\tstring\nA3\t12345\nB3\tint\nA4\t1.024\n"
       "B4\tfloat\nA5\t40543\nB5\tdate\nA6\t1\nB6\tbool\nA7\t30\nB7\tformula\nA8\t#DIV/0!\nB8\terror\n"},
      {"xlsx/empty_cells.xlsx",
       "\n工作表：Sheet1\nB1\tB1\nC1\tC1\nD1\tD1\nA2\tA2\nC2\tC2\nD2\tD2\nA3\tA3\nB3\tB3\nD3\tD3\nA4\tA4\nB4\tB4\n"
       "C4\tC4\n"},
      {"xlsx/merged_cells.xlsx",
       "\n工作表：Sheet1\nA1\tDate\nB1\tProduct\nC1\tQuantity\nA2\t01.01.2016\nB2\tA\nC2\t4.0\nA3\t\nB3\tB\nC3\t23.0\n"
       "A4\t02.01.2016\nB4\tA\nC4\t1.0\nA5\t\nB5\tC\nC5\t5.0\nA6\t03.01.2016\nB6\tB\nC6\t9.0\nA7\t31.12.2017\n"
       "B7\tHappy New Year!\nC7\t\n"},
      {"xlsx/macExcelTest.xlsx", "\n工作表：普通技能\nA1\t编号\n"},
      {"xlsx/wpsBlankLineTest.xlsx", "\n工作表：Sheet1\nA1\t编号\nA3\t编号\nC5\t编号\n"},
      {"xlsx/badfile_noWorkbookRels.xlsx", "error: Office 文件缺少 xl/_rels/workbook.xml.rels。"},
      {"xlsx/badfile_noWorksheets.xlsx", "error: Office 文件缺少 xl/worksheets/sheet1.xml。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(xlsx(testdata(c.file)), c.expected);
  }
}

TEST(XlsxText, LargerWorkbooks) {
  // Inline strings, cells without values, rich text: every cell a line in document order.
  std::string inline_text = xlsx(testdata("xlsx/inlineStrings.xlsx"));
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this string.
  EXPECT_EQ(inline_text.rfind("\n工作表：Activity by Day\nB1\tHL Retail - North America - Activity by Day - MTD\nH1\t\n", 0), 0u);
  EXPECT_NE(inline_text.find("\nB10\tDate\nC10\tCampaign\nD10\tImpressions\n"), std::string::npos);
  EXPECT_EQ(std::count(inline_text.begin(), inline_text.end(), '\n'), 330);
  // A Numbers export: 19 columns × 123 rows of cells, nearly all empty.
  std::string numbers = xlsx(testdata("xlsx/macNumbersTest.xlsx"));
  EXPECT_EQ(numbers.rfind("\n工作表：主动技能\nA1\t编号\nB1\t\n", 0), 0u);
  // 19 × 123 is 2337 cell lines, and the heading adds two line feeds, one before and one after it.
  EXPECT_EQ(std::count(numbers.begin(), numbers.end(), '\n'), 2339);
  // S is the 19th column, so S123 is the last cell of the grid; finding it shows that empty cells
  // are kept to the end.
  EXPECT_NE(numbers.find("\nS123\t\n"), std::string::npos);
}

TEST(XlsxText, NamespacedWorkbook) {
  // Every element carries the prefix "x:", and local names match all the same; the shared-string
  // cells without a value (<x:c r="C2" s="3" t="s"/>) are styled empty cells.
  const std::string text = xlsx(testdata("xlsx/namespaced.xlsx"));
  EXPECT_EQ(text.rfind("\n工作表：Sheet1\nA1\tw\nB1\tw\n", 0), 0u) << text;
  EXPECT_NE(text.find("\nB2\tw\nC2\t\nD2\t\nE2\tw\n"), std::string::npos) << text;
  // The sheet ends in empty cells, which must still be written out with their reference and a tab.
  EXPECT_TRUE(text.ends_with("\nL3\t\nM3\t\n")) << text;
}

TEST(XlsxText, Cells) {
  // Shows both kinds of value side by side: A1 holds an index into the string table, B1 holds the
  // number itself.
  EXPECT_EQ(xlsx(make_xlsx({{"Sheet1", R"(<row><c r="A1" t="s"><v>0</v></c><c r="B1"><v>42</v></c></row>)"}}, {"Name"})),
            "\n工作表：Sheet1\nA1\tName\nB1\t42\n");
  struct Case {
    const char* what;
    std::string cells;
    std::string expected;
  };
  // The table passed in below is a, b, c and indexes count from zero, so +2 gives c and 3 is one
  // past the end. A leading plus is accepted but a blank is not. A missing value element means an
  // empty cell, whereas a value element with nothing in it is an invalid index.
  const Case cases[] = {
      {"index with plus", R"(<c r="A1" t="s"><v>+2</v></c>)", "\n工作表：S\nA1\tc\n"},
      {"index past the table", R"(<c r="A1" t="s"><v>3</v></c>)", "error: 共享字符串编号越界。"},
      {"index with a blank", R"(<c r="A1" t="s"><v> 1</v></c>)", "error: 共享字符串编号无效。"},
      {"no value: an empty cell", R"(<c r="A1" s="3" t="s"/>)", "\n工作表：S\nA1\t\n"},
      {"an empty value", R"(<c r="A1" t="s"><v></v></c>)", "error: 共享字符串编号无效。"},
      {"inline string", R"(<c r="A1" t="inlineStr"><is><t>in</t></is></c>)", "\n工作表：S\nA1\tin\n"},
      {"formula kept out", R"(<c r="A1"><f>1+1</f><v>2</v></c>)", "\n工作表：S\nA1\t2\n"},
      {"no reference", R"(<c><v>7</v></c>)", "\n工作表：S\n\t7\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // These cells sit directly in the sheet data with no row element around them, so the reader
    // must not insist on rows.
    EXPECT_EQ(xlsx(make_xlsx({{"S", c.cells}}, {"a", "b", "c"})), c.expected);
  }
  // No strings are given, so the package has no string table part. That alone is no error; the
  // failure comes from index 0 having nothing to point at.
  EXPECT_EQ(xlsx(make_xlsx({{"S", R"(<c r="A1" t="s"><v>0</v></c>)"}})), "error: 共享字符串编号越界。");
  // An empty name makes the builder leave the attribute out, and the heading falls back to the
  // generic word for a worksheet.
  EXPECT_EQ(xlsx(make_xlsx({{"", ""}})), "\n工作表：工作表\n");
}

TEST(XlsxText, SheetsAndRelationships) {
  std::vector<test::SheetSpec> hundred(100, {"s", ""});
  const std::string headings = xlsx(make_xlsx(hundred));
  // Each empty sheet gives only its heading, which has a line feed on both sides: 100 × 2 = 200.
  EXPECT_EQ(std::count(headings.begin(), headings.end(), '\n'), 200);
  hundred.push_back({"s", ""});
  // 101 sheets and none at all fall just outside the two ends of the allowed range.
  EXPECT_EQ(xlsx(make_xlsx(hundred)), "error: 工作表数量必须为 1–100。");
  EXPECT_EQ(xlsx(make_xlsx({})), "error: 工作表数量必须为 1–100。");

  // Builds a workbook with free choice of sheet and relationship elements. Only a.xml has a cell,
  // so an A1 line in the result proves which part was read.
  auto workbook_with = [](const std::string& sheets, const std::string& rels) {
    return make_zip({{"xl/workbook.xml", "<workbook xmlns:r=\"r\"><sheets>" + sheets + "</sheets></workbook>", true},
                     {"xl/_rels/workbook.xml.rels", "<Relationships>" + rels + "</Relationships>", true},
                     {"xl/worksheets/a.xml", "<worksheet><sheetData><c r=\"A1\"><v>1</v></c></sheetData></worksheet>"},
                     {"xl/ext.xml", "<worksheet/>"}});
  };
  // The sheet has no relationship id at all. In the next check it has one, rId9, but no
  // relationship carries that id, which gives a different message.
  EXPECT_EQ(xlsx(workbook_with(R"(<sheet name="x"/>)", "")), "error: 工作表关系缺失。");
  EXPECT_EQ(xlsx(workbook_with(R"(<sheet name="x" r:id="rId9"/>)", R"(<Relationship Id="rId1" Target="worksheets/a.xml"/>)")),
            "error: 工作表路径缺失。");
  const std::string one_cell = "\n工作表：x\nA1\t1\n";
  // A target with a leading slash counts from the package root, and one without it from the xl
  // folder, so this and the next form reach the same part.
  EXPECT_EQ(xlsx(workbook_with(R"(<sheet name="x" r:id="rId1"/>)", R"(<Relationship Id="rId1" Target="/xl/worksheets/a.xml"/>)")),
            one_cell);
  EXPECT_EQ(xlsx(workbook_with(R"(<sheet name="x" r:id="rId1"/>)", R"(<Relationship Id="rId1" Target="worksheets/a.xml"/>)")),
            one_cell);
  // An external relationship is not a sheet path; a later one with the same id replaces an earlier.
  EXPECT_EQ(xlsx(workbook_with(R"(<sheet name="x" r:id="rId1"/>)",
                               R"(<Relationship Id="rId1" Target="worksheets/a.xml"/><Relationship Id="rId1" TargetMode="External" Target="http://x"/>)")),
            one_cell);
  // ext.xml exists but has no cells, so if the first relationship won, the A1 line would be
  // missing.
  EXPECT_EQ(xlsx(workbook_with(R"(<sheet name="x" r:id="rId1"/>)",
                               R"(<Relationship Id="rId1" Target="ext.xml"/><Relationship Id="rId1" Target="worksheets/a.xml"/>)")),
            one_cell);
  // The message gives the resolved name with the xl folder in front, not the target as written.
  EXPECT_EQ(xlsx(workbook_with(R"(<sheet name="x" r:id="rId1"/>)", R"(<Relationship Id="rId1" Target="missing.xml"/>)")),
            "error: Office 文件缺少 xl/missing.xml。");
}

TEST(XlsxText, TextLimit) {
  // Each cell line is "A1\t" + value + "\n"; the heading "\n工作表：S\n" is 14 bytes.
  const std::size_t heading = std::string("\n工作表：S\n").size();
  // The 4 is the rest of the cell line: two bytes for A1, the tab and the line feed. What remains
  // is the longest value that still fits.
  const std::size_t value = kMaxDocumentTextBytes - heading - 4;
  std::string exact = "<c r=\"A1\"><v>" + std::string(value, '9') + "</v></c>";
  EXPECT_EQ(xlsx(make_xlsx({{"S", exact}})).size(), kMaxDocumentTextBytes);
  // One more digit puts the text a single byte over, so this pair of checks pins the limit
  // exactly.
  std::string over = "<c r=\"A1\"><v>" + std::string(value + 1, '9') + "</v></c>";
  EXPECT_EQ(xlsx(make_xlsx({{"S", over}})), "error: 表格文字超过 2 MiB，请按工作表拆分。");
}

}  // namespace
}  // namespace lumidra::office_text
