// The XML item reader on arbitrary bytes: no crash, the item cap holds, and
// every name and text it returns is UTF-8.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/utf8.h"
#include "office_text/xml.h"

using namespace lumidra;
using namespace lumidra::office_text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto items = extract_xml_text(bytes);
  if (!items.ok()) return 0;
  if (items->size() > kMaxXmlItems) std::abort();
  for (const auto& item : *items) {
    if (!is_valid_utf8(item.name) || !is_valid_utf8(item.text)) std::abort();
    for (const auto& [k, v] : item.attributes)
      if (!is_valid_utf8(k) || !is_valid_utf8(v)) std::abort();
  }
  return 0;
}
