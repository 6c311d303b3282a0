// The model's square returns the math library's pow(x, 2) bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "gen2/square_as_pow.hpp"

namespace quillmoss::gen2 {
namespace {

std::uint64_t bits(double value) { return std::bit_cast<std::uint64_t>(value); }

double library_square(double x) {
  const volatile double two = 2.0;
  return std::pow(x, two);
}

// The exact square's distance from x * x, in ulps of x * x: where it nears 1/2, the exact
// square nears a rounding tie and pow may round it the other way.
double distance_from_product(double x) {
  const double p = x * x;
  return std::fabs(std::fma(x, x, -p)) / (std::nextafter(p, INFINITY) - p);
}

// Counts the values of `family`, and their negatives, whose square differs from pow's in any
// bit (NaN payloads included), and shows the first few.
template <typename Family>
int count_mismatches(Family family) {
  int mismatches = 0;
  const auto check = [&](double x) {
    for (const double value : {x, -x}) {
      const double expected = library_square(value);
      const double actual = square_as_pow(value);
      if (bits(actual) != bits(expected) && ++mismatches <= 5) {
        ADD_FAILURE() << std::hexfloat << value << ": " << actual << " vs pow's " << expected;
      }
    }
  };
  family(check);
  return mismatches;
}

TEST(SquareAsPow, ReturnsPowsBitsForSpecialAndEdgeValues) {
  using limits = std::numeric_limits<double>;
  const double edge_values[] = {
      0.0, limits::infinity(), limits::quiet_NaN(), limits::signaling_NaN(),
      std::bit_cast<double>(std::uint64_t{0x7ff8'0000'dead'beef}),  // a NaN with a payload
      limits::denorm_min(), 0x1.fffffffffffffp-1023, limits::min(), limits::max(),
      0x1p-537, 0x1p-538,  // the last square that rounds up to denorm_min, the first to zero
      0x1p-486, 0x1p-485, 0x1.0000000000001p-485, 0x1.fffffffffffffp-486,  // squares by 2^-970
      0x1.fffffffffffffp+511, 0x1p+512,  // the last finite square, the first infinite one
      1.0, 2.0, 0.5, 3.0, 0.1, 0x1.0000000000001p+0, 0x1.fffffffffffffp-1,
      0x1.6a09e667f3bcdp+0, 0x1.6a09e667f3bccp+0, 0x1.6a09e667f3bccp+511,  // squares next to 2^k
      0x1.d6008d6ec117ap+6,  // a square next to a tie: glibc's FMA pow rounds it below x * x
  };
  EXPECT_EQ(count_mismatches([&](auto check) {
              for (const double x : edge_values) check(x);
            }),
            0);
  EXPECT_EQ(bits(square_as_pow(-0.0)), bits(0.0));
}

TEST(SquareAsPow, ReturnsPowsBitsForRandomBitPatterns) {
  EXPECT_EQ(count_mismatches([](auto check) {
              std::mt19937_64 random(20261221);
              for (int i = 0; i < 2'000'000; ++i) check(std::bit_cast<double>(random()));
            }),
            0);
}

TEST(SquareAsPow, ReturnsPowsBitsForModelMagnitudes) {
  EXPECT_EQ(count_mismatches([](auto check) {
              std::mt19937_64 random(15);
              for (int i = 0; i < 1'000'000; ++i) {
                const double unit = static_cast<double>(random() >> 11) * 0x1p-53;
                check(std::exp2(-20.0 + 40.0 * unit));
              }
            }),
            0);
}

// Squares whose exact value lies within 0.07 ulp of a tie: where pow and x * x part, and where
// the shortcut's margin (7/16 ulp) ends. Drawn from all normal squares; the sample must hold
// many squares that pow rounds away from x * x, or it would not tell a fault.
TEST(SquareAsPow, ReturnsPowsBitsNearRoundingTies) {
  int pow_differs = 0;
  EXPECT_EQ(count_mismatches([&](auto check) {
              std::mt19937_64 random(3);
              for (int found = 0; found < 400'000;) {
                const std::uint64_t pattern = random();
                // Exponent fields 540 to 1532: squares from 2^-966 to 2^1019.
                const std::uint64_t field = 540 + (pattern >> 52) % 993;
                const double x = std::bit_cast<double>(field << 52 | (pattern & 0xf'ffff'ffff'ffff));
                if (distance_from_product(x) < 0.43) continue;
                ++found;
                if (library_square(x) != x * x) ++pow_differs;
                check(x);
              }
            }),
            0);
  EXPECT_GT(pow_differs, 1000);
}

// Around each power of two as a square: its spacing below is half the one above, so a square
// just below it may round to it with half the room the margin assumes.
TEST(SquareAsPow, ReturnsPowsBitsAcrossBinadeBoundaries) {
  EXPECT_EQ(count_mismatches([](auto check) {
              for (int k = -1074; k <= 1023; ++k) {
                const double root = std::sqrt(std::ldexp(1.0, k));
                double below = root;
                double above = root;
                check(root);
                for (int step = 0; step < 64; ++step) {
                  below = std::nextafter(below, 0.0);
                  above = std::nextafter(above, INFINITY);
                  check(below);
                  check(above);
                }
              }
            }),
            0);
}

// Squares that underflow: subnormal, zero, or just above 2^-970, below which the product's
// error may itself be rounded.
TEST(SquareAsPow, ReturnsPowsBitsForSubnormalAndUnderflowingSquares) {
  EXPECT_EQ(count_mismatches([](auto check) {
              std::mt19937_64 random(5);
              for (int i = 0; i < 500'000; ++i) {
                const std::uint64_t pattern = random();
                // Exponent fields 0 to 560: subnormal x up to 2^-463.
                const std::uint64_t field = (pattern >> 52) % 561;
                check(std::bit_cast<double>(field << 52 | (pattern & 0xf'ffff'ffff'ffff)));
              }
            }),
            0);
}

}  // namespace
}  // namespace quillmoss::gen2
