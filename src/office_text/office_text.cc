/*
 * Extracts plain text from Word and Excel files held in memory. Both readers index the ZIP
 * container, read the XML parts they need and walk each part item by item, using a few flags to
 * decide which text belongs to the output. The Excel reader first loads the shared strings, the
 * relationships and the sheet list, because cells and sheets refer to them by number or id. Output
 * size is tested as the text grows, so an oversized document is refused without being collected in
 * full.
 */
#include "office_text/office_text.h"

#include <map>
#include <optional>
#include <vector>

#include "common/whitespace.h"
#include "office_text/xml.h"
#include "office_text/zip.h"

namespace lumidra::office_text {
namespace {

using Kind = XmlItem::Kind;

// Names are compared without a namespace prefix: Word's "w:t" has to arrive here as "t".
bool is(const XmlItem& item, Kind kind, std::string_view name) { return item.kind == kind && item.name == name; }

Result<std::string> read_part(const OfficeZipIndex& index, std::string_view name) {
  return read_zip_entry(index, name);
}

// A string's position in the table is the number cells use for it. A workbook without this part
// gets an empty table, which is enough as long as no cell refers to it.
Result<std::vector<std::string>> shared_strings(const OfficeZipIndex& index) {
  std::vector<std::string> table;
  if (!index.entries.count("xl/sharedStrings.xml")) return table;
  LUMIDRA_TRY(std::string part, read_part(index, "xl/sharedStrings.xml"));
  std::string buffer;
  bool in_text = false;
  LUMIDRA_CHECK(visit_xml_items(part, [&](const XmlItem& item) {
    // The buffer is cleared per entry, not per text element, so formatted runs are joined: runs
    // "ab" and "c" in one entry become "abc". An entry without text is still pushed, which keeps
    // later numbers right.
    if (is(item, Kind::kStart, "si")) buffer.clear();
    else if (is(item, Kind::kStart, "t")) in_text = true;
    else if (is(item, Kind::kEnd, "t")) in_text = false;
    else if (item.kind == Kind::kText && in_text) buffer += item.text;
    else if (is(item, Kind::kEnd, "si")) table.push_back(buffer);
    return ok_status();
  }));
  return table;
}

// Maps relationship ids to entry names in the ZIP. Incomplete and external relationships are left
// out here and become an error only if a sheet refers to one.
Result<std::map<std::string, std::string>> workbook_relationships(const OfficeZipIndex& index) {
  LUMIDRA_TRY(std::string part, read_part(index, "xl/_rels/workbook.xml.rels"));
  std::map<std::string, std::string> paths;
  LUMIDRA_CHECK(visit_xml_items(part, [&](const XmlItem& item) {
    if (!is(item, Kind::kStart, "Relationship")) return ok_status();
    const std::string* mode = item.attribute("TargetMode");
    if (mode && *mode == "External") return ok_status();
    const std::string* id = item.attribute("Id");
    const std::string* target = item.attribute("Target");
    if (!id || !target) return ok_status();
    std::string path;
    // Entry names have no leading slash. "/xl/worksheets/sheet1.xml" loses its slash, and the
    // relative "worksheets/sheet1.xml" gets "xl/" in front, so both lead to the same entry.
    if (target->size() > 3 && target->compare(0, 4, "/xl/") == 0) {
      path = target->substr(target->find_first_not_of('/'));
    } else {
      path = "xl/" + *target;
    }
    // If an id occurs twice, the later relationship replaces the earlier one.
    paths[*id] = std::move(path);
    return ok_status();
  }));
  return paths;
}

struct Sheet {
  std::string name;
  std::string path;
};

Result<std::vector<Sheet>> workbook_sheets(const OfficeZipIndex& index,
                                           const std::map<std::string, std::string>& relationships) {
  LUMIDRA_TRY(std::string part, read_part(index, "xl/workbook.xml"));
  std::vector<Sheet> sheets;
  LUMIDRA_CHECK(visit_xml_items(part, [&](const XmlItem& item) -> Status {
    if (!is(item, Kind::kStart, "sheet")) return ok_status();
    // This is the relationship id, written "r:id" in the file, and not the separate sheetId
    // attribute.
    const std::string* id = item.attribute("id");
    if (!id) return make_error("工作表关系缺失。");
    const std::string* name = item.attribute("name");
    auto rel = relationships.find(*id);
    if (rel == relationships.end()) return make_error("工作表路径缺失。");
    // Keeps the order of the workbook's sheet elements, which is the order of the output. A
    // missing name gets a generic label, while a missing relationship fails the document.
    sheets.push_back({name ? *name : std::string("工作表"), rel->second});
    return ok_status();
  }));
  return sheets;
}

// A shared-string index: decimal digits after at most one '+'.
std::optional<std::size_t> parse_index(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so the loop below
  // cannot overflow there. The sign is already gone: "+7" gives 7 and a lone "+" is refused.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

}  // namespace

Result<std::string> read_docx_text(std::string_view bytes) {
  LUMIDRA_TRY(OfficeZipIndex index, read_zip_index(bytes));
  LUMIDRA_TRY(std::string part, read_part(index, "word/document.xml"));
  std::string out;
  // Text counts only inside a `t` element, which keeps the whitespace between other elements out
  // of the result.
  bool in_text = false;
  LUMIDRA_CHECK(visit_xml_items(part, [&](const XmlItem& item) -> Status {
    const std::size_t before = out.size();
    switch (item.kind) {
      case Kind::kStart:
        if (item.name == "t") in_text = true;
        else if (item.name == "br") out += '\n';
        else if (item.name == "tab") out += '\t';
        break;
      case Kind::kEnd:
        if (item.name == "t") in_text = false;
        else if (item.name == "p" || item.name == "tr") out += '\n';
        else if (item.name == "tc") out += '\t';
        break;
      case Kind::kText:
        if (in_text) out += item.text;
        break;
    }
    // Tested only when the item added something. The limit is in bytes and inclusive: 2,097,152
    // passes and one more is refused.
    if (out.size() != before && out.size() > kMaxDocumentTextBytes) return make_error("文档正文超过 2 MiB，请拆分文档。");
    return ok_status();
  }));
  // Paragraph ends add newlines even when there is no text, so a document of images alone is not
  // empty but blank.
  if (is_blank(out)) return make_error("文档没有可读取正文；仅图片文档需要先识别文字。");
  return out;
}

Result<std::string> read_xlsx_text(std::string_view bytes) {
  LUMIDRA_TRY(OfficeZipIndex index, read_zip_index(bytes));
  LUMIDRA_TRY(std::vector<std::string> strings, shared_strings(index));
  LUMIDRA_TRY(auto relationships, workbook_relationships(index));
  LUMIDRA_TRY(std::vector<Sheet> sheets, workbook_sheets(index, relationships));
  // The count is tested before any worksheet part is read.
  if (sheets.size() < kMinSheets || sheets.size() > kMaxSheets) return make_error("工作表数量必须为 1–100。");

  std::string out;
  std::string reference, type, value;
  bool in_value = false, has_value = false;
  for (const Sheet& sheet : sheets) {
    out += "\n工作表：" + sheet.name + "\n";
    LUMIDRA_TRY(std::string part, read_part(index, sheet.path));
    in_value = false;
    LUMIDRA_CHECK(visit_xml_items(part, [&](const XmlItem& item) -> Status {
      // Reference, type and value are shared across cells, so each cell start resets them;
      // otherwise a cell without a type would inherit the previous one's.
      if (is(item, Kind::kStart, "c")) {
        const std::string* r = item.attribute("r");
        const std::string* t = item.attribute("t");
        reference = r ? *r : std::string();
        type = t ? *t : std::string();
        value.clear();
        has_value = false;
      } else if (item.kind == Kind::kStart && (item.name == "v" || item.name == "t")) {
        in_value = has_value = true;
      } else if (item.kind == Kind::kEnd && (item.name == "v" || item.name == "t")) {
        in_value = false;
      } else if (item.kind == Kind::kText) {
        if (in_value) value += item.text;
      } else if (is(item, Kind::kEnd, "c")) {
        // Each cell yields a line, even an empty one: a blank B2 becomes "B2\t\n".
        out += reference;
        out += '\t';
        // A styled cell left empty is a shared-string cell with no value at
        // all, as spreadsheet programs write it: nothing to look up.
        if (type == "s" && has_value) {
          auto at = parse_index(value);
          if (!at) return make_error("共享字符串编号无效。");
          // Numbers start at 0, so with three strings 2 is the last valid one and 3 is refused.
          if (*at >= strings.size()) return make_error("共享字符串编号越界。");
          out += strings[*at];
        } else {
          // Other types are written as stored, so a boolean cell appears as 1 or 0.
          out += value;
        }
        out += '\n';
      }
      // The limit covers all sheets together, including their headings.
      if (out.size() > kMaxDocumentTextBytes) return make_error("表格文字超过 2 MiB，请按工作表拆分。");
      return ok_status();
    }));
  }
  // There is no test for blank text as in the Word reader: a workbook with empty sheets returns
  // just the headings.
  return out;
}

}  // namespace lumidra::office_text
