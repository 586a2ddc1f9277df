// The JSON text of the benchmark reports, written by hand so that the layout is fixed to the
// byte: two-space indentation, one key or element per line, ": " after keys, integers in
// decimal, floats in their shortest round-trip form (0.0, 0.01, 1e-7), non-finite floats as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sylvix::bench {

// Shortest digits that read back to `value`, laid out as fixed notation for moderate
// exponents (always with a fraction or ".0") and as d.ddde±x beyond them; null when not finite.
std::string json_float(double value);
// A JSON string literal: quotes, backslash and control characters escaped, other bytes kept.
std::string json_string(std::string_view text);

// Pretty printer of nested objects and arrays.
class JsonWriter {
 public:
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view name);
  void value_raw(std::string_view text);  // an already formatted value
  void value(double v) { value_raw(json_float(v)); }
  void value(uint64_t v) { value_raw(std::to_string(v)); }
  void value(std::string_view s) { value_raw(json_string(s)); }
  const std::string& text() const { return out_; }

 private:
  void open(char c);
  void close(char c);
  void element_start();
  void newline();

  std::string out_;
  unsigned depth_ = 0;
  bool first_ = true;      // no element yet in the innermost container
  bool after_key_ = false;  // a key was written; the value follows on the same line
};

}  // namespace sylvix::bench
