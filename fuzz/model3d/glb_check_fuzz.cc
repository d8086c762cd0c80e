// Feeds arbitrary bytes to the GLB check, both as they come and wrapped in a
// well-formed header and JSON chunk so the document rules are reached. The
// check must answer without crashing, and a pass must satisfy the layout.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "model3d_assets/glb.h"

namespace {

void put_u32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  lumidra::Status raw = lumidra::model3d::validate_glb(bytes);
  if (raw.ok() && (size < 20 || bytes.substr(0, 4) != "glTF")) std::abort();

  std::string json(bytes);
  while (json.size() % 4) json += ' ';
  std::string wrapped(20, '\0');
  put_u32(wrapped, 0, 0x46546C67);
  put_u32(wrapped, 4, 2);
  put_u32(wrapped, 12, static_cast<std::uint32_t>(json.size()));
  put_u32(wrapped, 16, 0x4E4F534A);
  wrapped += json;
  put_u32(wrapped, 8, static_cast<std::uint32_t>(wrapped.size()));
  (void)lumidra::model3d::validate_glb(wrapped);
  return 0;
}
