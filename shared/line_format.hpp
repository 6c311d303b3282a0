// Free-form line: the one formatter of console messages and output-file records.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillmoss {

// A real is written in scientific form with this many significant digits, the fewest that
// bring every double back to the same bits: 0.1 -> "1.0000000000000001e-01".
inline constexpr int real_significant_digits = 17;

// The longest real: sign, 17 digits, point, "e-308" -> 24 characters; "-Infinity" is shorter.
inline constexpr std::size_t max_real_chars = 24;
// The longest integer item: "-2147483648".
inline constexpr std::size_t max_int_chars = 11;

// Writes one blank and `value` at `out` and returns the end. Needs 1 + max_real_chars bytes.
// Finite values in scientific form ("-0.0000000000000000e+00" keeps the sign of zero); NaN as
// "NaN" and the infinities as "Infinity" and "-Infinity", forms that the free-form read takes.
char* append_real(char* out, double value);

// Writes one blank and `value` as a plain integer at `out` and returns the end.
char* append_int(char* out, std::int32_t value);

// Returns the line " text\n".
std::string text_line(std::string_view text);

// Returns the line of one real: " 1.5000000000000000e+00\n".
std::string real_line(double value);

// Returns the line of an integer followed by reals: " 7 1.0000000000000000e+00 ...\n".
std::string record_line(std::int32_t number, std::span<const double> values);

}  // namespace quillmoss
