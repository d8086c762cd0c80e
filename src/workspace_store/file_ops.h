#pragma once
// The file primitives the workspace store and the standards transfer use,
// under their names here; they live in common/io.h with every other store's.

#include "common/io.h"

namespace lumidra::workspace_store {

using lumidra::copy_file_bytes;
using lumidra::fingerprint_of;
using lumidra::FileFingerprint;
using lumidra::Presence;
using lumidra::PresenceResult;
using lumidra::query_presence;
using lumidra::read_up_to;
using lumidra::read_whole_file;
using lumidra::rename_into_place;
using lumidra::write_file_durably;
using lumidra::write_synced_new_file;

}  // namespace lumidra::workspace_store
