// Forcing reader: one year of daily temperature, moisture and carbon input, repeated.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "shared/console.hpp"

namespace quillmoss {

// Days in a model year, and so the records of a forcing file; there are no leap days.
inline constexpr std::int32_t days_per_year = 365;

// Asks for the forcing file and reads its 365 records of three reals (temperature, moisture,
// carbon input), printing "error in reading input data" for each record that fails (its unread
// values are NaN). A file that cannot be opened prints its name padded to 256 characters and
// "file does not exist!", and every record fails. Then days 366 onward repeat the year.
// Each series holds `day_count` days; a shorter run keeps the first `day_count` days of the
// year and nothing is stored past the end of a series.
// Returns false, after an error report, only when the file name cannot be read from the console.
bool readdata(console& con, std::int32_t day_count, std::span<double> forc_st,
              std::span<double> forc_sw, std::span<double> forc_npp);

// One forcing year as read: record k + 1 of the file at index k of each quantity.
struct forcing_year {
  std::array<double, days_per_year> st{}, sw{}, npp{};
};

// As readdata, with the same dialogue and messages, but keeps the year alone: day d of a run
// (from 0) takes index d % days_per_year, the value readdata puts at d.
//   forcing_year year; if (read_forcing_year(con, year)) use(year.st[d % days_per_year]);
bool read_forcing_year(console& con, forcing_year& year);

}  // namespace quillmoss
