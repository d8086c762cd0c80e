/*
 * Builds ZIP archives byte by byte in memory, and small Word and Excel packages on top of them.
 * The ZIP writer makes one pass over the members: local header and data go straight to the output
 * while the matching central directory record is gathered in a second string, which is appended
 * after the last member and closed by the end record. The package makers only assemble XML text
 * and a member list and pass them on. Nothing is checked for consistency, so overridden fields
 * reach the output exactly as given.
 */
#include "office_text/office_files.h"

#include <zlib.h>

namespace lumidra::test {
namespace {

// ZIP fields are little-endian, so the low byte goes first: 0x0014 becomes 14 00. Bits above the
// sixteenth are dropped.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

std::string deflate_raw(const std::string& data) {
  z_stream z{};
  // Negative window bits ask zlib for a bare deflate stream without its header and checksum, which
  // is the form ZIP method 8 holds.
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound covers the worst case, so the single deflate call with Z_FINISH can end the
  // stream without a loop that grows the buffer.
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // avail_out is the unused tail, so subtracting it leaves the exact compressed length.
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// Body and cell XML is inserted by the callers unescaped; only sheet names and shared strings pass
// through here. The quote is covered because names land in an attribute.
std::string xml_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '<') out += "&lt;";
    else if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

}  // namespace

std::string make_zip(const std::vector<ZipMember>& members, const ZipOptions& options) {
  std::string out, central;
  for (const ZipMember& m : members) {
    const std::string stored = m.raw ? *m.raw : (m.deflate ? deflate_raw(m.data) : m.data);
    // The checksum and the size below come from the uncompressed data even when raw bytes replace
    // it, so raw alone already yields a member whose header disagrees with its content.
    const std::uint32_t crc = m.crc ? *m.crc
                                    : static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(m.data.data()),
                                                                       static_cast<uInt>(m.data.size())));
    const std::uint16_t method = m.method ? *m.method : (m.deflate ? 8 : 0);
    const std::uint32_t size = m.declared_size ? *m.declared_size : static_cast<std::uint32_t>(m.data.size());
    // Taken before the header is written, because the central record must point at the first byte
    // of the local header.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034B50);
    put16(out, 20);
    put16(out, m.flags);
    put16(out, method);
    put32(out, 0);  // time, date
    put32(out, crc);
    // The compressed size has no override and is the true length of the stored bytes, so a reader
    // can still step to the next member.
    put32(out, static_cast<std::uint32_t>(stored.size()));
    put32(out, size);
    put16(out, static_cast<std::uint32_t>(m.name.size()));
    put16(out, 0);
    out += m.name;
    out += stored;

    put32(central, 0x02014B50);
    // Two version fields stand here, made-by and needed; the local header has only the second.
    put16(central, 20);
    put16(central, 20);
    put16(central, m.flags);
    put16(central, method);
    put32(central, 0);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(stored.size()));
    put32(central, size);
    put16(central, static_cast<std::uint32_t>(m.name.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, 0);  // external attributes
    put32(central, offset);
    central += m.name;
  }
  // At this point the output holds just the members, so its length is where the directory starts.
  const std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054B50);
  put16(out, options.disk.value_or(0));
  put16(out, 0);
  // The entry count appears twice: entries on this disk, then entries in total.
  put16(out, static_cast<std::uint32_t>(members.size()));
  put16(out, static_cast<std::uint32_t>(members.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, static_cast<std::uint32_t>(options.comment.size()));
  out += options.comment;
  // Trailing bytes are not counted in the comment length just written, so they lie outside the
  // archive's own description.
  out += options.trailing;
  return out;
}

std::string make_docx(const std::string& body) {
  std::string document =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
      body + "</w:body></w:document>";
  return make_zip({{"[Content_Types].xml", "<Types/>", true}, {"word/document.xml", document, true}});
}

std::string make_xlsx(const std::vector<SheetSpec>& sheets, const std::vector<std::string>& shared) {
  const std::string ns = R"( xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
  const std::string rns = R"( xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";
  std::string workbook = "<workbook" + ns + rns + "><sheets>";
  std::string rels = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  std::vector<ZipMember> members{{"[Content_Types].xml", "<Types/>", true}};
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    // Sheet numbers start at 1, and the same number ties together the sheet id, the relationship
    // id and the part name: index 0 gives rId1 and sheet1.xml.
    const std::string n = std::to_string(i + 1);
    workbook += "<sheet" + (sheets[i].name.empty() ? std::string() : " name=\"" + xml_escape(sheets[i].name) + "\"") +
                " sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n + "\" Target=\"worksheets/sheet" + n + ".xml\"/>";
    members.push_back({"xl/worksheets/sheet" + n + ".xml",
                       "<worksheet" + ns + "><sheetData>" + sheets[i].cells + "</sheetData></worksheet>", true});
  }
  workbook += "</sheets></workbook>";
  rels += "</Relationships>";
  members.push_back({"xl/workbook.xml", workbook, true});
  members.push_back({"xl/_rels/workbook.xml.rels", rels, true});
  // With no strings the part is left out altogether, which lets tests see how a reader treats a
  // workbook without a string table.
  if (!shared.empty()) {
    std::string sst = "<sst" + ns + ">";
    for (const auto& s : shared) sst += "<si><t>" + xml_escape(s) + "</t></si>";
    sst += "</sst>";
    members.push_back({"xl/sharedStrings.xml", sst, true});
  }
  return make_zip(members);
}

}  // namespace lumidra::test
