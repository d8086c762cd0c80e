#pragma once
// Table rows for the workspace records: one JSON input, read from bytes, from
// text and from an in-memory value (the input parsed as a free value first),
// and what each read must give: the compact form written back, or an error.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>

#include "json/value.h"
#include "workspace/workspace.h"

namespace lumidra::workspace::testing {

// `expect` is the compact form written back, or "!" and the error text without
// its position. `memory` overrides `expect` for the in-memory source where the
// sources differ (repeated keys, surplus array elements, status forms); "-"
// skips the in-memory source (the input is not well-formed JSON).
struct Row {
  const char* name;
  std::string input;
  std::string expect;
  std::string memory = "";
};

inline std::string strip_position(const std::string& message, bool* had_position) {
  static const std::regex kAt(" at line [0-9]+ column [0-9]+$");
  std::smatch m;
  *had_position = std::regex_search(message, m, kAt);
  return *had_position ? message.substr(0, static_cast<size_t>(m.position(0))) : message;
}

template <class T>
std::string outcome(const Result<T>& r) {
  return r.ok() ? write_compact(*r) : "!" + r.message();
}

template <class T>
void check_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (bool bytes : {true, false}) {
      SCOPED_TRACE(bytes ? "bytes" : "text");
      Result<T> r = bytes ? read_bytes<T>(row.input) : read_text<T>(row.input);
      if (r.ok()) {
        EXPECT_EQ(write_compact(*r), row.expect);
        // What was written reads back as the same value.
        Result<T> again = read_bytes<T>(write_compact(*r));
        ASSERT_TRUE(again.ok()) << again.message();
        EXPECT_TRUE(*again == *r);
      } else {
        bool had_position = false;
        EXPECT_EQ("!" + strip_position(r.message(), &had_position), row.expect);
        EXPECT_TRUE(had_position) << r.message();
      }
    }
    if (row.memory == "-") continue;
    SCOPED_TRACE("memory");
    Result<json::Value> value = json::parse_text(row.input);
    ASSERT_TRUE(value.ok()) << value.message();
    Result<T> r = read_value<T>(*value);
    std::string want = row.memory.empty() ? row.expect : row.memory;
    EXPECT_EQ(outcome(r), want);
  }
}

}  // namespace lumidra::workspace::testing
