/*
 * Turns raw file bytes into UTF-8 text and derives a lowercase extension from a path. Decoding
 * goes by the byte order mark: UTF-16 input is converted, and input without a UTF-16 mark must
 * already be valid UTF-8 with no NUL bytes. Reading from disk is bounded by the caller's limit.
 */
#include "common/io.h"
#include "common/utf8.h"
#include "office_text/office_text.h"

namespace lumidra::office_text {

Result<std::string> read_material_bounded(const std::filesystem::path& path, std::size_t limit) {
  LUMIDRA_TRY(OpenedFile file, open_regular_file(path));
  return read_fd_to_end(file.fd.get(), limit, "文件超过此读取器的大小上限。");
}

std::string lowercase_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name == "." || name == "..") return "";
  // The last dot counts, so "a.tar.GZ" gives "gz", while ".profile" and "name." both give an empty
  // string.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return "";
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

Result<std::string> read_text_material(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  if (bytes.size() >= 2 && (bytes.substr(0, 2) == "\xFF\xFE" || bytes.substr(0, 2) == "\xFE\xFF")) {
    // unit() reads two bytes at a time, so an odd length would make the last call read past the
    // end.
    if (bytes.size() % 2 != 0) return make_error("UTF-16 文本不完整。");
    const bool little = bytes[0] == '\xFF';
    std::string out;
    out.reserve(bytes.size());
    auto unit = [&](std::size_t at) -> char32_t {
      auto a = static_cast<unsigned char>(bytes[at]);
      auto b = static_cast<unsigned char>(bytes[at + 1]);
      return little ? (char32_t{b} << 8 | a) : (char32_t{a} << 8 | b);
    };
    for (std::size_t i = 2; i < bytes.size(); i += 2) {
      char32_t u = unit(i);
      if (u >= 0xD800 && u <= 0xDBFF) {
        if (i + 2 >= bytes.size()) return make_error("文本编码无效，请另存为 UTF-8。");
        char32_t low = unit(i + 2);
        if (low < 0xDC00 || low > 0xDFFF) return make_error("文本编码无效，请另存为 UTF-8。");
        // A surrogate pair carries 10 bits in each half: D83D DE00 gives 0x10000 + 0xF400 + 0x200
        // = 0x1F600.
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        return make_error("文本编码无效，请另存为 UTF-8。");
      } else {
        append_utf8(out, u);
      }
    }
    return out;
  }
  if (bytes.empty()) return std::string();
  if (!is_valid_utf8(bytes)) return make_error("无法按 UTF-8 读取，请将文字或表格另存为 UTF-8。");
  // NUL is valid UTF-8, so the check above lets it through and it needs a test of its own.
  if (bytes.find('\0') != std::string_view::npos) return make_error("文件含二进制内容，不能当作纯文本读取。");
  return std::string(bytes);
}

}  // namespace lumidra::office_text
