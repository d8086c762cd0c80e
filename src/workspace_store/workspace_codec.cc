/*
 * Moves workspace documents to and from JSON, with each conversion going through the json layer.
 * Both readers run the same parse and differ just in what they keep, so a true verdict means the
 * bytes also load. The file writer serialises into the atomic store's sink instead of into a
 * string.
 */
#include "workspace_store/workspace_codec.h"

#include "config/atomic_store.h"
#include "json/record.h"

namespace lumidra::workspace_store {

std::optional<WorkspaceData> read_workspace_bytes(std::string_view bytes) {
  auto doc = json::read_bytes<WorkspaceData>(bytes);
  if (!doc.ok()) return std::nullopt;
  return std::move(doc).value();
}

bool reads_as_workspace(std::string_view bytes) { return json::read_bytes<WorkspaceData>(bytes).ok(); }

std::string write_workspace_compact(const WorkspaceData& data, std::size_t size_hint) {
  std::string out;
  write_workspace_compact_into(out, data, size_hint);
  return out;
}

void write_workspace_compact_into(std::string& out, const WorkspaceData& data, std::size_t size_hint) {
  const std::size_t wanted = size_hint + size_hint / 16;
  // A hint of 16 MiB makes `wanted` 17 MiB, so a buffer above 35 MiB is freed; a zero hint puts
  // that limit at 1 MiB.
  if (out.capacity() > 2 * wanted + (std::size_t{1} << 20)) std::string().swap(out);
  out.clear();
  if (wanted > 0) out.reserve(wanted);
  json::write_to(out, data);
}

Result<std::string> empty_workspace_indented() { return json::write_indented(WorkspaceData{}); }

Status write_workspace_file(const std::filesystem::path& file, const WorkspaceData& data,
                            config::AtomicWriteTimings* timings, const std::function<bool()>& known_sound) {
  return config::atomic_write_streamed(
      file, [&](BlockSink& sink) { json::write_to(sink, data); }, reads_as_workspace, timings, known_sound);
}

}  // namespace lumidra::workspace_store
