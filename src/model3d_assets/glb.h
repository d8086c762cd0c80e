#pragma once
// The check every white model passes before it is stored, shown or copied
// out: a well-formed, self-contained binary glTF 2.0 file within fixed size
// and complexity limits. The file comes from a peer, so no loader is trusted
// with it; this reads only the chunk headers and the JSON chunk.
#include <cstddef>
#include <string_view>

#include "common/result.h"

namespace lumidra::model3d {

inline constexpr std::string_view kGlbInvalidMessage = "GLB 文件格式无效、包含外部资源或超过限制。";
inline constexpr std::size_t kGlbMinBytes = 20;
inline constexpr std::size_t kGlbMaxBytes = 67108864;
inline constexpr std::size_t kGlbJsonMaxBytes = 2097152;
inline constexpr int kGlbMaxDepth = 32;
inline constexpr std::size_t kGlbMaxNodes = 512;

Status validate_glb(std::string_view bytes);

}  // namespace lumidra::model3d
