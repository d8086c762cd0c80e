#pragma once
// Pasting into the references or the canvas: the clipboard's copied files
// when it holds any that fit, else its image stored as "clipboard.png", else
// nothing (an empty list, not an error).

#include <vector>

#include "common/result.h"
#include "lib/desktop_seams.h"
#include "media/reference_import.h"

namespace lumidra::media {

Result<std::vector<ReferenceAsset>> paste_clipboard_references(lib::ClipboardSource* clipboard, bool videos_allowed);

}  // namespace lumidra::media
