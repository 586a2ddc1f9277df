/*
 * Renders placeholder values to text and fills message templates. Floats use std::to_chars'
 * shortest fixed form, with NaN and the infinities spelled out. 128-bit integers are rendered by
 * repeated division, and shapes as bracketed comma lists. format_message then splices the rendered
 * arguments into "{}" placeholders, left to right.
 */
#include "core/format.h"

#include <charconv>
#include <cmath>

namespace sylvix::core {

namespace {

template <class F>
std::string shortest_fixed(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation with no precision gives the shortest text that round-trips.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";  // unreachable: 512 bytes hold any double in fixed form
  return std::string(buf, end);
}

}  // namespace

std::string format_float(double value) { return shortest_fixed(value); }
std::string format_float(float value) { return shortest_fixed(value); }

FormatArg::FormatArg(unsigned __int128 v) {
  std::string text;
  // Digits come out least significant first and are reversed afterwards, for example 120 -> "021"
  // -> "120"; the do-while still emits "0" for zero.
  do {
    text.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  text_.assign(text.rbegin(), text.rend());
}

FormatArg::FormatArg(const Shape& s) {
  std::string text(1, '[');
  for (size_t i = 0; i < s.dims.size(); ++i) {
    if (i) text.append(", ");
    text.append(std::to_string(s.dims[i]));
  }
  text.push_back(']');
  text_ = std::move(text);
}

std::string format_message(std::string_view tmpl, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(tmpl.size() + 16 * args.size());
  auto next = args.begin();
  size_t i = 0;
  while (i < tmpl.size()) {
    // A "{" not followed by "}", or any placeholder after the arguments run out, is copied through
    // literally.
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}' && next != args.end()) {
      out += next->text();
      ++next;
      i += 2;
    } else {
      out += tmpl[i++];
    }
  }
  return out;
}

}  // namespace sylvix::core
