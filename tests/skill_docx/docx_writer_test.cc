/*
 * Pins the DOCX writer's output down to the exact XML. The package tests unpack the result of
 * write_docx with a small ZIP reader kept here, which checks the archive structure on the way. The
 * other tests call docx_body and compare it with strings assembled by run and plain, so even a
 * changed attribute order in the writer shows up as a failure.
 */
#include "skill_docx/docx_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>

namespace lumidra::skill_docx {
namespace {

struct ZipEntry {
  std::string name, content;
  std::uint16_t time = 0, date = 0, method = 0, flags = 0;
  std::uint32_t crc = 0;
};

// Reads a little-endian number by starting at its last byte: the bytes 06 02 give 0x0206. at()
// throws on a position past the end, so a damaged archive cannot cause a read outside the buffer.
std::uint32_t le(std::string_view s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s.at(at + i));
  return v;
}

// Reads the archive through its central directory, as ZIP readers do.
std::vector<ZipEntry> read_zip(std::string_view zip) {
  std::vector<ZipEntry> out;
  // The end record is 22 bytes long when it carries no archive comment, so it must be the very
  // last thing in the file.
  const std::size_t end = zip.size() - 22;
  EXPECT_EQ(zip.substr(end, 4), std::string_view("PK\x05\x06", 4));
  const std::uint32_t count = le(zip, end + 10, 2);
  std::size_t at = le(zip, end + 16, 4);
  // The directory's recorded size must reach exactly to the end record, with no gap between them.
  EXPECT_EQ(le(zip, end + 12, 4), end - at);
  for (std::uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(zip.substr(at, 4), std::string_view("PK\x01\x02", 4));
    ZipEntry e;
    e.flags = le(zip, at + 8, 2);
    e.method = le(zip, at + 10, 2);
    e.time = le(zip, at + 12, 2);
    e.date = le(zip, at + 14, 2);
    e.crc = le(zip, at + 16, 4);
    // This is the uncompressed size. It can also serve as the length of the stored data because
    // the entries are not compressed, which the package test confirms through the method field.
    const std::uint32_t size = le(zip, at + 24, 4), name_len = le(zip, at + 28, 2);
    const std::uint32_t local = le(zip, at + 42, 4);
    e.name = std::string(zip.substr(at + 46, name_len));
    EXPECT_EQ(zip.substr(local, 4), std::string_view("PK\x03\x04", 4));
    EXPECT_EQ(le(zip, local + 14, 4), e.crc);
    EXPECT_EQ(zip.substr(local + 30, name_len), e.name);
    // The data begins right after the 30-byte local header and the name; an extra field there
    // would shift it and break the CRC check below.
    e.content = std::string(zip.substr(local + 30 + name_len, size));
    EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(e.content.data()), e.content.size()), e.crc) << e.name;
    out.push_back(std::move(e));
    // A directory record is 46 fixed bytes plus the name, as long as it has no extra field or
    // comment.
    at += 46 + name_len;
  }
  return out;
}

const std::string kSectPr =
    R"(<w:sectPr><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440"/></w:sectPr>)";
// The text goes in as it is, so callers pass it already escaped for XML. The size is in
// half-points: "36" is 18 pt. An empty size leaves out both size elements.
std::string run(std::string_view t, bool bold = false, std::string size = "") {
  std::string r = R"(<w:r><w:rPr><w:rFonts w:ascii="Calibri" w:hAnsi="Calibri" w:eastAsia="Microsoft YaHei"/>)";
  if (bold) r += "<w:b/>";
  if (!size.empty()) r += "<w:sz w:val=\"" + size + "\"/><w:szCs w:val=\"" + size + "\"/>";
  return r + "</w:rPr><w:t xml:space=\"preserve\">" + std::string(t) + "</w:t></w:r>";
}
// Wraps ready-made runs in an ordinary body paragraph, which is also what unrecognised markup is
// expected to become.
std::string plain(std::string_view runs) {
  return R"(<w:p><w:pPr><w:spacing w:after="120"/></w:pPr>)" + std::string(runs) + "</w:p>";
}

TEST(DocxWriter, PackageEntriesAndTheEmptyBody) {
  auto docx = write_docx("");
  ASSERT_TRUE(docx.ok());
  auto entries = read_zip(*docx);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "[Content_Types].xml");
  EXPECT_EQ(entries[1].name, "_rels/.rels");
  EXPECT_EQ(entries[2].name, "word/document.xml");
  EXPECT_EQ(entries[0].content.size(), 412u);
  EXPECT_EQ(entries[1].content.size(), 280u);
  for (const auto& e : entries) {
    EXPECT_EQ(e.method, 0);
    // Bit 11 of the flags marks the entry name as UTF-8.
    EXPECT_EQ(e.flags, 0x0800);
    EXPECT_EQ(e.time, 0);
    // In the DOS date format 33 is 1 January 1980: day 1 plus month 1 shifted left by five, with
    // year offset 0. The fixed stamp keeps the clock out of the file, so equal text can give equal
    // bytes, as the last check of this test requires.
    EXPECT_EQ(e.date, 33);
  }
  EXPECT_EQ(entries[2].content,
            R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p/>)" +
                kSectPr + "</w:body></w:document>");
  EXPECT_EQ(docx_body("\n  \r\n\t\n"), "<w:p/>");
  EXPECT_EQ(*write_docx("a\nb"), *write_docx("a\nb"));
}

TEST(DocxWriter, SizeLimit) {
  // The limit is inclusive and applies to the source text, not to the finished archive.
  EXPECT_TRUE(write_docx(std::string(kMaxDocxTextBytes, 'a')).ok());
  auto over = write_docx(std::string(kMaxDocxTextBytes + 1, 'a'));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.message(), "DOCX 文本不能超过 1 MiB。");
}

TEST(DocxWriter, LineKinds) {
  struct Case {
    std::string text, body;
  };
  const std::string rule =
      R"(<w:p><w:pPr><w:pBdr><w:bottom w:val="single" w:sz="6" w:space="1" w:color="BFBFBF"/></w:pBdr></w:pPr></w:p>)";
  // Left open without the closing paragraph tag, so that each case can add the item's text as a
  // second run after the bullet.
  const std::string bullet_head =
      R"(<w:p><w:pPr><w:spacing w:after="60"/><w:ind w:left="420" w:hanging="240"/></w:pPr>)" + run("• ");
  // Many cases are near misses that must stay plain text: seven # marks, a mark without a space
  // after it, or "12)" in place of "12.". "---" is a rule, but "- - -" is a bullet whose text is
  // "- -". The last case shows that the ideographic and no-break spaces are trimmed as well.
  const std::vector<Case> cases = {
      {"# Title", R"(<w:p><w:pPr><w:keepNext/><w:spacing w:before="240" w:after="120"/></w:pPr>)" +
                      run("Title", true, "36") + "</w:p>"},
      {"###   Three  ", R"(<w:p><w:pPr><w:keepNext/><w:spacing w:before="240" w:after="120"/></w:pPr>)" +
                            run("Three", true, "28") + "</w:p>"},
      {"####### Seven", plain(run("####### Seven"))},
      {"#Title", plain(run("#Title"))},
      {"###", plain(run("###"))},
      {"***", rule},
      {"---", rule},
      {"___", rule},
      {"- - -", bullet_head + run("- -") + "</w:p>"},
      {"* * *", bullet_head + run("* *") + "</w:p>"},
      {"-word", plain(run("-word"))},
      {"12. Twelve", R"(<w:p><w:pPr><w:spacing w:after="60"/><w:ind w:left="420" w:hanging="300"/></w:pPr>)" +
                         run("12. Twelve") + "</w:p>"},
      {"12.Twelve", plain(run("12.Twelve"))},
      {"12) Twelve", plain(run("12) Twelve"))},
      {">  quoted ", R"(<w:p><w:pPr><w:spacing w:after="120"/><w:ind w:left="420"/></w:pPr>)" + run("quoted") +
                         "</w:p>"},
      {"\xe3\x80\x80 indented \xc2\xa0", plain(run("indented"))},
  };
  for (const Case& c : cases) EXPECT_EQ(docx_body(c.text), c.body) << c.text;
}

TEST(DocxWriter, InlineMarkup) {
  EXPECT_EQ(docx_body("a **b** c"), plain(run("a ") + run("b", true) + run(" c")));
  // Bold that is never closed runs to the end of the line.
  EXPECT_EQ(docx_body("a **b c"), plain(run("a ") + run("b c", true)));
  EXPECT_EQ(docx_body("use `code` here"), plain(run("use code here")));
  // Markup with nothing inside still gives one run with empty text.
  EXPECT_EQ(docx_body("**``**"), plain(run("")));
  EXPECT_EQ(docx_body("one<BR/>two"),
            plain(R"(<w:r><w:rPr><w:rFonts w:ascii="Calibri" w:hAnsi="Calibri" w:eastAsia="Microsoft YaHei"/></w:rPr>)"
                  R"(<w:t xml:space="preserve">one</w:t><w:br/><w:t xml:space="preserve">two</w:t></w:r>)"));
  // "<br >" is not taken as a break and is escaped like any other tag, while "<Br />" is one. A
  // break at the very end is still followed by an empty text element.
  EXPECT_EQ(docx_body("<b>x</b> <br > <Br />"),
            plain(R"(<w:r><w:rPr><w:rFonts w:ascii="Calibri" w:hAnsi="Calibri" w:eastAsia="Microsoft YaHei"/></w:rPr>)"
                  R"(<w:t xml:space="preserve">&lt;b&gt;x&lt;/b&gt; &lt;br &gt; </w:t><w:br/><w:t xml:space="preserve"></w:t></w:r>)"));
  // The length 11 is passed explicitly because the text contains a NUL, where a plain C string
  // would end. The NUL, the form feed and U+0085 are dropped; the tab stays.
  EXPECT_EQ(docx_body(std::string("a&b\"'\0\f\tz\xc2\x85", 11)), plain(run("a&amp;b&quot;&apos;\tz")));
}

TEST(DocxWriter, CodeBlocksKeepTheirText) {
  auto code = [](std::string_view t) {
    return R"(<w:p><w:pPr><w:spacing w:after="0"/></w:pPr><w:r><w:rPr><w:rFonts w:ascii="Consolas" w:hAnsi="Consolas" w:eastAsia="Microsoft YaHei"/><w:sz w:val="20"/><w:szCs w:val="20"/></w:rPr><w:t xml:space="preserve">)" +
           std::string(t) + "</w:t></w:r></w:p>";
  };
  // Inside the fence each line becomes its own paragraph, blank ones included, and headings and
  // bold are left as typed. The "cpp" after the opening fence is not shown.
  EXPECT_EQ(docx_body("```cpp\n  # not heading\n\n**x** `y`\n```\nafter"),
            code("  # not heading") + code("") + code("**x** `y`") + plain(run("after")));
  // A fence that is never closed lasts to the end of the text, and <br> still breaks the line
  // inside it.
  EXPECT_EQ(docx_body("~~~\na<br>b"),
            R"(<w:p><w:pPr><w:spacing w:after="0"/></w:pPr><w:r><w:rPr><w:rFonts w:ascii="Consolas" w:hAnsi="Consolas" w:eastAsia="Microsoft YaHei"/><w:sz w:val="20"/><w:szCs w:val="20"/></w:rPr><w:t xml:space="preserve">a</w:t><w:br/><w:t xml:space="preserve">b</w:t></w:r></w:p>)");
}

TEST(DocxWriter, Tables) {
  EXPECT_EQ(split_table_cells(" | a | b | "), (std::vector<std::string_view>{"a", "b"}));
  // Only the outer pipes are optional edges; two pipes together inside a row enclose an empty
  // cell.
  EXPECT_EQ(split_table_cells("|a||b"), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_TRUE(is_table_separator_row("|:--|:-:|--:|"));
  EXPECT_FALSE(is_table_separator_row("|--|x|"));
  // The cells are "--" and an empty one, and the empty cell is enough to stop the row being a
  // separator.
  EXPECT_FALSE(is_table_separator_row("|--||"));

  const std::string body = docx_body("| A | B |\n| --- | :-: |\n| 1 |");
  const std::string cell_open = "<w:tc><w:tcPr>";
  auto cell = [&](std::string_view t, bool head) {
    return cell_open + (head ? R"(<w:shd w:val="clear" w:color="auto" w:fill="F2F2F2"/>)" : "") +
           R"(</w:tcPr><w:p><w:pPr><w:spacing w:after="0"/></w:pPr>)" + run(t, head, "20") + "</w:p></w:tc>";
  };
  std::string expected = R"(<w:tbl><w:tblPr><w:tblW w:w="5000" w:type="pct"/><w:tblBorders>)";
  for (const char* side : {"top", "left", "bottom", "right", "insideH", "insideV"}) {
    expected += std::string("<w:") + side + R"( w:val="single" w:sz="4" w:space="0" w:color="BFBFBF"/>)";
  }
  // The page is 11906 wide with margins of 1440 on both sides, which leaves 9026, or 4513 for each
  // of two columns.
  expected += R"(</w:tblBorders><w:tblCellMar><w:top w:w="60" w:type="dxa"/><w:left w:w="100" w:type="dxa"/><w:bottom w:w="60" w:type="dxa"/><w:right w:w="100" w:type="dxa"/></w:tblCellMar></w:tblPr>)"
              R"(<w:tblGrid><w:gridCol w:w="4513"/><w:gridCol w:w="4513"/></w:tblGrid>)";
  expected += "<w:tr><w:trPr><w:tblHeader/></w:trPr>" + cell("A", true) + cell("B", true) + "</w:tr>";
  // The second row has one cell for two columns and is filled up with an empty one. An empty
  // paragraph follows the table.
  expected += "<w:tr>" + cell("1", false) + cell("", false) + "</w:tr></w:tbl><w:p/>";
  EXPECT_EQ(body, expected);

  // A separator makes a header only as the second row. Here it is the third, so no header is
  // marked, yet the separator row itself is still left out.
  const std::string no_header = docx_body("|a|\n|b|\n|---|\n|c|");
  EXPECT_EQ(no_header.find("tblHeader"), std::string::npos);
  EXPECT_EQ(no_header.find("---"), std::string::npos);
  EXPECT_NE(no_header.find("<w:gridCol w:w=\"9026\"/>"), std::string::npos);

  // With separators alone no row remains, but the table and its single-column grid are still
  // written.
  const std::string only_separators = docx_body("|---|\n|:-:|");
  EXPECT_NE(only_separators.find(R"(<w:tblGrid><w:gridCol w:w="9026"/></w:tblGrid></w:tbl><w:p/>)"), std::string::npos);
  EXPECT_EQ(only_separators.find("<w:tr>"), std::string::npos);
}

}  // namespace
}  // namespace lumidra::skill_docx
