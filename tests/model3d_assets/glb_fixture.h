#pragma once
// Small GLB files built in memory: a 12-byte header, a JSON chunk padded with
// spaces and, when asked, a BIN chunk.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumidra::model3d::testing {

inline void set_u32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
inline std::uint32_t get_u32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}
inline std::string pad_spaces(std::string json) {
  while (json.size() % 4) json += ' ';
  return json;
}
inline std::string append_chunk(std::string b, std::uint32_t type, std::string_view data) {
  std::string h(8, '\0');
  set_u32(h, 0, static_cast<std::uint32_t>(data.size()));
  set_u32(h, 4, type);
  b += h;
  b += data;
  set_u32(b, 8, static_cast<std::uint32_t>(b.size()));
  return b;
}
inline std::string header_and_chunks(const std::vector<std::pair<std::uint32_t, std::string>>& chunks) {
  std::string b(12, '\0');
  set_u32(b, 0, 0x46546C67);
  set_u32(b, 4, 2);
  set_u32(b, 8, 12);
  for (const auto& [type, data] : chunks) b = append_chunk(std::move(b), type, data);
  return b;
}
inline std::size_t bin_chunk_offset(std::string_view json) { return 12 + 8 + pad_spaces(std::string(json)).size(); }

// `total`, when not 0, sizes a BIN chunk so that the file has exactly that length.
inline std::string glb_bytes(std::string_view json, std::size_t total = 0,
                             std::optional<std::string> bin = std::nullopt) {
  std::vector<std::pair<std::uint32_t, std::string>> chunks{{0x4E4F534A, pad_spaces(std::string(json))}};
  if (total != 0) bin = std::string(total - bin_chunk_offset(json) - 8, '\0');
  if (bin) chunks.emplace_back(0x004E4942, *bin);
  return header_and_chunks(chunks);
}

}  // namespace lumidra::model3d::testing
