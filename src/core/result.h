// Result-or-message: native operations report failures as values, never by throwing
// across module boundaries. Only the binding layer turns an Error into an exception.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace sylvix::core {

// What an error means to a caller; the binding layer maps each kind to one exception type.
enum class ErrorKind {
  kInvalidInput,   // ValueError
  kResource,       // RuntimeError (files, GPU, servers, access conflicts)
  kType,           // TypeError
  kOverflow,       // OverflowError
  kInvariant,      // panic: an internal invariant broke
};

struct Error {
  ErrorKind kind = ErrorKind::kInvalidInput;
  std::string message;
};

inline Error invalid_input(std::string message) { return {ErrorKind::kInvalidInput, std::move(message)}; }
inline Error resource_error(std::string message) { return {ErrorKind::kResource, std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  const Error& error() const { return std::get<1>(v_); }
  Error&& take_error() { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// For operations that return nothing on success.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT
  static Status success() { return {}; }
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace sylvix::core
