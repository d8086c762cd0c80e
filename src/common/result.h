/*
 * Carries either a value or an error message out of a call, and supplies macros that hand the
 * error on to the caller. A function returns a plain T or an Error and the implicit constructors
 * wrap it; the receiver tests ok() before touching either side. The macros make that test and
 * leave early, so the first failure in a chain of calls ends the function.
 */
#pragma once
// Errors are values: every fallible operation returns Result<T>, whose error
// carries the message text the user sees, unchanged.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace lumidra {

struct Error {
  std::string message;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  // The alternative is chosen by position, so a T that converts to or from Error cannot land in
  // the wrong slot.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // On a failed result std::get throws std::bad_variant_access, so ok() has to be tested first;
  // error() and message() throw likewise on a success.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }
  const std::string& message() const { return std::get<1>(v_).message; }

 private:
  std::variant<T, Error> v_;
};

// With no value to store, success is just a flag. Unlike the general template, error() and
// message() do not throw on a success; they give an empty message.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }
  const std::string& message() const { return error_.message; }

 private:
  Error error_;
  bool ok_ = true;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace lumidra

// Two levels are needed because ## stops its operands from being expanded: the outer macro first
// turns __LINE__ into a number, which gives uses on different lines distinct variable names.
#define LUMIDRA_CONCAT_INNER(a, b) a##b
#define LUMIDRA_CONCAT(a, b) LUMIDRA_CONCAT_INNER(a, b)

// LUMIDRA_TRY(auto x, expr): evaluate expr; on error return it from the
// enclosing function, else bind the value.
#define LUMIDRA_TRY(decl, expr)                                        \
  auto LUMIDRA_CONCAT(lumidra_try_, __LINE__) = (expr);                \
  if (!LUMIDRA_CONCAT(lumidra_try_, __LINE__).ok())                    \
    return std::move(LUMIDRA_CONCAT(lumidra_try_, __LINE__)).error();  \
  decl = std::move(LUMIDRA_CONCAT(lumidra_try_, __LINE__)).value()

// LUMIDRA_CHECK(expr): for Status-returning calls.
#define LUMIDRA_CHECK(expr)                                            \
  do {                                                                 \
    auto lumidra_check_ = (expr);                                      \
    if (!lumidra_check_.ok()) return std::move(lumidra_check_).error(); \
  } while (0)

// The same two for coroutines (co_return in place of return).
#define LUMIDRA_CO_TRY(decl, expr)                                        \
  auto LUMIDRA_CONCAT(lumidra_try_, __LINE__) = (expr);                   \
  if (!LUMIDRA_CONCAT(lumidra_try_, __LINE__).ok())                       \
    co_return std::move(LUMIDRA_CONCAT(lumidra_try_, __LINE__)).error();  \
  decl = std::move(LUMIDRA_CONCAT(lumidra_try_, __LINE__)).value()

#define LUMIDRA_CO_CHECK(expr)                                            \
  do {                                                                    \
    auto lumidra_check_ = (expr);                                         \
    if (!lumidra_check_.ok()) co_return std::move(lumidra_check_).error(); \
  } while (0)
