#pragma once
// Office files made in memory for tests, fuzz seeds and benchmarks: a small
// ZIP writer whose every field can be set wrong on purpose, and minimal DOCX
// and XLSX packages around given XML parts.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumidra::test {

struct ZipMember {
  ZipMember(std::string n, std::string d, bool compress = false)
      : name(std::move(n)), data(std::move(d)), deflate(compress) {}
  std::string name;
  std::string data;
  bool deflate = false;
  std::uint16_t flags = 0;
  std::optional<std::uint16_t> method;          // overrides 0 / 8
  std::optional<std::uint32_t> crc;             // overrides the real CRC-32
  std::optional<std::uint32_t> declared_size;   // overrides the uncompressed size
  std::optional<std::string> raw;               // stored bytes in place of the (compressed) data
};

struct ZipOptions {
  std::string comment;
  std::string trailing;               // bytes after the end record
  std::optional<std::uint16_t> disk;  // "number of this disk"
};

std::string make_zip(const std::vector<ZipMember>& members, const ZipOptions& options = {});

// A DOCX holding `body` inside <w:document><w:body>…</w:body></w:document>.
std::string make_docx(const std::string& body);

struct SheetSpec {
  std::string name;   // empty: the sheet element has no name
  std::string cells;  // the <sheetData> content
};
// An XLSX with these sheets, shared strings (none when empty) and the
// relationship targets written relative ("worksheets/sheetN.xml").
std::string make_xlsx(const std::vector<SheetSpec>& sheets, const std::vector<std::string>& shared = {});

}  // namespace lumidra::test
