#pragma once
// Expected messages in test tables: the exact text, or, when it ends in the
// full-width colon, its fixed part followed by some system cause.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace lumidra::test {

inline ::testing::AssertionResult message_matches(std::string_view actual, std::string_view want) {
  bool ok = want.ends_with("：") ? actual.starts_with(want) && actual.size() > want.size() : actual == want;
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "message \"" << actual << "\", wanted \"" << want << "\"";
}

}  // namespace lumidra::test
