// Seventeen significant digits of a double, fast, with the standard library deciding close calls.
#include "shared/digits17.hpp"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace quillmoss {

namespace {

struct pow10_entry {
  std::uint64_t hi, lo;
  int b;
};
#include "shared/pow10_table.inc"

using u128 = unsigned __int128;

constexpr std::uint64_t ten_to_16 = 10000000000000000u;
constexpr std::uint64_t ten_to_17 = 100000000000000000u;

constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes `n` < 10^8 as exactly eight digits, all eight in one 64-bit word: its two halves of
// four digits in 32-bit lanes, each split into pairs in 16-bit lanes, then into digits in
// bytes. x * 10486 >> 20 is x / 100 for x < 43699, and x * 103 >> 10 is x / 10 for x < 179;
// no lane's product reaches the next lane's bits, and the masks drop what a shift brought
// down from the lane above.
void write_8_digits(char* out, std::uint32_t n) {
  static_assert(std::endian::native == std::endian::little, "the digits are stored low byte first");
  const std::uint64_t halves = (n / 10000) | (static_cast<std::uint64_t>(n % 10000) << 32);
  const std::uint64_t hundreds = ((halves * 10486) >> 20) & 0x0000007F0000007Fu;
  const std::uint64_t pairs = ((halves - hundreds * 100) << 16) | hundreds;
  const std::uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000Fu;
  const std::uint64_t digits = (((pairs - tens * 10) << 8) | tens) | 0x3030303030303030u;
  std::memcpy(out, &digits, sizeof digits);
}

// Computes m x 2^e2 x 10^k as a whole part and the top 64 bits of its fraction. The error is
// below 2^-62 of one unit, from the rounded power and the bits cut below the fraction.
// Returns false when the product's binary point falls outside the handled range.
bool scale_by_power_of_ten(std::uint64_t m, int e2, int k, std::uint64_t& whole,
                           std::uint64_t& fraction) {
  const pow10_entry& p = pow10_table[k - pow10_min];
  const u128 low_product = static_cast<u128>(m) * p.lo;
  const u128 high_product = static_cast<u128>(m) * p.hi;
  const u128 middle = (low_product >> 64) + static_cast<std::uint64_t>(high_product);
  const std::uint64_t l0 = static_cast<std::uint64_t>(low_product);
  const std::uint64_t l1 = static_cast<std::uint64_t>(middle);
  const std::uint64_t l2 = static_cast<std::uint64_t>(high_product >> 64) +
                           static_cast<std::uint64_t>(middle >> 64);
  // The product l2:l1:l0 is the value times 2^point.
  const int point = -(e2 + p.b);
  if (point < 65 || point > 128) return false;
  const u128 top = (static_cast<u128>(l2) << 64) | l1;
  const int shift = point - 64;
  whole = static_cast<std::uint64_t>(top >> shift);
  fraction = shift == 64 ? static_cast<std::uint64_t>(top)
                         : static_cast<std::uint64_t>((top << (128 - shift)) >> 64) | (l0 >> shift);
  return true;
}

char* write_by_library(char* out, double value) {
  return std::to_chars(out, out + 24, value, std::chars_format::scientific, 16).ptr;
}

}  // namespace

char* write_scientific_17(char* out, double value) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
  const bool negative = (bits >> 63) != 0;
  const std::uint64_t mantissa_field = bits & ((std::uint64_t{1} << 52) - 1);
  const int exponent_field = static_cast<int>((bits >> 52) & 0x7ff);
  if (exponent_field == 0x7ff) return write_by_library(out, value);
  if (exponent_field == 0) {
    if (mantissa_field != 0) return write_by_library(out, value);
    if (negative) *out++ = '-';
    std::memcpy(out, "0.0000000000000000e+00", 22);
    return out + 22;
  }

  // 1. Scale into [10^16, 2 x 10^17) by the power of ten that floor(log10(2^x)) suggests,
  //    x being the binary exponent; 78913 / 2^18 is log10(2), exact in floor over this range.
  const std::uint64_t m = mantissa_field | (std::uint64_t{1} << 52);
  const int e2 = exponent_field - 1075;
  int e10 = ((e2 + 52) * 78913) >> 18;
  std::uint64_t whole = 0, fraction = 0;
  if (!scale_by_power_of_ten(m, e2, 16 - e10, whole, fraction)) return write_by_library(out, value);

  // 2. One digit too many: divide the fixed-point number by ten. The new fraction falls short
  //    by less than 2^-63, far inside the band of step 3.
  if (whole >= ten_to_17) {
    ++e10;
    const std::uint64_t remainder = whole % 10;
    whole /= 10;
    fraction = remainder * 1844674407370955161u + fraction / 10 + (remainder * 6) / 10;
  }

  // 3. Round to nearest. Within 2^-40 of one half the product's error could decide the wrong
  //    way, and exact ties need the library's rule: both go to the library.
  constexpr std::uint64_t half = std::uint64_t{1} << 63, band = std::uint64_t{1} << 24;
  if (fraction - (half - band) < 2 * band) return write_by_library(out, value);
  std::uint64_t digits = whole + (fraction > half ? 1 : 0);
  if (digits == ten_to_17) {
    digits = ten_to_16;
    ++e10;
  }
  if (digits < ten_to_16 || digits >= ten_to_17) return write_by_library(out, value);

  // 4. d.dddddddddddddddde±XX, the exponent with at least two digits.
  if (negative) *out++ = '-';
  const std::uint64_t rest = digits % ten_to_16;
  out[0] = static_cast<char>('0' + digits / ten_to_16);
  out[1] = '.';
  write_8_digits(out + 2, static_cast<std::uint32_t>(rest / 100000000u));
  write_8_digits(out + 10, static_cast<std::uint32_t>(rest % 100000000u));
  out += 18;
  *out++ = 'e';
  *out++ = e10 < 0 ? '-' : '+';
  unsigned magnitude = static_cast<unsigned>(e10 < 0 ? -e10 : e10);
  if (magnitude >= 100) {
    *out++ = static_cast<char>('0' + magnitude / 100);
    magnitude %= 100;
  }
  std::memcpy(out, digit_pairs + 2 * magnitude, 2);
  return out + 2;
}

}  // namespace quillmoss
