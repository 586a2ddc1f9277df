/*
 * Tests two formatting helpers. format_float writes doubles in the shortest text that reads back
 * to the same value, never in exponent form, and spells NaN and the infinities as words. fmt fills
 * each {} in turn from integers, booleans, doubles, Shape, strings and 128-bit unsigned values.
 * Placeholders left over stay in the output and extra arguments are dropped.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/format.h"

namespace sylvix::core {
namespace {

TEST(Format, FloatsUseShortestRoundTripWithoutExponent) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1"},        {-0.1, "-0.1"},  {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},   {1e-7, "0.0000001"},
      {std::nan(""), "NaN"},             {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},  {250.5, "250.5"},
  };
  // The text streamed after the check names the case that failed, because every case reports from
  // this same line.
  for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.text;
  EXPECT_EQ(format_float(0.1f), "0.1");  // a float prints at float precision, not as 0.100000001
}

TEST(Format, FillsPlaceholdersInOrderWithEveryKind) {
  EXPECT_EQ(fmt("Qubit index {} >= n_qubits {}", 7u, 5u), "Qubit index 7 >= n_qubits 5");
  EXPECT_EQ(fmt("{} {} {} {}", -3, true, false, 2.5), "-3 true false 2.5");
  EXPECT_EQ(fmt("shape {}", Shape{4, 7}), "shape [4, 7]");
  EXPECT_EQ(fmt("shape {}", Shape{}), "shape []");
  EXPECT_EQ(fmt("'{}'", std::string("Reject")), "'Reject'");
  EXPECT_EQ(fmt("max {}", uint64_t{18446744073709551615ull}), "max 18446744073709551615");
  // The product needs more than 64 bits, so it goes through the 128-bit path rather than the
  // uint64_t one.
  const unsigned __int128 big = static_cast<unsigned __int128>(18446744073709551615ull) * 10;
  EXPECT_EQ(fmt("{} {}", big, static_cast<unsigned __int128>(0)), "184467440737095516150 0");
}

TEST(Format, SurplusPlaceholdersStayAndSurplusArgumentsAreIgnored) {
  EXPECT_EQ(fmt("{} and {}", 1), "1 and {}");
  EXPECT_EQ(fmt("only {}", 1, 2), "only 1");
  EXPECT_EQ(fmt("no braces"), "no braces");
  // A lone opening brace is not a placeholder, so it is copied as it is and the argument is
  // dropped.
  EXPECT_EQ(fmt("{", 1), "{");
}

}  // namespace
}  // namespace sylvix::core
