// The fast 17-digit formatter writes exactly what the standard library writes.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "shared/digits17.hpp"

namespace quillmoss {
namespace {

// Two ways of printing the same double, the standard library's and the formatter under test, are
// compared as whole strings, so sign, digits and exponent must all agree. Each test hands the
// mismatch counter a function that generates values and passes them one at a time to a check
// callback, so millions of values need no storage. The sweeps expect a count of zero. Random
// sweeps use fixed seeds and therefore repeat the same values on every run.
std::string library_text(double value) {
  char buffer[32];
  // Precision 16 counts digits after the point, which with the leading digit makes 17. The longest
  // text, such as -1.7976931348623157e+308, has 24 characters and fits the buffer. No terminator
  // is written, so the string is built from the end pointer.
  char* end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 16).ptr;
  return std::string(buffer, end);
}

std::string fast_text(double value) {
  char buffer[32];
  char* end = write_scientific_17(buffer, value);
  return std::string(buffer, end);
}

// Counts the values of `family` whose text differs, and shows the first few.
template <typename Family>
int count_mismatches(Family family) {
  int mismatches = 0;
  family([&](double value) {
    // The increment runs only when the texts differ; counting goes on after the fifth failure has
    // been shown.
    if (fast_text(value) != library_text(value) && ++mismatches <= 5) {
      ADD_FAILURE() << std::hexfloat << value << ": " << fast_text(value) << " vs " << library_text(value);
    }
  });
  return mismatches;
}

TEST(Scientific17, WritesTheLibrarysTextForEdgeValues) {
  const double edge_values[] = {
      0.0, -0.0, 0.1, 0.5, 1.0, -1.0, 2.0, 9.5, 10.0, 1e23, 9.9999999999999999e22,
      100000000000000.125, 68800.00114440918,
      std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
      std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
      std::nextafter(std::numeric_limits<double>::min(), 0.0), 0x1p-1022, 0x1.fffffffffffffp-1,
  };
  for (const double value : edge_values) EXPECT_EQ(fast_text(value), library_text(value)) << value;
  // Written-out texts pin the format itself, including the sign of zero, independently of the
  // library.
  EXPECT_EQ(fast_text(-0.0), "-0.0000000000000000e+00");
  EXPECT_EQ(fast_text(0.1), "1.0000000000000001e-01");
}

TEST(Scientific17, WritesTheLibrarysTextForPowersOfTenAndTheirNeighbours) {
  EXPECT_EQ(count_mismatches([](auto check) {
              // 1e-323 is subnormal and 1e-324 would parse to zero; 1e308 is the last finite
              // power.
              for (int e = -323; e <= 308; ++e) {
                const double p = std::strtod(("1e" + std::to_string(e)).c_str(), nullptr);
                check(p);
                // Stepping below a power changes the decimal exponent: 10 gives e+01, its lower
                // neighbour 9.9999999999999982e+00.
                check(std::nextafter(p, 0.0));
                check(std::nextafter(p, INFINITY));
              }
            }),
            0);
}

TEST(Scientific17, WritesTheLibrarysTextForRandomBitPatterns) {
  EXPECT_EQ(count_mismatches([](auto check) {
              std::mt19937_64 random(20261221);
              for (int i = 0; i < 2'000'000; ++i) {
                const double value = std::bit_cast<double>(random());
                // Patterns with all exponent bits set are infinities or NaNs and are skipped.
                if (std::isfinite(value)) check(value);
              }
            }),
            0);
}

TEST(Scientific17, WritesTheLibrarysTextForModelMagnitudesAndRoundNumbers) {
  EXPECT_EQ(count_mismatches([](auto check) {
              std::mt19937_64 random(7);
              for (int i = 0; i < 1'000'000; ++i) {
                const double unit = static_cast<double>(random() >> 11) * 0x1p-53;
                check(std::pow(10.0, -8.0 + 14.0 * unit));
              }
              // Whole numbers and eighths have short exact expansions: many exact ties.
              for (int i = 1; i < 200'000; ++i) {
                check(static_cast<double>(i));
                check(static_cast<double>(i) / 8.0);
                // For i = 10000 this is 100000000000000.125, exactly halfway between two 17-digit
                // results.
                check(static_cast<double>(i) * 1e10 + 0.125);
              }
            }),
            0);
}

TEST(Scientific17, WritesTheLibrarysTextNearDecimalTies) {
  // 18-digit decimals ending in 5 sit right at a rounding tie of the 17th digit.
  EXPECT_EQ(count_mismatches([](auto check) {
              std::mt19937_64 random(11);
              for (int i = 0; i < 300'000; ++i) {
                const unsigned long long digits = random() % 90000000000000000ull + 10000000000000000ull;
                const int exponent = static_cast<int>(random() % 600) - 300;
                const std::string text = std::to_string(digits) + "5e" + std::to_string(exponent);
                const double value = std::strtod(text.c_str(), nullptr);
                // Large exponents overflow to infinity: 18 digits with e292 are at least 1e309.
                if (!std::isfinite(value)) continue;
                check(value);
                // The parsed double is usually slightly off the decimal tie, so both neighbours
                // are checked to cover either side.
                check(std::nextafter(value, 0.0));
                check(std::nextafter(value, INFINITY));
              }
            }),
            0);
}

}  // namespace
}  // namespace quillmoss
