// CF names and the time axis: the meanings matched once, for every NetCDF writer.
#include "cli/cf_metadata.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

namespace quillmoss::cli {

namespace {

// Supplies the metadata that NetCDF files carry: the origin of the time axis, standard names and a
// history line. Dates are checked against a calendar without leap days, hence the fixed 28 for
// February. A start date from the command line wins over the forcing's date column, and 0001-01-01
// is the last resort. The command line is kept in one mutex-guarded string, recorded first and
// read whenever a history line is made.
constexpr std::array<int, 12> days_in_month = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Accepts ASCII digits only, so signs and blanks fail. Callers pass at most four characters, which
// keeps the int from overflowing.
std::optional<int> digits(std::string_view text) {
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::mutex command_line_mutex;
// A function-local static is built on first use, so it does not depend on the order of static
// initialisation. Callers must hold command_line_mutex.
std::string& command_line() {
  static std::string line;
  return line;
}

std::string quoted_argument(std::string_view argument) {
  // An empty argument is quoted too, as '' in the history, or it would vanish.
  if (!argument.empty() && argument.find_first_of(" \t\n'\"\\$`") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string quoted = "'";
  for (const char c : argument) {
    if (c == '\'') {
      // A single quote cannot stand inside single quotes: close, add an escaped one, reopen. So
      // it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace

calendar_day_parse parse_calendar_day(std::string_view text) {
  const std::string expected = "expected a date YYYY-MM-DD";
  // The length is tested first, which makes positions 4 and 7 valid to read.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return {std::nullopt, expected};
  const std::optional<int> year = digits(text.substr(0, 4));
  const std::optional<int> month = digits(text.substr(5, 2));
  const std::optional<int> day = digits(text.substr(8, 2));
  if (!year || !month || !day) return {std::nullopt, expected};
  if (*year < 1) return {std::nullopt, "expected a year from 0001 to 9999"};
  if (*month < 1 || *month > 12) return {std::nullopt, "expected a month from 01 to 12"};
  // Comes before the general day check so that this date gets its own message.
  if (*month == 2 && *day == 29) {
    return {std::nullopt, "29 February is no day of the 365-day calendar"};
  }
  if (*day < 1 || *day > days_in_month[static_cast<std::size_t>(*month - 1)]) {
    return {std::nullopt, "expected a day of that month"};
  }
  return {calendar_day{*year, *month, *day}, ""};
}

calendar_day_parse time_axis_start(std::string_view start_date, const std::string& forcing_name,
                                   const engine::forcing_table* forcing, std::size_t first_record) {
  if (!start_date.empty()) {
    calendar_day_parse parsed = parse_calendar_day(start_date);
    if (!parsed.day) parsed.problem = "--start-date: '" + std::string(start_date) + "': " + parsed.problem;
    return parsed;
  }
  if (forcing == nullptr || forcing->series.days.empty()) return {calendar_day{}, ""};
  for (std::size_t c = 0; c < forcing->carried_names.size(); ++c) {
    if (forcing->carried_names[c] != "date") continue;
    // Wraps around the forcing: with 365 records, record 730 is record 0. The emptiness check
    // above rules out division by zero.
    const std::size_t record = first_record % forcing->series.days.size();
    const std::string& text = forcing->carried_values[c][record];
    calendar_day_parse parsed = parse_calendar_day(text);
    if (!parsed.day) {
      parsed.problem = forcing_name + ":" + std::to_string(forcing->day_lines[record]) + ": date '" +
                       text + "': " + parsed.problem + " (give --start-date)";
    }
    return parsed;
  }
  return {calendar_day{}, ""};
}

std::string time_units(const calendar_day& origin) {
  char text[40];
  std::snprintf(text, sizeof text, "days since %04d-%02d-%02d 00:00:00", origin.year,
                origin.month, origin.day);
  return text;
}

std::string_view standard_name_of(const engine::model_description& model, std::string_view column) {
  // gen2's f_mb_atm is the microbes' respiration, the soil's only carbon to the air. gen1's
  // f_mb_atm also holds turnover, and its pools lose the respiration a second time
  // (uptake_respiration), so neither is the soil's heterotrophic respiration as CF means it.
  if (model.generation == engine::generation::gen2 && column == "f_mb_atm") {
    return "heterotrophic_respiration_carbon_flux";
  }
  return "";
}

bool is_pool(const engine::model_description& model, std::string_view column) {
  for (const engine::quantity& pool : model.pools) {
    if (pool.name == column) return true;
  }
  return false;
}

void record_command_line(int argc, const char* const* argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) line += ' ';
    // The program as users call it, whatever path started it.
    line += i == 0 ? std::string("quillmoss") : quoted_argument(argv[i]);
  }
  const std::lock_guard lock(command_line_mutex);
  // The line is built before locking, so the lock covers only this assignment.
  command_line() = line;
}

std::string history_line() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  // Fills the local struct, unlike gmtime, which shares a static one.
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string line;
  {
    const std::lock_guard lock(command_line_mutex);
    // Falls back to the bare program name when nothing was recorded.
    line = command_line().empty() ? std::string("quillmoss") : command_line();
  }
  return std::string(stamp) + ": " + line + " (quillmoss " QUILLMOSS_VERSION ")";
}

}  // namespace quillmoss::cli
