#pragma once
// The page's bridge script (bridge/bridge.js) with the host's values, and the
// built-in operations the page may ask of its host besides the commands.

#include <optional>
#include <string>
#include <string_view>

namespace lumidra::lib {

// The window's injected script (bridge/bridge.js) with the invoke key and the
// base address of the loopback media endpoint ("http://127.0.0.1:PORT/TOKEN/",
// empty when it is not running).
std::string bridge_script(std::string_view key, std::string_view media_base = {});

// Built-in operations ("plugin:<plugin>|<op>"), only those the interface uses.
enum class BuiltinOp {
  window_minimize,
  window_toggle_maximize,
  window_is_maximized,
  window_close,
  window_destroy,
  window_show,
  window_start_dragging,
  window_close_requested_answer,
  dialog_message,
  dialog_open,
  dialog_save,
  event_listen,
  event_unlisten,
};

inline constexpr std::string_view kPluginPrefix = "plugin:";

// nullopt for a name outside the allow-list (e.g. "plugin:window|hide",
// "plugin:dialog|confirm").
std::optional<BuiltinOp> parse_builtin(std::string_view name);

// "{name} not allowed": the refusal of an operation outside the allow-list.
std::string builtin_not_allowed_message(std::string_view name);

}  // namespace lumidra::lib
