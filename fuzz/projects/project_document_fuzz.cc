// A project document read from arbitrary bytes: no crash; whatever reads is
// written in a form that reads back as the same document; the checks, the
// unfinished-task test and task reconciliation walk any canvas without fault,
// and the measured size the read hands over equals the written form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "projects/document.h"
#include "projects/reconcile.h"

using namespace lumidra;
using namespace lumidra::projects;

namespace {
void require(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Result<ProjectDocument> doc = config::JsonCodec<ProjectDocument>::parse(bytes);
  if (!doc.ok()) return 0;
  std::string compact = write_project_document(*doc);
  Result<ProjectDocument> back = config::JsonCodec<ProjectDocument>::parse(compact);
  require(back.ok() && write_project_document(*back) == compact);
  // The save's way of writing: the members before the canvas, then the
  // canvas a piece at a time.
  {
    CanvasText canvas(doc->canvas);
    std::string text = document_prefix(*doc);
    while (std::optional<std::string_view> piece = canvas.next()) text += *piece;
    require(!canvas.checked().ok() || text + "}" == compact);
  }
  Status checked = validate_project_document(*doc, doc->id, compact.size());
  require(checked.ok() == validate_project_document(*doc, doc->id).ok());
  (void)project_has_unfinished_tasks(doc->canvas);
  std::vector<LocalProjectTaskEvidence> evidence = {{"t", "succeeded", doc->id}, {"u", "failed", doc->id}};
  ProjectDocument changed = *doc;
  changed.revision = 1;
  (void)apply_task_evidence(changed, evidence);
  return 0;
}
