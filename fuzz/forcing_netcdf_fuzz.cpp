// Fuzzes the NetCDF forcing reader over memory: the input's lines become the attributes, the
// values and the --select of a classic file written in memory, so that every unit, time axis,
// fill value and selection reaches the reader. Any of them gives finite days with one line
// number each, or one error line naming the file.
#include <netcdf.h>
#include <netcdf_mem.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/column_selection.hpp"
#include "engine/netcdf_forcing.hpp"

namespace {

// The fuzzer's bytes are not handed to the library's header parser: that is the
// uninstrumented libnetcdf's, whose hostile-header allocations are its own.
std::string next_line(std::string_view& text) {
  const std::size_t end = text.find('\n');
  std::string line(text.substr(0, end));
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

void put_text(int file, int variable, const char* name, const std::string& text) {
  if (!text.empty()) nc_put_att_text(file, variable, name, text.size(), text.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmoss::engine;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string units[3] = {next_line(text), next_line(text), next_line(text)};
  const std::string time_units = next_line(text);
  const std::string calendar = next_line(text);
  const std::string select = next_line(text);
  // The rest: doubles over (time 2, y 2, x 2), then time, lat and lon values.
  std::vector<double> values(8 * 3 + 2 + 2 + 2, 0.5);
  std::memcpy(values.data(), text.data(), std::min(text.size(), values.size() * sizeof(double)));

  int file = -1;
  if (nc_create_mem("f.nc", NC_CLOBBER, 4096, &file) != NC_NOERR) return 0;
  int time = -1, y = -1, x = -1;
  nc_def_dim(file, "time", 2, &time);
  nc_def_dim(file, "y", 2, &y);
  nc_def_dim(file, "x", 2, &x);
  const int grid[] = {time, y, x};
  const char* names[] = {"temperature", "moisture", "carbon_input"};
  int variables[3] = {};
  for (int v = 0; v < 3; ++v) {
    nc_def_var(file, names[v], NC_DOUBLE, 3, grid, &variables[v]);
    put_text(file, variables[v], "units", units[v]);
  }
  const double fill = values[0];
  nc_put_att_double(file, variables[0], "_FillValue", NC_DOUBLE, 1, &fill);
  int time_id = -1, lat = -1, lon = -1;
  nc_def_var(file, "time", NC_DOUBLE, 1, &time, &time_id);
  put_text(file, time_id, "units", time_units);
  put_text(file, time_id, "calendar", calendar);
  nc_def_var(file, "lat", NC_DOUBLE, 1, &y, &lat);
  nc_def_var(file, "lon", NC_DOUBLE, 1, &x, &lon);
  nc_enddef(file);
  for (int v = 0; v < 3; ++v) nc_put_var_double(file, variables[v], values.data() + 8 * v);
  nc_put_var_double(file, time_id, values.data() + 24);
  nc_put_var_double(file, lat, values.data() + 26);
  nc_put_var_double(file, lon, values.data() + 28);
  NC_memio image{};
  if (nc_close_memio(file, &image) != NC_NOERR) return 0;
  const std::string bytes(static_cast<const char*>(image.memory), image.size);
  std::free(image.memory);

  const parsed_selection parsed = parse_column_selection(select);
  const column_selection selection = parsed.value ? *parsed.value : column_selection{};
  const loaded<forcing_table> table = parse_forcing_netcdf(bytes, "f.nc", selection);
  if (!table) {
    if (table.error.rfind("f.nc: ", 0) != 0) std::abort();
    return 0;
  }
  const forcing_table& t = *table.value;
  if (t.series.days.size() != 2 || t.day_lines.size() != 2) std::abort();
  if (t.carried_values.size() != t.carried_names.size()) std::abort();
  for (const auto& column : t.carried_values) {
    if (column.size() != 2) std::abort();
  }
  for (const day_forcing& day : t.series.days) {
    if (!std::isfinite(day.temperature) || !std::isfinite(day.moisture) ||
        !std::isfinite(day.carbon_input)) {
      std::abort();
    }
  }
  return 0;
}
