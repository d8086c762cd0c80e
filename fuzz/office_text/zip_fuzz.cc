// The Office ZIP reader on arbitrary bytes: no crash, no read outside the
// input, and every entry it returns matches its recorded size.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "office_text/zip.h"

using namespace lumidra::office_text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto index = read_zip_index(bytes);
  if (!index.ok()) return 0;
  if (index->entries.size() > kMaxZipEntries) std::abort();
  for (const auto& [name, entry] : index->entries) {
    auto content = read_zip_entry(*index, name);
    if (content.ok() && content->size() != entry.uncompressed_size) std::abort();
  }
  return 0;
}
