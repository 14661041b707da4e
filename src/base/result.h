// Errors as values: every fallible operation returns Result<T>, which holds
// either a value or an Error with a human-readable text.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace ombrix::base {

// Carries failure as a value: an Error converts implicitly to a Result of any type, so a function
// can return either its value or Err(text). Callers test ok() first, then read the value or the
// error. Result<void> is a separate specialization because there is no value to store.
struct Error {
  std::string text;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // On a Result that holds an Error, std::get throws std::bad_variant_access.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // Chosen for temporaries and moved Results, so the value can be moved out instead of copied.
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }
  const std::string& error_text() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)) {}  // NOLINT

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Call only when ok() is false; dereferencing the empty optional of a success is undefined
  // behaviour.
  const Error& error() const { return *err_; }
  const std::string& error_text() const { return err_->text; }

 private:
  // Empty means success, which is why a default-constructed Status is OK.
  std::optional<Error> err_;
};

using Status = Result<void>;

inline Status OkStatus() { return {}; }
inline Error Err(std::string text) { return Error{std::move(text)}; }

}  // namespace ombrix::base
