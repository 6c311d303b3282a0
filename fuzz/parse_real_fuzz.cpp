// Fuzzes the real parser: whatever it accepts must match strtod and survive a formatter round trip.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "shared/free_form.hpp"
#include "shared/line_format.hpp"

namespace {

std::uint64_t bits_of(double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

bool same_real(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return bits_of(a) == bits_of(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view token(reinterpret_cast<const char*>(data), size);
  const std::optional<double> value = quillmoss::parse_real(token);
  if (!value) return 0;

  // The accepted forms are a subset of C's, with d for e; the C library rounds correctly, so
  // both must give the same bits.
  std::string c_form(token);
  for (char& c : c_form) {
    if (c == 'd' || c == 'D') c = 'e';
  }
  char* end = nullptr;
  const double reference = std::strtod(c_form.c_str(), &end);
  if (end != c_form.c_str() + c_form.size()) std::abort();
  if (!same_real(*value, reference)) std::abort();

  // Written as a free-form real and read back: the same bits, or NaN again.
  char buffer[1 + quillmoss::max_real_chars];
  const char* const written_end = quillmoss::append_real(buffer, *value);
  const std::string_view written(buffer, static_cast<std::size_t>(written_end - buffer));
  if (written.size() < 2 || written[0] != ' ') std::abort();
  const std::optional<double> back = quillmoss::parse_real(written.substr(1));
  if (!back || !same_real(*back, *value)) std::abort();
  return 0;
}
