#pragma once

namespace lumidra {
// Set by the build from the project version.
const char* app_version();
}  // namespace lumidra
