#pragma once
// Markdown-like artifact text to a minimal Word document: three parts
// ("[Content_Types].xml", "_rels/.rels", "word/document.xml") in a stored ZIP,
// all formatting written directly on paragraphs and runs. The bytes are fixed
// (no timestamps, no compression), so the same text always gives the same
// file and a repeated delivery finds its earlier copy identical.
//
// Lines: fences (``` or ~~~) toggle code blocks; otherwise blank lines are
// skipped, "|" lines form tables, "# " .. "###### " headings, ---/***/___
// rules, "- " / "* " / "+ " bullets, "1. " numbered items, ">" quotes, and
// anything else a plain paragraph. Inline: "**" toggles bold, backticks are
// dropped, <br> (any case, with or without "/") breaks the line.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace lumidra::skill_docx {

inline constexpr std::size_t kMaxDocxTextBytes = 1'048'576;

// The document's bytes, or "DOCX 文本不能超过 1 MiB。".
Result<std::string> write_docx(std::string_view text);

// The pieces, exposed for tests.
std::string docx_runs(std::string_view text, bool bold, bool code, std::optional<unsigned> size);
std::string docx_inline_runs(std::string_view text, bool base_bold, std::optional<unsigned> size);
std::vector<std::string_view> split_table_cells(std::string_view line);
bool is_table_separator_row(std::string_view line);
// The body of "word/document.xml" for `text` (what goes before w:sectPr).
std::string docx_body(std::string_view text);

}  // namespace lumidra::skill_docx
