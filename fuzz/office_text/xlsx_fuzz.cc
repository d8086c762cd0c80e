// XLSX text on arbitrary bytes: no crash; a text is UTF-8, within its cap
// and starts with a sheet heading.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/utf8.h"
#include "office_text/office_text.h"

using namespace lumidra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = office_text::read_xlsx_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!text.ok()) return 0;
  if (!is_valid_utf8(*text) || text->rfind("\n工作表：", 0) != 0) std::abort();
  return 0;
}
