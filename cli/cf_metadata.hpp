// The CF time axis, standard names, cell methods and history of the project's NetCDF files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/inputs.hpp"
#include "engine/model.hpp"

namespace quillmoss::cli {

// A day of the 365-day ("noleap") calendar, the origin of a file's time axis.
struct calendar_day {
  int year = 1;
  int month = 1;
  int day = 1;
};

// A parsed calendar day, or what was wrong with the text.
struct calendar_day_parse {
  std::optional<calendar_day> day;
  std::string problem;   // set when `day` is empty
};

// Reads exactly "YYYY-MM-DD" (year 0001 to 9999) naming a day the 365-day calendar has; pure,
// the whole text is the date:
//   parse_calendar_day("2001-03-01") -> {2001, 3, 1}
//   parse_calendar_day("2004-02-29") -> problem "29 February is no day of the 365-day calendar"
//   parse_calendar_day("1/2/2001")   -> problem "expected a date YYYY-MM-DD"
calendar_day_parse parse_calendar_day(std::string_view text);

// The first day of a NetCDF file's time axis: `start_date` when it is not empty, else the date
// of record `first_record` in the forcing's `date` column when it has one, else 0001-01-01.
// A date that is not a day of the 365-day calendar is refused, naming where it came from:
//   time_axis_start("", "f.csv", forcing, 0)
//     -> "f.csv:2: date '2004-02-29': 29 February is no day of the 365-day calendar (give --start-date)"
//   time_axis_start("2001-13-01", ...) -> "--start-date: '2001-13-01': expected a month from 01 to 12"
calendar_day_parse time_axis_start(std::string_view start_date, const std::string& forcing_name,
                                   const engine::forcing_table* forcing, std::size_t first_record);

// The `units` of a time axis starting at `origin`: "days since 2001-03-01 00:00:00".
std::string time_units(const calendar_day& origin);

// The CF standard name of day output `column` of `model`, or "" where no name of the CF
// standard name table means what the column holds (docs/outputs.md lists each mapping):
//   standard_name_of(gen2, "f_mb_atm") -> "heterotrophic_respiration_carbon_flux"
std::string_view standard_name_of(const engine::model_description& model, std::string_view column);

// The standard name of `total_carbon`, the sum of the pools.
inline constexpr std::string_view total_carbon_standard_name = "soil_mass_content_of_carbon";

// True when `column` is one of the model's pools (a value at the end of the day).
bool is_pool(const engine::model_description& model, std::string_view column);

// Keeps this process's command line for history_line(); called once, first thing in main.
void record_command_line(int argc, const char* const* argv);

// The `history` of a file this process writes: UTC time, command line, version:
//   "2026-12-21T18:30:00Z: quillmoss run --days 730 --output out.nc (quillmoss 0.9.0)"
// An argument holding a blank or a quote is written in single quotes.
std::string history_line();

}  // namespace quillmoss::cli
