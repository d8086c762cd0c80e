/*
 * Checks that a result carries either a value or an error message, and that the two macros return
 * early from the enclosing function with the first error.
 */
#include "common/result.h"

#include <gtest/gtest.h>

#include <memory>

namespace lumidra {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return make_error("不是数字：" + std::string(1, c));
  return c - '0';
}

Result<int> sum_two(char a, char b) {
  LUMIDRA_TRY(int x, parse_digit(a));
  LUMIDRA_TRY(int y, parse_digit(b));
  return x + y;
}

TEST(Result, PropagatesTheFirstError) {
  EXPECT_EQ(sum_two('3', '4').value(), 7);
  // Both characters are bad, and the message names x because the second is never parsed.
  auto bad = sum_two('x', 'y');
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "不是数字：x");
}

TEST(Result, HoldsMoveOnlyValues) {
  // unique_ptr cannot be copied, so the value has to be moved in and out.
  Result<std::unique_ptr<int>> r = std::make_unique<int>(5);
  ASSERT_TRUE(r.ok());
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 5);
}

Status check_even(int n) {
  if (n % 2) return make_error("奇数");
  return ok_status();
}

Status check_all(int a, int b) {
  LUMIDRA_CHECK(check_even(a));
  LUMIDRA_CHECK(check_even(b));
  return {};
}

TEST(Result, StatusChecks) {
  EXPECT_TRUE(check_all(2, 4).ok());
  EXPECT_EQ(check_all(2, 3).message(), "奇数");
}

}  // namespace
}  // namespace lumidra
