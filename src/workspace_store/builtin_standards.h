#pragma once
// The two standards every workspace starts with; once in a document they are
// ordinary standards that nothing marks or protects.

#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "workspace/records.h"

namespace lumidra::workspace_store {

struct BuiltinStandardText {
  std::string_view id;
  std::string_view name;
  std::string_view summary;
  std::array<std::string_view, 2> tags;
  std::array<std::string_view, 8> rules;
};

std::span<const BuiltinStandardText> builtin_standard_texts();

// Both records, in order, as a fresh workspace holds them.
std::vector<workspace::StandardRecord> builtin_standards();

// When `standards` is empty it becomes the two built-ins and the reply is
// true; otherwise nothing changes. Nothing else in the document is touched.
bool seed_builtin_standards(workspace::WorkspaceData& doc);

}  // namespace lumidra::workspace_store
