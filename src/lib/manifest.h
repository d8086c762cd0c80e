#pragma once
// The application manifest: who the application is and its one window. The
// assets, policy and scope are in embedded_assets.h / asset_scope.h; the
// built-in operations the window permits in bridge_script.h.

#include <cstdint>
#include <string_view>

namespace lumidra::lib::manifest {

inline constexpr std::string_view kProductName = "Lumidra";
inline constexpr std::string_view kVersion = "1.7.1";
inline constexpr std::string_view kIdentifier = "com.lumidra.desktop";
inline constexpr std::string_view kDescription = "绘枢 Lumidra AI 图像工作台";

// The window "main".
inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "绘枢 · Lumidra";
inline constexpr std::string_view kStartUri = "lumidra://localhost/index.html";
inline constexpr std::string_view kAppOrigin = "lumidra://localhost/";
// The pages' origin as CORS names it (Origin and Access-Control-Allow-Origin).
inline constexpr std::string_view kPageOrigin = "lumidra://localhost";
inline constexpr int kWidth = 1280;
inline constexpr int kHeight = 820;
inline constexpr int kMinWidth = 960;
inline constexpr int kMinHeight = 640;
inline constexpr bool kVisibleAtStart = false;
inline constexpr bool kDecorations = false;
inline constexpr bool kResizable = true;
inline constexpr bool kCenter = true;
inline constexpr std::uint8_t kBackground[4] = {250, 250, 250, 255};  // #FAFAFA
inline constexpr int kRevealFallbackMs = 2500;

}  // namespace lumidra::lib::manifest
