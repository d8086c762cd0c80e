/*
 * Renders a small Markdown-like dialect as a Word document and packs it as a ZIP archive in
 * memory. docx_body walks the lines and picks a block form for each, the inline helpers turn a
 * block's text into runs, and stored_zip joins the finished document with the two fixed parts a
 * reader needs to find it. User text reaches the XML through append_escaped, which keeps its
 * characters from being taken for markup. No clock or random value is used, so equal text gives
 * equal bytes, which the delivery digests rely on.
 */
#include "skill_docx/docx_writer.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/utf8.h"
#include "common/whitespace.h"

namespace lumidra::skill_docx {
namespace {

// Gives the main document its own type by an override, because the default for .xml says only that
// it is XML.
constexpr std::string_view kContentTypes =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/word/document.xml" )"
    R"(ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
    R"(</Types>)";

// Leads a reader from the package to the main document, so the target must match the entry name
// used in write_docx.
constexpr std::string_view kRels =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" )"
    R"(Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" )"
    R"(Target="word/document.xml"/>)"
    R"(</Relationships>)";

// Any edit that changes a part's length, even a stray space, stops the build until the number is
// changed on purpose. Changed bytes here would change the digest of each Word document.
static_assert(kContentTypes.size() == 412);
static_assert(kRels.size() == 280);

constexpr std::string_view kDocumentHead =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)";
// A4 in twentieths of a point, with margins of 1440, which is one inch. The section properties
// must be the last child of the body, hence their place in the tail.
constexpr std::string_view kDocumentTail =
    R"(<w:sectPr><w:pgSz w:w="11906" w:h="16838"/>)"
    R"(<w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440"/></w:sectPr></w:body></w:document>)";

// The page width of 11906 less two margins of 1440 leaves 9026; it has to change together with the
// tail above.
constexpr unsigned kTextWidthTwips = 9026;
// In half-points, indexed by level minus 1: level 1 is 18 pt, level 4 is 13 pt, levels 5 and 6 are
// both 12 pt.
constexpr std::array<unsigned, 6> kHeadingSizes{36, 32, 28, 26, 24, 24};

// XML 1.0 does not allow control characters below 0x20 other than these three, not even escaped,
// so one of them would make the document unreadable. The range 0x7f to 0x9f is legal there but is
// dropped too.
bool xml_allowed(char32_t cp) {
  if (cp < 0x20) return cp == '\t' || cp == '\n' || cp == '\r';
  if (cp >= 0x7f && cp <= 0x9f) return false;
  return cp != 0xfffe && cp != 0xffff;
}

void append_escaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const long decoded = decode_utf8_at(text, i, len);
    const char32_t cp = decoded < 0 ? U'\uFFFD' : static_cast<char32_t>(decoded);
    i += len;
    if (!xml_allowed(cp)) continue;
    switch (cp) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: append_utf8(out, cp);
    }
  }
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Length of the line-break tag at `pos`, or 0.
std::size_t break_tag_at(std::string_view text, std::size_t pos) {
  for (std::string_view tag : {std::string_view("<br>"), std::string_view("<br/>"), std::string_view("<br />")}) {
    // Callers pass a position inside the text, so the subtraction cannot wrap. A tag cut short by
    // the end of the text is no match.
    if (text.size() - pos < tag.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < tag.size() && same; ++k) same = ascii_lower(text[pos + k]) == tag[k];
    if (same) return tag.size();
  }
  return 0;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool only_of(std::string_view s, char c) {
  return std::all_of(s.begin(), s.end(), [c](char x) { return x == c; });
}

// `spacing` is attribute text and `indent` a whole element. Both go in unescaped, as does `runs`,
// so pass literals or finished runs, never user text. The schema fixes the order keepNext,
// spacing, ind.
std::string paragraph(bool keep_next, std::string_view spacing, std::string_view indent, std::string_view runs) {
  std::string p = "<w:p><w:pPr>";
  if (keep_next) p += "<w:keepNext/>";
  p += "<w:spacing ";
  p += spacing;
  p += "/>";
  p += indent;
  p += "</w:pPr>";
  p += runs;
  p += "</w:p>";
  return p;
}

// 1..6 for "# " .. "###### ", else 0.
std::size_t heading_level(std::string_view trimmed) {
  std::size_t n = 0;
  while (n < trimmed.size() && trimmed[n] == '#') ++n;
  // The line comes in trimmed, so a bare "# " arrives as "#" and is ordinary text, as are "#tag"
  // and a row of seven marks.
  if (n < 1 || n > 6 || n >= trimmed.size() || trimmed[n] != ' ') return 0;
  return n;
}

bool is_rule(std::string_view trimmed) {
  // Mixed marks such as "-*-" are no rule. Nor is "- - -", which docx_body takes for a list item.
  return trimmed.size() >= 3 && (only_of(trimmed, '-') || only_of(trimmed, '*') || only_of(trimmed, '_'));
}

bool is_numbered(std::string_view trimmed) {
  std::size_t n = 0;
  while (n < trimmed.size() && trimmed[n] >= '0' && trimmed[n] <= '9') ++n;
  // "12. x" matches; "1.x" and a bare "12." do not.
  return n > 0 && trimmed.substr(n, 2) == ". ";
}

bool is_fence(std::string_view trimmed) {
  return trimmed.size() >= 3 && (starts_with(trimmed, "```") || starts_with(trimmed, "~~~"));
}

// Returns views into `text`, which must outlive them. A final newline adds no empty last line:
// "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string table(const std::vector<std::string_view>& block) {
  std::vector<std::vector<std::string_view>> rows;
  for (std::string_view line : block) {
    if (!is_table_separator_row(line)) rows.push_back(split_table_cells(line));
  }
  // Separator rows are dropped wherever they stand, but only one in second place turns the first
  // kept row into a header.
  const bool header = block.size() >= 2 && is_table_separator_row(block[1]);
  // Starting at 1 keeps the division valid even when no row was kept. Three columns get 9026 / 3 =
  // 3008 twips each, the remainder being dropped.
  std::size_t columns = 1;
  for (const auto& r : rows) columns = std::max(columns, r.size());
  const std::string width = std::to_string(kTextWidthTwips / columns);

  // The pct type counts fiftieths of a percent, so 5000 is the full text width.
  std::string t = "<w:tbl><w:tblPr><w:tblW w:w=\"5000\" w:type=\"pct\"/><w:tblBorders>";
  for (std::string_view side : {"top", "left", "bottom", "right", "insideH", "insideV"}) {
    t += "<w:";
    t += side;
    t += " w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"BFBFBF\"/>";
  }
  t += "</w:tblBorders><w:tblCellMar><w:top w:w=\"60\" w:type=\"dxa\"/><w:left w:w=\"100\" w:type=\"dxa\"/>"
       "<w:bottom w:w=\"60\" w:type=\"dxa\"/><w:right w:w=\"100\" w:type=\"dxa\"/></w:tblCellMar></w:tblPr><w:tblGrid>";
  for (std::size_t c = 0; c < columns; ++c) t += "<w:gridCol w:w=\"" + width + "\"/>";
  t += "</w:tblGrid>";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const bool head = header && r == 0;
    t += "<w:tr>";
    if (head) t += "<w:trPr><w:tblHeader/></w:trPr>";
    for (std::size_t c = 0; c < columns; ++c) {
      // The widest row sets the column count, and shorter rows are filled up with empty cells.
      const std::string_view cell = c < rows[r].size() ? rows[r][c] : std::string_view();
      t += "<w:tc><w:tcPr>";
      if (head) t += "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"F2F2F2\"/>";
      t += "</w:tcPr><w:p><w:pPr><w:spacing w:after=\"0\"/></w:pPr>";
      t += docx_inline_runs(cell, head, 20u);
      t += "</w:p></w:tc>";
    }
    t += "</w:tr>";
  }
  // Without a paragraph between them, Word would join two tables that follow each other.
  t += "</w:tbl><w:p/>";
  return t;
}

// Low byte first, as ZIP requires, whatever the machine's own byte order.
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Holds views only, so the document string in write_docx must live until stored_zip returns.
struct Entry {
  std::string_view name, content;
};

// From "version needed" to "extra field length": the same in the local and
// the central header of a stored entry dated 1980-01-01 00:00.
void put_shared_fields(std::string& out, const Entry& e, std::uint32_t crc) {
  put16(out, 20);      // version needed
  put16(out, 0x0800);  // names in UTF-8
  put16(out, 0);       // stored
  put16(out, 0);       // time
  // Year 0 counted from 1980, month 1, day 1: (0 << 9) | (1 << 5) | 1 = 33.
  put16(out, 33);      // date
  put32(out, crc);
  // Compressed and original size, equal because stored data is not compressed.
  put32(out, static_cast<std::uint32_t>(e.content.size()));
  put32(out, static_cast<std::uint32_t>(e.content.size()));
  put16(out, static_cast<std::uint16_t>(e.name.size()));
  put16(out, 0);
}

std::string stored_zip(const std::array<Entry, 3>& entries) {
  // The end record takes 22 bytes. Each entry adds a local header of 30, a central one of 46, its
  // name twice and its content once.
  std::size_t total = 22;
  for (const Entry& e : entries) total += 30 + 46 + 2 * e.name.size() + e.content.size();
  std::string out;
  out.reserve(total);
  std::array<std::uint32_t, 3> crcs{}, offsets{};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    crcs[i] = static_cast<std::uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(e.content.data()), static_cast<uInt>(e.content.size())));
    // Taken before the header is written, because the central directory must point at the local
    // header and not at the data.
    offsets[i] = static_cast<std::uint32_t>(out.size());
    out += std::string_view("PK\x03\x04", 4);
    put_shared_fields(out, e, crcs[i]);
    out += e.name;
    out += e.content;
  }
  const auto directory_start = static_cast<std::uint32_t>(out.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    out += std::string_view("PK\x01\x02", 4);
    put16(out, 20);  // version made by
    put_shared_fields(out, e, crcs[i]);
    // Comment length, disk number and internal attributes, then the external attributes in four
    // bytes, all zero.
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put32(out, 0);
    put32(out, offsets[i]);
    out += e.name;
  }
  const auto directory_size = static_cast<std::uint32_t>(out.size() - directory_start);
  out += std::string_view("PK\x05\x06", 4);
  // Two disk numbers, then the entry count for this disk and in total. Both counts must follow the
  // size of the array.
  put16(out, 0);
  put16(out, 0);
  put16(out, 3);
  put16(out, 3);
  put32(out, directory_size);
  put32(out, directory_start);
  put16(out, 0);
  return out;
}

}  // namespace

// Builds one run, with its properties in the schema's order: rFonts, b, sz, szCs. Break tags close
// the text element and open another, so "a<br>b" becomes two texts with a break between them in
// the same run, in code as well.
std::string docx_runs(std::string_view text, bool bold, bool code, std::optional<unsigned> size) {
  std::string r = code ? R"(<w:r><w:rPr><w:rFonts w:ascii="Consolas" w:hAnsi="Consolas" w:eastAsia="Microsoft YaHei"/>)"
                       : R"(<w:r><w:rPr><w:rFonts w:ascii="Calibri" w:hAnsi="Calibri" w:eastAsia="Microsoft YaHei"/>)";
  if (bold) r += "<w:b/>";
  if (size) {
    const std::string v = std::to_string(*size);
    r += "<w:sz w:val=\"" + v + "\"/><w:szCs w:val=\"" + v + "\"/>";
  }
  // Without the preserve mark Word would drop blanks at either end, such as the indentation of
  // code.
  r += "</w:rPr><w:t xml:space=\"preserve\">";
  std::size_t segment = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t tag = text[i] == '<' ? break_tag_at(text, i) : 0;
    if (tag == 0) {
      // Moving by single bytes is enough, since "<" does not occur inside a longer UTF-8 sequence.
      ++i;
      continue;
    }
    append_escaped(r, text.substr(segment, i - segment));
    r += "</w:t><w:br/><w:t xml:space=\"preserve\">";
    i += tag;
    segment = i;
  }
  append_escaped(r, text.substr(segment));
  r += "</w:t></w:r>";
  return r;
}

// Backticks are dropped and bring no code font. Each "**" switches bold, so "a **b** c" gives a
// plain "a ", a bold "b" and a plain " c"; a marker left open keeps the rest bold. With base_bold
// set, the markers make no visible difference.
std::string docx_inline_runs(std::string_view text, bool base_bold, std::optional<unsigned> size) {
  std::string plain;
  plain.reserve(text.size());
  for (char c : text) {
    if (c != '`') plain.push_back(c);
  }
  std::string runs;
  bool bold_piece = false;
  std::string_view rest = plain;
  while (true) {
    const std::size_t marker = rest.find("**");
    const std::string_view piece = rest.substr(0, marker);
    if (!piece.empty()) runs += docx_runs(piece, base_bold || bold_piece, false, size);
    if (marker == std::string_view::npos) break;
    rest.remove_prefix(marker + 2);
    bold_piece = !bold_piece;
  }
  // Empty text, or markers alone such as "****", still yields one run.
  if (runs.empty()) runs = docx_runs("", base_bold, false, size);
  return runs;
}

// Takes at most one bar off each end, so "| a | b |" gives "a" and "b", while "| a ||" keeps an
// empty second cell. Even a blank line gives one cell, an empty one.
std::vector<std::string_view> split_table_cells(std::string_view line) {
  std::string_view rest = trim(line);
  if (!rest.empty() && rest.front() == '|') rest.remove_prefix(1);
  if (!rest.empty() && rest.back() == '|') rest.remove_suffix(1);
  std::vector<std::string_view> cells;
  while (true) {
    const std::size_t bar = rest.find('|');
    cells.push_back(trim(rest.substr(0, bar)));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  return cells;
}

// One dash per cell is enough and colons at the ends are ignored: "|:-:|---|" matches, a cell of
// ":" alone does not.
bool is_table_separator_row(std::string_view line) {
  const auto cells = split_table_cells(line);
  if (cells.empty()) return false;
  return std::all_of(cells.begin(), cells.end(), [](std::string_view cell) {
    while (!cell.empty() && cell.front() == ':') cell.remove_prefix(1);
    while (!cell.empty() && cell.back() == ':') cell.remove_suffix(1);
    return !cell.empty() && only_of(cell, '-');
  });
}

// The first test that fits decides the block. Consecutive text lines are not joined: each becomes
// its own paragraph, and blank lines outside code add nothing.
std::string docx_body(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  std::string body;
  bool in_code = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::string_view trimmed = trim(line);
    // The fence line itself is dropped, with any language word on it. Either mark closes a block
    // opened by the other, and a block left open runs to the end.
    if (is_fence(trimmed)) {
      in_code = !in_code;
    } else if (in_code) {
      // Uses the untrimmed line, to keep its indentation, and skips the inline pass, so backticks
      // and "**" stay visible.
      body += paragraph(false, R"(w:after="0")", "", docx_runs(line, false, true, 20u));
    } else if (trimmed.empty()) {
    } else if (trimmed.front() == '|') {
      std::vector<std::string_view> block{line};
      while (i + 1 < lines.size()) {
        const std::string_view next = trim(lines[i + 1]);
        if (next.empty() || next.front() != '|') break;
        // Moves the outer index along, so rows taken into the table are not visited again.
        block.push_back(lines[++i]);
      }
      body += table(block);
    } else if (const std::size_t level = heading_level(trimmed); level != 0) {
      body += paragraph(true, R"(w:before="240" w:after="120")", "",
                        docx_inline_runs(trim(trimmed.substr(level + 1)), true, kHeadingSizes[level - 1]));
    } else if (is_rule(trimmed)) {
      body += R"(<w:p><w:pPr><w:pBdr><w:bottom w:val="single" w:sz="6" w:space="1" w:color="BFBFBF"/></w:pBdr></w:pPr></w:p>)";
    } else if (starts_with(trimmed, "- ") || starts_with(trimmed, "* ") || starts_with(trimmed, "+ ")) {
      // The bullet is ordinary text with a hanging indent and not a Word list, so the package
      // needs no numbering part. Numbered lines likewise keep the number they were typed with.
      body += paragraph(false, R"(w:after="60")", R"(<w:ind w:left="420" w:hanging="240"/>)",
                        docx_runs("• ", false, false, std::nullopt) +
                            docx_inline_runs(trimmed.substr(2), false, std::nullopt));
    } else if (is_numbered(trimmed)) {
      body += paragraph(false, R"(w:after="60")", R"(<w:ind w:left="420" w:hanging="300"/>)",
                        docx_inline_runs(trimmed, false, std::nullopt));
    } else if (trimmed.front() == '>') {
      body += paragraph(false, R"(w:after="120")", R"(<w:ind w:left="420"/>)",
                        docx_inline_runs(trim(trimmed.substr(1)), false, std::nullopt));
    } else {
      body += paragraph(false, R"(w:after="120")", "", docx_inline_runs(trimmed, false, std::nullopt));
    }
  }
  if (body.empty()) body = "<w:p/>";
  return body;
}

Result<std::string> write_docx(std::string_view text) {
  if (text.size() > kMaxDocxTextBytes) return make_error("DOCX 文本不能超过 1 MiB。");
  std::string document(kDocumentHead);
  document += docx_body(text);
  document += kDocumentTail;
  return stored_zip({Entry{"[Content_Types].xml", kContentTypes}, Entry{"_rels/.rels", kRels},
                     Entry{"word/document.xml", document}});
}

}  // namespace lumidra::skill_docx
