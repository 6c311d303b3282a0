// The square that the second-generation model takes: the math library's pow(x, 2), fast.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace quillmoss::gen2 {

// Returns what the C library's pow(x, 2.0) returns, bit for bit: x * x where glibc's error
// bound leaves pow no other result (about seven values in eight), otherwise pow itself. The
// two differ in about one value in two thousand, all with x * x within 0.01 ulp of a tie.
// Never throws; errno and the result of overflow, NaN and infinities are pow's own.
//   square_as_pow(3.0) -> 9.0; square_as_pow(-0.5) -> 0.25; square_as_pow(NaN) -> pow(NaN, 2.0);
//   square_as_pow(0x1.d6008d6ec117ap+6) -> pow's rounding of a square next to a tie: one ulp
//   below x * x from glibc's FMA build of pow, x * x itself from the build without FMA.
//
// Why x * x is pow's result when the test passes:
// 1. glibc's pow (sysdeps/ieee754/dbl-64/e_pow.c, in every glibc since 2.28) states
//    "Worst-case error: 0.54 ULP (~= ulperr_exp + 1024*Ln2*relerr_log*2^53)" with exp's error
//    0.509 ULP and log's relative error 1.3 * 2^-68, or 0.511 ULP and 1.5 * 2^-68 in the
//    variant without FMA that glibc loads on CPUs lacking it. The worst case of the log term is
//    |y log x| = 1024 ln 2, reached by |log x^2| only as x^2 overflows. Without FMA the terms
//    give 0.511 + 709.8 * 1.5 * 2^-68 * 2^53 = 0.5435 ULP, so the bound used here is 0.544 ULP
//    of the exact square x^2, for both variants.
// 2. p = x * x rounded; r = fma(x, x, -p) is x^2 - p exactly, as the error of a rounded
//    product is a double when no bit of it falls below 2^-1074. That holds for p > 2^-970 (p
//    is then at least 2^-970 + u with u as below): x^2 > 2^-970, so |x| > 2^-485, and x^2 and
//    p are multiples of 2^-1074.
// 3. Let u be ulp(p), the spacing of doubles at and above p. When p is a normal double, not a
//    power of two and |r| <= 7/16 u, x^2 lies within 7/16 u of p and inside p's binade, so
//    its ulp is u and p's neighbours are p - u and p + u. Any double other than p is then at
//    least u - 7/16 u = 0.5625 u > 0.544 u from x^2: beyond pow's error, so pow returns p.
// 4. Left to pow: p a power of two (the spacing below it is u / 2, where step 3 fails), p
//    below 2^-970 (r may be rounded; pow's subnormal results) or zero, p infinite or NaN (r is
//    NaN then), and |r| above 7/16 u. 7/16 scales u exactly and leaves 0.019 ulp to spare
//    against the variant without FMA, whose own terms rule out 0.46.
inline double square_as_pow(double x) {
  constexpr std::uint64_t fraction_mask = (std::uint64_t{1} << 52) - 1;
  constexpr std::uint64_t lowest_field = 53;    // p >= 2^-970; 2^-970 itself is a power of two
  constexpr std::uint64_t highest_field = 2046; // p finite
  constexpr double margin = 0x7p-4;             // 7/16 of ulp(p)
  const double p = x * x;
  const double r = std::fma(x, x, -p);
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(p);
  const std::uint64_t field = (bits >> 52) & 0x7ff;
  if (field >= lowest_field && field <= highest_field && (bits & fraction_mask) != 0) {
    const double ulp = std::bit_cast<double>((field - 52) << 52);
    if (std::fabs(r) <= margin * ulp) return p;
  }
  // Hidden from the compiler, which would otherwise turn pow(x, 2) into x * x.
  const volatile double two = 2.0;
  return std::pow(x, two);
}

}  // namespace quillmoss::gen2
