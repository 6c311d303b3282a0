// The forcing of one column read from a NetCDF file held in memory, its units made the model's.
#pragma once

#include <string>
#include <string_view>

#include "engine/column_selection.hpp"
#include "engine/inputs.hpp"

namespace quillmoss::engine {

// The units a forcing variable is converted to, as udunits2 reads them.
inline constexpr std::string_view temperature_units = "degC";
inline constexpr std::string_view moisture_units = "m3 m-3";
inline constexpr std::string_view carbon_input_units = "g m-2 day-1";

// The most days a NetCDF forcing may hold, over 10 000 years: a file's header may declare any
// length, and its days are held in memory with their dates.
inline constexpr std::size_t netcdf_forcing_max_days = std::size_t{4} << 20;
// The most values a lat or lon coordinate, and the most columns a nearest search, may span:
// a global grid at 0.05 degrees has 2.6e7 columns.
inline constexpr std::size_t netcdf_forcing_max_columns = std::size_t{1} << 26;

// Whether `bytes` begin as a NetCDF file: HDF5's signature "\x89HDF\r\n\x1a\n" (netCDF-4) or
// "CDF" and the version byte 1, 2 or 5 (classic, 64-bit offset, 64-bit data).
//   looks_like_netcdf("CDF\x01...") -> true;   looks_like_netcdf("date,temperature") -> false
bool looks_like_netcdf(std::string_view bytes);

// Reads the variables temperature, moisture and carbon_input of the NetCDF file `bytes` (the
// whole file; `file_name` only labels the errors), along their time dimension, at the one
// column that `selection` chooses: dimensions fixed by index, the column nearest a place on
// the sphere (great-circle distance over the lat and lon coordinates, the first in index order
// among equals), and dimensions of length 1 at index 0. The time dimension is the one named
// time, else the one of a coordinate in "<unit> since <date>", else the unlimited one, else a
// one-dimensional variable's only one.
//
// Values are read as doubles (float and integer variables exactly), then converted by udunits2
// from the variable's `units` attribute to temperature_units, moisture_units and
// carbon_input_units; a variable already in those units keeps its values' bits. A time
// coordinate in "days|hours|minutes|seconds since <date>" of the calendar noleap, 365_day,
// standard, gregorian or proleptic_gregorian is carried as the column `date` (YYYY-MM-DD of
// each step), as a CSV's date column is. day_lines holds each day's time index from 1.
//
// Refuses, in one line naming the file, the variable and what was expected: a missing variable
// or `units`, a unit udunits cannot read or that does not convert, packed values
// (scale_factor or add_offset), a dimension the selection leaves open, an index out of range,
// more than netcdf_forcing_max_days days or coordinates over more than netcdf_forcing_max_columns
// values, and a missing (NaN, _FillValue or missing_value) or non-finite value in the chosen
// column:
//   "g.nc: variable 'temperature': expected units of degC or convertible to it, found 'kg'"
//   "g.nc: variable 'moisture': expected a value at time index 3 of the column y=0,x=1, found a
//    missing value (NaN); choose another column with --select"
// Never throws; the memory is only read.
loaded<forcing_table> parse_forcing_netcdf(std::string_view bytes, const std::string& file_name,
                                           const column_selection& selection);

}  // namespace quillmoss::engine
