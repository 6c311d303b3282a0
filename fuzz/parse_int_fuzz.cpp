// Fuzzes the integer parser against a plain digit-by-digit reading of the same token.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "shared/free_form.hpp"

namespace {

// Returns the value of an optional sign and decimal digits when it fits in 32 bits.
std::optional<std::int32_t> reference_int(std::string_view token) {
  bool negative = false;
  if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
    negative = token[0] == '-';
    token.remove_prefix(1);
  }
  if (token.empty()) return std::nullopt;
  std::int64_t magnitude = 0;
  for (const char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > std::int64_t{1} << 31) return std::nullopt;  // past any 32-bit value
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view token(reinterpret_cast<const char*>(data), size);
  if (quillmoss::parse_int(token) != reference_int(token)) std::abort();
  return 0;
}
