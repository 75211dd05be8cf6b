// What a step that can fail returns: its value, or the text of what failed.
//
// Every unit reports failure this one way. A function that can fail returns Result<T> (Result<void>
// when there is no value), and its caller decides whether to log the text, put it into a reply or
// pass it on. Exceptions are left to what ends a whole request or program.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace result {

/// What failed, in words fit for the log or a reply: the call or the thing, then why
/// ("open /tmp/x: Permission denied").
struct Error {
  std::string text;
};

/// The failure with this text: `return result::fail("...")`.
inline Error fail(std::string text) { return Error{std::move(text)}; }

/// Either a T or an Error. Reading the value of a failed Result is a programming error and throws
/// std::bad_variant_access.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  /// The value, or fallback when the step failed.
  T valueOr(T fallback) const& { return ok() ? value() : std::move(fallback); }

  /// The failure's text; empty when the step succeeded.
  const std::string& error() const {
    static const std::string none;
    return ok() ? none : std::get<1>(state_).text;
  }

 private:
  std::variant<T, Error> state_;
};

/// A step with nothing to return but whether it worked: `return {};` for success.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : failed_(true), error_(std::move(error.text)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }

  /// The failure's text; empty when the step succeeded.
  const std::string& error() const { return error_; }

 private:
  bool failed_ = false;
  std::string error_;
};

}  // namespace result
