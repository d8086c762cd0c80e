#pragma once
// The one reader of document text: plain text files, Word documents (DOCX)
// and Excel workbooks (XLSX), each turned into one plain text or into the
// message the caller passes on unchanged. The assistant's attachments and the
// skills' materials both read through here; the ZIP container and the XML
// items beneath the two Office readers are in office_text/zip.h and
// office_text/xml.h.
//
// Every reader works on bytes in memory, keeps no state and writes nothing;
// callers run it on a blocking worker. Refusals (exact texts):
//   read_material_bounded  the system's open / read text; "文件超过此读取器的大小上限。"
//   read_text_material     "UTF-16 文本不完整。", "文本编码无效，请另存为 UTF-8。",
//                          "无法按 UTF-8 读取，请将文字或表格另存为 UTF-8。",
//                          "文件含二进制内容，不能当作纯文本读取。"
//   read_docx_text         "文档正文超过 2 MiB，请拆分文档。",
//                          "文档没有可读取正文；仅图片文档需要先识别文字。", and those of the
//                          ZIP and XML readers
//   read_xlsx_text         "工作表关系缺失。", "工作表路径缺失。", "工作表数量必须为 1–100。",
//                          "共享字符串编号无效。", "共享字符串编号越界。",
//                          "表格文字超过 2 MiB，请按工作表拆分。", and those of the ZIP and XML readers

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace lumidra::office_text {

inline constexpr std::size_t kMaxDocumentTextBytes = 2'097'152;  // DOCX body and XLSX text, UTF-8
inline constexpr std::size_t kMinSheets = 1;
inline constexpr std::size_t kMaxSheets = 100;

// The file's bytes, read to its end but never past `limit` + 1 bytes. The
// file is opened without following a link and without blocking, and must be
// a regular file (a FIFO or device cannot hang the reader).
Result<std::string> read_material_bounded(const std::filesystem::path& path, std::size_t limit);

// The extension of the path's last component (after its last "."), ASCII
// lower-cased; empty when there is none ("name", ".hidden") or it is not UTF-8.
std::string lowercase_extension(const std::filesystem::path& path);

// UTF-8 (a leading byte order mark dropped), or UTF-16 of either byte order
// when it starts with its byte order mark; valid UTF-8 with a NUL byte is binary.
Result<std::string> read_text_material(std::string_view bytes);

// The body text of "word/document.xml": the text of `t` elements, "\n" for
// `br` and at the end of each paragraph and table row, "\t" for `tab` and at
// the end of each table cell.
Result<std::string> read_docx_text(std::string_view bytes);

// The cells of every worksheet in workbook order: "\n工作表：{name}\n", then
// one "{reference}\t{value}\n" line per cell in document order, shared
// strings resolved.
Result<std::string> read_xlsx_text(std::string_view bytes);

}  // namespace lumidra::office_text
