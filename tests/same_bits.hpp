// Test support: doubles compared by their bits, the one rule of every exactness check.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>

namespace quillmoss::testing {

// Whether two doubles are the same 64 bits. The sign of zero counts, and a NaN matches only a
// NaN of the same sign and payload: the same operations in the same order give the same NaN,
// so another NaN means that an operation or its order changed.
//   same_bits(0.1 + 0.2, 0.30000000000000004) -> true; same_bits(0.0, -0.0) -> false;
//   same_bits(nan, the same nan) -> true; same_bits(nan, -nan) -> false
inline bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// A double with 17 digits and in hex, for failure messages: 0.1 -> "0.10000000000000001 (0x1.999999999999ap-4)".
inline std::string digits_and_hex(double x) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g (%a)", x, x);
  return text;
}

// same_bits for EXPECT_PRED_FORMAT2: a mismatch shows both values with digits_and_hex.
inline ::testing::AssertionResult same_bits_format(const char* a_text, const char* b_text,
                                                   double a, double b) {
  if (same_bits(a, b)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << a_text << " is " << digits_and_hex(a) << ", " << b_text
                                       << " is " << digits_and_hex(b);
}

}  // namespace quillmoss::testing

// Expects `a` and `b` to be the same bits: EXPECT_SAME_BITS(step.lmwc, reference.lmwc).
#define EXPECT_SAME_BITS(a, b) EXPECT_PRED_FORMAT2(::quillmoss::testing::same_bits_format, a, b)
