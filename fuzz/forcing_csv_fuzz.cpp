// Fuzzes the forcing CSV reader: any bytes give finite days and UTF-8 text, or one error line.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/inputs.hpp"
#include "engine/text_fields.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmoss::engine;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const loaded<forcing_table> table = parse_forcing_csv(text, "f.csv");
  if (!table) {
    // One line that starts with the file and a line number.
    if (table.error.rfind("f.csv:", 0) != 0) std::abort();
    if (table.error.find('\n') != std::string::npos) std::abort();
    if (table.error.size() < 8 || table.error[6] < '1' || table.error[6] > '9') std::abort();
    return 0;
  }
  const forcing_table& t = *table.value;
  if (t.series.days.empty() || t.day_lines.size() != t.series.days.size()) std::abort();
  if (t.carried_values.size() != t.carried_names.size()) std::abort();
  // Carried names and text go into NetCDF files, whose readers need UTF-8.
  for (const std::string& name : t.carried_names) {
    if (first_invalid_utf8(name) != std::string_view::npos) std::abort();
  }
  for (const auto& column : t.carried_values) {
    if (column.size() != t.series.days.size()) std::abort();
    for (const std::string& value : column) {
      if (first_invalid_utf8(value) != std::string_view::npos) std::abort();
    }
  }
  for (const day_forcing& day : t.series.days) {
    if (!std::isfinite(day.temperature) || !std::isfinite(day.moisture) ||
        !std::isfinite(day.carbon_input)) {
      std::abort();
    }
  }
  return 0;
}
