#pragma once
// Pasting into the references or the canvas: the clipboard's copied files
// when it holds any that fit, else its image stored as "clipboard.png", else
// nothing (an empty list, not an error).

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "lib/async.h"
#include "lib/desktop_seams.h"
#include "media/reference_import.h"

namespace lumidra::media {

// What a paste takes from the clipboard: the copied files that fit, else its
// image as PNG bytes, else nothing.
struct ClipboardContent {
  std::vector<std::string> files;
  std::optional<std::string> png;
};

// Reads the clipboard, waiting for its answer without holding a thread; the
// clipboard must outlive the wait. Storing what it held is file work.
lib::Async<Result<ClipboardContent>> read_clipboard_async(lib::ClipboardSource* clipboard, bool videos_allowed);
Result<std::vector<ReferenceAsset>> store_clipboard_content(const ClipboardContent& content, bool videos_allowed);

// Both, on the calling thread.
Result<std::vector<ReferenceAsset>> paste_clipboard_references(lib::ClipboardSource* clipboard, bool videos_allowed);

}  // namespace lumidra::media
