// Fuzzes the NetCDF forcing reader over memory: any classic-format bytes give finite days with
// one line number each, or one error line naming the file.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/column_selection.hpp"
#include "engine/netcdf_forcing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmoss::engine;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // HDF5 images are left out: their parser is the uninstrumented HDF5 library's, not ours, so
  // the fuzzer can neither steer into it nor would its faults be this reader's.
  if (bytes.substr(0, 4) == "\x89HDF") return 0;
  static const column_selection first_column = *parse_column_selection("y=0,x=0").value;
  for (const column_selection* selection : {&first_column, static_cast<const column_selection*>(nullptr)}) {
    const loaded<forcing_table> table =
        parse_forcing_netcdf(bytes, "f.nc", selection != nullptr ? *selection : column_selection{});
    if (!table) {
      if (table.error.rfind("f.nc: ", 0) != 0) std::abort();
      continue;
    }
    const forcing_table& t = *table.value;
    if (t.series.days.empty() || t.day_lines.size() != t.series.days.size()) std::abort();
    if (t.carried_values.size() != t.carried_names.size()) std::abort();
    for (const auto& column : t.carried_values) {
      if (column.size() != t.series.days.size()) std::abort();
    }
    for (const day_forcing& day : t.series.days) {
      if (!std::isfinite(day.temperature) || !std::isfinite(day.moisture) ||
          !std::isfinite(day.carbon_input)) {
        std::abort();
      }
    }
  }
  return 0;
}
