/*
 * Builds the script injected into the page and turns the page's built-in operation names into enum
 * values. The two halves share no state: one wraps the bridge source in a function that is called
 * at once with its configuration, the other searches a fixed table and has a matching refusal text
 * for names it lacks.
 */
#include "lib/bridge_script.h"

#include <utility>

#include "json/value.h"

namespace lumidra::lib {

extern const char kBridgeSource[];  // generated from bridge/bridge.js

std::string bridge_script(std::string_view key, std::string_view media_base) {
  json::Value c = json::Value::object({{"key", key}, {"mediaBase", media_base}});
  // The newline before the closing brace keeps a line comment at the end of the source from
  // swallowing it.
  return "(function (__LUMIDRA_CONFIG__) {\n" + std::string(kBridgeSource) + "\n})(" + json::to_compact(c) + ");\n";
}

std::optional<BuiltinOp> parse_builtin(std::string_view name) {
  static constexpr std::pair<std::string_view, BuiltinOp> kOps[] = {
      {"plugin:window|minimize", BuiltinOp::window_minimize},
      {"plugin:window|toggle_maximize", BuiltinOp::window_toggle_maximize},
      {"plugin:window|internal_toggle_maximize", BuiltinOp::window_toggle_maximize},
      {"plugin:window|is_maximized", BuiltinOp::window_is_maximized},
      {"plugin:window|close", BuiltinOp::window_close},
      {"plugin:window|destroy", BuiltinOp::window_destroy},
      {"plugin:window|show", BuiltinOp::window_show},
      {"plugin:window|start_dragging", BuiltinOp::window_start_dragging},
      {"plugin:window|close_requested_answer", BuiltinOp::window_close_requested_answer},
      {"plugin:dialog|message", BuiltinOp::dialog_message},
      {"plugin:dialog|open", BuiltinOp::dialog_open},
      {"plugin:dialog|save", BuiltinOp::dialog_save},
      {"plugin:event|listen", BuiltinOp::event_listen},
      {"plugin:event|unlisten", BuiltinOp::event_unlisten},
  };
  // Exact, case-sensitive comparison; two names give window_toggle_maximize, so an operation does
  // not identify its name.
  for (const auto& [n, op] : kOps) {
    if (n == name) return op;
  }
  return std::nullopt;
}

std::string builtin_not_allowed_message(std::string_view name) { return std::string(name) + " not allowed"; }

}  // namespace lumidra::lib
