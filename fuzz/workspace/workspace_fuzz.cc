// The workspace document read from arbitrary bytes: no crash, and whatever
// reads is written in a form that reads back as the same document, from bytes
// and from the in-memory value alike.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/value.h"
#include "workspace/workspace.h"

using namespace lumidra;

namespace {
void require(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Result<workspace::WorkspaceData> doc = workspace::read_bytes<workspace::WorkspaceData>(bytes);
  Result<json::Value> value = json::parse_bytes(bytes);
  if (value.ok()) {
    Result<workspace::WorkspaceData> from_value = workspace::read_value<workspace::WorkspaceData>(*value);
    // Every document the bytes give, the in-memory value gives too (the
    // reverse fails only for repeated keys, which a free value collapses).
    if (doc.ok()) require(from_value.ok() && *from_value == *doc);
  }
  if (!doc.ok()) return 0;
  std::string compact = workspace::write_compact(*doc);
  Result<workspace::WorkspaceData> back = workspace::read_bytes<workspace::WorkspaceData>(compact);
  require(back.ok() && *back == *doc);
  require(workspace::write_compact(*back) == compact);
  Result<workspace::WorkspaceData> indented = workspace::read_text<workspace::WorkspaceData>(workspace::write_indented(*doc));
  require(indented.ok() && *indented == *doc);
  return 0;
}
