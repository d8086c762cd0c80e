/*
 * Returns the version string compiled in through the LUMIDRA_VERSION macro.
 */
#include "common/version.h"

namespace lumidra {
const char* app_version() { return LUMIDRA_VERSION; }
}  // namespace lumidra
