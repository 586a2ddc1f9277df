/*
 * Formats JSON scalars and builds pretty-printed containers. json_float rewrites the shortest
 * scientific digits from std::to_chars into fixed or exponent form, and json_string escapes a
 * string literal. JsonWriter appends tokens to one buffer while tracking the depth, whether the
 * innermost container has an element yet and whether a key awaits its value, so commas, newlines
 * and indentation are placed without lookahead.
 */
#include "bench/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace sylvix::bench {

std::string json_float(double value) {
  if (!std::isfinite(value)) return "null";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]xx.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int n = static_cast<int>(digits.size());
  // For 1234.5 the text is "1.2345e+03": digits 12345, exp10 3, kk 4 < n, second branch, "1234.5".
  // For 0.01, kk is -1, third branch, "0.01". For 100, kk is 3 >= n = 1, first branch, "100.0".
  const int kk = exp10 + 1;  // the value is 0.digits x 10^kk
  if (kk >= n && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(kk - n), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    // For 1e17, kk is 18, which is above 16, so the text is "1e17", with no plus sign and no
    // leading zeros in the exponent.
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof(esc), "\\u%04x", c);
          out += esc;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

void JsonWriter::newline() {
  out_.push_back('\n');
  out_.append(2 * static_cast<size_t>(depth_), ' ');
}

void JsonWriter::element_start() {
  // A value after a key stays on the key's line and takes no comma.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At depth 0 there is no comma and no newline, so a top-level value starts the text.
  if (depth_ > 0) {
    if (!first_) out_.push_back(',');
    newline();
  }
  first_ = false;
}

void JsonWriter::open(char c) {
  element_start();
  out_.push_back(c);
  ++depth_;
  first_ = true;
}

void JsonWriter::close(char c) {
  // The depth drops before the newline, so the closing bracket is indented like the line that
  // opened it.
  --depth_;
  if (!first_) newline();  // an empty container stays "[]" / "{}"
  out_.push_back(c);
  // The closed container counts as an element of its parent, so its next sibling gets a comma.
  first_ = false;
}

void JsonWriter::key(std::string_view name) {
  element_start();
  out_ += json_string(name);
  out_ += ": ";
  after_key_ = true;
}

void JsonWriter::value_raw(std::string_view text) {
  element_start();
  out_ += text;
}

}  // namespace sylvix::bench
