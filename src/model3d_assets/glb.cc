/*
 * Walks a byte buffer chunk by chunk and accepts it only when the header, the chunk layout and the
 * JSON inside all pass. The loop keeps the parsed JSON, and the version, nesting, `uri` and
 * node-count checks then work on that value. Each failure gives the same message, so a caller
 * cannot tell which check refused the file. The contents of the binary chunk are not looked at.
 */
#include "model3d_assets/glb.h"

#include <cstdint>
#include <optional>

#include "json/value.h"

namespace lumidra::model3d {
namespace {

constexpr std::uint32_t kMagic = 0x46546C67;
constexpr std::uint32_t kJsonChunk = 0x4E4F534A;
constexpr std::uint32_t kBinChunk = 0x004E4942;

// Little-endian whatever the host's order. There is no bounds check: the caller must know that `at
// + 4` bytes exist.
std::uint32_t u32_at(std::string_view b, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return byte(0) | (byte(1) << 8) | (byte(2) << 16) | (byte(3) << 24);
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Depth-bounded, so the recursion never goes below kGlbMaxDepth frames.
bool scan(const json::Value& v, int depth) {
  // The root is depth 0, so a value at depth 32 passes and one at depth 33 fails the file.
  if (depth > kGlbMaxDepth) return false;
  if (v.is_object()) {
    // The name alone refuses the file, at any level and whatever its value, so an embedded data
    // URI fails too.
    if (v.find("uri") != nullptr) return false;
    for (const json::Member& m : v.members())
      if (!scan(m.value, depth + 1)) return false;
  } else if (v.is_array()) {
    for (const json::Value& item : v.items())
      if (!scan(item, depth + 1)) return false;
  }
  return true;
}

Status invalid() { return make_error(std::string(kGlbInvalidMessage)); }

}  // namespace

Status validate_glb(std::string_view bytes) {
  const std::size_t len = bytes.size();
  // The minimum also makes the three header reads below stay in bounds.
  if (len < kGlbMinBytes || len > kGlbMaxBytes) return invalid();
  if (u32_at(bytes, 0) != kMagic || u32_at(bytes, 4) != 2 || u32_at(bytes, 8) != len) return invalid();

  std::size_t offset = 12;
  bool bin_seen = false;
  std::optional<json::Value> doc;
  while (offset < len) {
    if (len - offset < 8) return invalid();
    const std::uint32_t chunk_len = u32_at(bytes, offset);
    const std::uint32_t chunk_type = u32_at(bytes, offset + 4);
    // Subtracting keeps this free of overflow, and the check above proves that `len - offset` is
    // at least 8.
    if (chunk_len % 4 != 0 || chunk_len > len - offset - 8) return invalid();
    if (chunk_type == kBinChunk) {
      if (bin_seen) return invalid();
      bin_seen = true;
    } else if (chunk_type == kJsonChunk) {
      // Offset 12 is the first chunk's place, so a binary chunk ahead of the JSON is refused.
      if (chunk_len > kGlbJsonMaxBytes || offset != 12 || doc) return invalid();
      std::string_view text = bytes.substr(offset + 8, chunk_len);
      // The reader accepts trailing whitespace; trim it ourselves so that
      // only JSON whitespace (never NUL) may pad the chunk.
      std::size_t end = text.size();
      while (end > 0 && is_json_space(text[end - 1])) --end;
      Result<json::Value> parsed = json::parse_bytes(text.substr(0, end));
      if (!parsed.ok()) return invalid();
      doc.emplace(std::move(parsed).value());
    } else {
      return invalid();
    }
    offset += 8 + static_cast<std::size_t>(chunk_len);
  }
  if (!doc) return invalid();

  const json::Value* asset = doc->find("asset");
  if (!doc->is_object() || asset == nullptr || !asset->is_object()) return invalid();
  const json::Value* version = asset->find("version");
  if (version == nullptr || !version->is_string() || version->as_string() != "2.0") return invalid();
  if (!scan(*doc, 0)) return invalid();
  const json::Value* nodes = doc->find("nodes");
  if (nodes != nullptr && nodes->is_array() && nodes->size() > kGlbMaxNodes) return invalid();
  return ok_status();
}

}  // namespace lumidra::model3d
