// Message templates with "{}" placeholders, filled by one helper so that every number
// reads the same everywhere: integers in decimal, floats in their shortest round-trip
// decimal form without exponent (1.0 -> 1, NaN -> NaN, infinities -> inf / -inf),
// shapes as [a, b], booleans as true / false.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace sylvix::core {

// A shape printed as a bracketed list, e.g. [4, 7].
struct Shape {
  std::vector<uint64_t> dims;
  Shape(std::initializer_list<uint64_t> d) : dims(d) {}
  explicit Shape(std::vector<uint64_t> d) : dims(std::move(d)) {}
};

std::string format_float(double value);
std::string format_float(float value);

// One placeholder value, already rendered to text.
class FormatArg {
 public:
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  FormatArg(T v) : text_(std::to_string(static_cast<long long>(v))) {}  // NOLINT
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FormatArg(T v) : text_(std::to_string(static_cast<unsigned long long>(v))) {}  // NOLINT
  FormatArg(bool v) : text_(v ? "true" : "false") {}  // NOLINT
  // Products of two 64-bit sizes (checked before they are allocated) need 128 bits.
  FormatArg(unsigned __int128 v);  // NOLINT
  FormatArg(double v) : text_(format_float(v)) {}  // NOLINT
  FormatArg(float v) : text_(format_float(v)) {}  // NOLINT
  FormatArg(std::string_view v) : text_(v) {}  // NOLINT
  FormatArg(const char* v) : text_(v) {}  // NOLINT
  FormatArg(const std::string& v) : text_(v) {}  // NOLINT
  FormatArg(const Shape& s);  // NOLINT

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Replaces each "{}" in `tmpl` by the next argument; surplus placeholders stay as "{}".
std::string format_message(std::string_view tmpl, std::initializer_list<FormatArg> args);

template <class... Args>
std::string fmt(std::string_view tmpl, const Args&... args) {
  return format_message(tmpl, {FormatArg(args)...});
}

}  // namespace sylvix::core
