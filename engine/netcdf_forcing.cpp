// Reader of a NetCDF forcing over memory: one column, its units converted, its dates carried.
#include "engine/netcdf_forcing.hpp"

#include <netcdf.h>
#include <netcdf_mem.h>
#include <udunits2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <sstream>
#include <vector>

#include "shared/free_form.hpp"

namespace quillmoss::engine {

// Turns a NetCDF image held in memory into a daily forcing table for one grid column. The parser
// checks the signature, then settles the three variables' shapes, their common time dimension, one
// index for each other dimension, the values and last the dates; each stage relies on what the
// earlier ones established. A problem ends the work at once with a message that starts with the
// file name. Missing values are looked for before units are converted, because their markers are
// in the file's own units. The unit database is kept between calls and used under its lock.
bool looks_like_netcdf(std::string_view bytes) {
  static constexpr std::string_view hdf5_signature{"\x89HDF\r\n\x1a\n", 8};
  // substr clamps to the bytes there are, so a short input compares unequal instead of being read
  // past its end.
  if (bytes.substr(0, hdf5_signature.size()) == hdf5_signature) return true;
  // The size test must come first, since bytes[3] is read directly. That byte is the format
  // version: 1 for classic, 2 for 64-bit offsets, 5 for 64-bit data.
  return bytes.size() >= 4 && bytes.substr(0, 3) == "CDF" &&
         (bytes[3] == '\x01' || bytes[3] == '\x02' || bytes[3] == '\x05');
}

namespace {

// The position in this table is the `v` of the loops below: 0 temperature, 1 moisture, 2 carbon
// input. forcing_units and the assignment into day_forcing follow the same order, so all three
// must change together.
constexpr std::string_view forcing_names[] = {"temperature", "moisture", "carbon_input"};
constexpr std::string_view forcing_units[] = {temperature_units, moisture_units,
                                              carbon_input_units};

// Seventeen significant digits tell any two doubles apart, so a message shows the exact value that
// was refused; 0.1 prints as 0.10000000000000001.
std::string number_text(double value) {
  std::ostringstream s;
  s.precision(17);
  s << value;
  return s.str();
}

// Owns the NetCDF handle, so each early return of the parser closes the file. Copying is deleted
// because two owners would close the same id twice; a negative id means there is nothing to close.
struct open_file {
  int id = -1;
  open_file() = default;
  open_file(const open_file&) = delete;
  open_file& operator=(const open_file&) = delete;
  ~open_file() {
    if (id >= 0) nc_close(id);
  }
};

// A variable's shape: its dimensions' ids, names and lengths in its own order.
struct variable_shape {
  int id = -1;
  nc_type type = NC_NAT;
  // These three vectors run in parallel: entry k of each describes the same dimension. A scalar
  // variable leaves them empty.
  std::vector<int> dimensions;
  std::vector<std::string> dimension_names;
  std::vector<std::size_t> lengths;
};

// Gives nullopt as soon as one query fails, so a shape that is returned is complete. A scalar has
// rank 0 and skips the query for dimension ids.
std::optional<variable_shape> shape_of(int file, int variable) {
  variable_shape shape;
  shape.id = variable;
  int rank = 0;
  if (nc_inq_var(file, variable, nullptr, &shape.type, &rank, nullptr, nullptr) != NC_NOERR) {
    return std::nullopt;
  }
  shape.dimensions.resize(static_cast<std::size_t>(rank));
  if (rank > 0 && nc_inq_vardimid(file, variable, shape.dimensions.data()) != NC_NOERR) {
    return std::nullopt;
  }
  for (const int d : shape.dimensions) {
    // NC_MAX_NAME does not count the terminating zero, hence the extra byte.
    char name[NC_MAX_NAME + 1] = {};
    std::size_t length = 0;
    if (nc_inq_dim(file, d, name, &length) != NC_NOERR) return std::nullopt;
    shape.dimension_names.emplace_back(name);
    shape.lengths.push_back(length);
  }
  return shape;
}

// "(time, y, x) of 365 x 40 x 60"
std::string shape_text(const variable_shape& shape) {
  std::string names;
  std::string lengths;
  for (std::size_t k = 0; k < shape.lengths.size(); ++k) {
    names += (k ? ", " : "") + shape.dimension_names[k];
    lengths += (k ? " x " : "") + std::to_string(shape.lengths[k]);
  }
  return "(" + names + ") of " + lengths;
}

// A text attribute, NC_CHAR or (netCDF-4) NC_STRING, or nullopt when absent or of another type.
std::optional<std::string> text_attribute(int file, int variable, const char* name) {
  nc_type type = NC_NAT;
  std::size_t length = 0;
  if (nc_inq_att(file, variable, name, &type, &length) != NC_NOERR) return std::nullopt;
  if (type == NC_CHAR) {
    // The library writes exactly `length` characters and adds no terminator, so the string is
    // sized beforehand.
    std::string text(length, '\0');
    if (length > 0 && nc_get_att_text(file, variable, name, text.data()) != NC_NOERR) {
      return std::nullopt;
    }
    // Writers in C often count the terminating zero.
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
  }
  // An array of several strings has no single text and falls through to nullopt.
  if (type == NC_STRING && length == 1) {
    char* value = nullptr;
    if (nc_get_att_string(file, variable, name, &value) != NC_NOERR) return std::nullopt;
    std::string text = value != nullptr ? value : "";
    // The library allocated the string, so it is released here, after its text was copied.
    nc_free_string(1, &value);
    return text;
  }
  return std::nullopt;
}

// Null output pointers ask only whether the attribute exists; its type and length do not matter.
bool has_attribute(int file, int variable, const char* name) {
  return nc_inq_att(file, variable, name, nullptr, nullptr) == NC_NOERR;
}

// Strips white space at both ends; text that is all blanks becomes empty. The casts to unsigned
// char matter because isspace is undefined for negative char values, which UTF-8 bytes can be.
std::string trimmed(std::string text) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::size_t first = 0;
  while (first < text.size() && blank(static_cast<unsigned char>(text[first]))) ++first;
  return text.substr(first);
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// NC_CHAR lies inside the range of the numeric type codes and has to be excluded by name. NC_NAT
// falls below the range and user-defined types above it.
bool is_numeric(nc_type type) {
  return type != NC_CHAR && type != NC_STRING && type >= NC_BYTE && type <= NC_UINT64;
}

// The value that marks a missing one: _FillValue, else the type's default fill.
double fill_value(int file, const variable_shape& shape) {
  double fill = 0.0;
  // An absent or text _FillValue makes this call fail, and the default for the stored type then
  // decides.
  if (nc_get_att_double(file, shape.id, "_FillValue", &fill) == NC_NOERR) return fill;
  switch (shape.type) {
    case NC_BYTE: return NC_FILL_BYTE;
    case NC_UBYTE: return NC_FILL_UBYTE;
    case NC_SHORT: return NC_FILL_SHORT;
    case NC_USHORT: return NC_FILL_USHORT;
    case NC_INT: return NC_FILL_INT;
    case NC_UINT: return NC_FILL_UINT;
    // The 64-bit fills are not exact as doubles. The cast rounds them as the library rounds the
    // values it reads as doubles, so the two still compare equal.
    case NC_INT64: return static_cast<double>(NC_FILL_INT64);
    case NC_UINT64: return static_cast<double>(NC_FILL_UINT64);
    case NC_FLOAT: return static_cast<double>(NC_FILL_FLOAT);
    default: return NC_FILL_DOUBLE;
  }
}

// The attribute may list several markers, so its length is asked first and the buffer made to fit.
// An empty result means no markers beyond the fill value: the attribute is absent, not numeric,
// empty or unreadable.
std::vector<double> missing_values(int file, int variable) {
  std::size_t count = 0;
  nc_type type = NC_NAT;
  if (nc_inq_att(file, variable, "missing_value", &type, &count) != NC_NOERR ||
      !is_numeric(type) || count == 0) {
    return {};
  }
  std::vector<double> values(count);
  if (nc_get_att_double(file, variable, "missing_value", values.data()) != NC_NOERR) return {};
  return values;
}

// ---- Units ---------------------------------------------------------------------------------

// udunits2's unit database, read once; its parser keeps global state, so every use holds the
// lock.
struct unit_database {
  std::mutex lock;
  // Stays null when the database cannot be read; convert_units tests for that before it parses a
  // unit.
  ut_system* system = nullptr;
};

// The first call loads the database and later calls get the same object. A failed load is not
// tried again, so every later conversion in the process reports it too.
unit_database& units_database() {
  static unit_database database;
  static std::once_flag once;
  std::call_once(once, [] {
    // Keeps udunits2 from printing its own messages; convert_units words the errors from the
    // results it gets.
    ut_set_error_message_handler(ut_ignore);
    database.system = ut_read_xml(nullptr);
  });
  return database;
}

// Converts `values` in place from `from` to `to`, or says why not.
std::string convert_units(std::string_view file, std::string_view variable,
                          const std::string& from, std::string_view to,
                          std::vector<double>& values) {
  unit_database& database = units_database();
  // Held until the function returns, so parsing, comparing, converting and freeing all happen
  // under one lock.
  const std::lock_guard<std::mutex> held(database.lock);
  const std::string prefix = std::string(file) + ": variable '" + std::string(variable) + "': ";
  if (database.system == nullptr) {
    return prefix + "cannot check its units: udunits2 cannot read its unit database "
                    "(set UDUNITS2_XML_PATH to udunits2.xml)";
  }
  const std::string wanted(to);
  // The file's units are read as UTF-8, since they may hold degree signs or superscripts, while
  // the wanted units are this program's own plain text. udunits2 refuses surrounding blanks, so
  // the caller trims `from`.
  ut_unit* source = ut_parse(database.system, from.c_str(), UT_UTF8);
  ut_unit* target = ut_parse(database.system, wanted.c_str(), UT_ASCII);
  std::string error;
  if (source == nullptr) {
    error = prefix + "expected units of " + wanted + " or convertible to it, found '" + from +
            "', which udunits2 cannot read";
  } else if (target == nullptr || ut_are_convertible(source, target) == 0) {
    error = prefix + "expected units of " + wanted + " or convertible to it, found '" + from + "'";
  } else if (ut_compare(source, target) != 0) {
    cv_converter* converter = ut_get_converter(source, target);
    if (converter == nullptr) {
      error = prefix + "expected units of " + wanted + " or convertible to it, found '" + from + "'";
    } else {
      cv_convert_doubles(converter, values.data(), values.size(), values.data());
      cv_free(converter);
    }
  }
  // The branches above set `error` instead of returning, so that both units reach these calls
  // whatever the outcome.
  ut_free(source);
  ut_free(target);
  return error;
}

// ---- Dates of a CF time coordinate ----------------------------------------------------------

struct civil_date {
  // The defaults name 1 January. date_of relies on them when it counts its months up from the
  // first.
  long long year = 0;
  unsigned month = 1;
  unsigned day = 1;
};

// gregorian and proleptic share all their arithmetic; they differ only in that the parser refuses
// gregorian dates before 1582-10-15.
enum class calendar_kind { no_leap, gregorian, proleptic };

constexpr unsigned month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Century years are leap years only when 400 divides them: 2000 is one, 1900 is not. The tests
// compare remainders with zero, so they hold for negative years too.
bool leap_year(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `month` must be 1 to 12, as it indexes the table unchecked; parse_time_units has tested that
// range before the parser calls this.
unsigned days_in_month(calendar_kind calendar, long long year, unsigned month) {
  if (month == 2 && calendar != calendar_kind::no_leap && leap_year(year)) return 29;
  return month_days[month - 1];
}

// C++ division truncates towards zero, which would put dates before year 0 or before the origin in
// the wrong period. For -1 and 400 the quotient is 0 with a remainder and unlike signs, so the
// result is -1. `b` must not be zero.
long long floor_divide(long long a, long long b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// Days from 1970-01-01 in the proleptic Gregorian calendar.
long long gregorian_day_number(const civil_date& date) {
  // Years are counted from March here, so the leap day comes last and no later month shifts with
  // it; January and February belong to the year before.
  const long long y = date.year - (date.month <= 2 ? 1 : 0);
  const long long era = floor_divide(y, 400);
  const auto year_of_era = static_cast<unsigned>(y - era * 400);
  const unsigned m = date.month;
  // The expression with 153 gives the days before a month counted from March: 0 for March, 31 for
  // April, 306 for January.
  const unsigned day_of_year = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + date.day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era is 400 years, or 146097 days, and 719468 moves day 0 to 1970-01-01. That date has era
  // 4, year of era 369 and day of era 135080, and 4 * 146097 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<long long>(day_of_era) - 719468;
}

// The inverse of gregorian_day_number, undoing its steps in reverse order. Flooring the era keeps
// day_of_era within 0 to 146096 for negative numbers as well, so the unsigned arithmetic holds.
civil_date gregorian_date(long long number) {
  number += 719468;
  const long long era = floor_divide(number, 146097);
  const auto day_of_era = static_cast<unsigned>(number - era * 146097);
  // Takes the leap days out before dividing by 365. For day of era 135080 this is (135080 - 92 + 3
  // - 0) / 365, which is 369.
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // `mp` counts months from March, 0 to 11. Day of year 306 gives 10, which is January, and the
  // day then comes out as 306 - 306 + 1.
  const unsigned mp = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a March-based year, so the civil year is one more: 369 + 1600 + 1
  // is 1970.
  return {static_cast<long long>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Without leap years the count starts at year 0, not at 1970, so 2001-01-01 is 2001 * 365 =
// 730365. Numbers are therefore comparable only within one calendar and must go back through
// date_of with the same one.
long long day_number(calendar_kind calendar, const civil_date& date) {
  if (calendar != calendar_kind::no_leap) return gregorian_day_number(date);
  long long number = date.year * 365;
  for (unsigned m = 1; m < date.month; ++m) number += month_days[m - 1];
  return number + date.day - 1;
}

civil_date date_of(calendar_kind calendar, long long number) {
  if (calendar != calendar_kind::no_leap) return gregorian_date(number);
  civil_date date;
  date.year = floor_divide(number, 365);
  // The day of the year from 0 to 364, from which whole months are then taken. For 59, January
  // leaves 28 and February 0, so the date is 1 March.
  auto rest = static_cast<unsigned>(number - date.year * 365);
  while (rest >= month_days[date.month - 1]) rest -= month_days[date.month++ - 1];
  date.day = rest + 1;
  return date;
}

// The sign is written apart because the width of %04lld would count it: year -5 gives -0005, not
// -005.
std::string date_text(const civil_date& date) {
  char text[40];
  std::snprintf(text, sizeof text, "%s%04lld-%02u-%02u", date.year < 0 ? "-" : "",
                date.year < 0 ? -date.year : date.year, date.month, date.day);
  return text;
}

// "days since 2001-01-01", "hours since 1850-1-1 00:00:00", "seconds since 2001-01-01T06:00:00Z"
struct time_units {
  double seconds_per_unit = 86400.0;
  civil_date origin;
  double origin_seconds = 0.0;   // the origin's time of day
};

// Reads digits from `text` at `pos` as a number; nullopt when none.
std::optional<long long> digits_at(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  long long value = 0;
  // At most 12 digits are taken, which keeps `value` far from overflow. `pos` ends after the last
  // digit taken, so in a longer number the caller meets a digit where it expects a separator and
  // refuses the text.
  while (pos < text.size() && pos - start < 12 && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + (text[pos++] - '0');
  }
  if (pos == start) return std::nullopt;
  return value;
}

// Yields nullopt for whatever it does not fully understand, so a date is never built from
// half-read units. The text is read from left to right with `pos` marking the next unread
// character.
std::optional<time_units> parse_time_units(std::string_view text) {
  const std::size_t since = text.find(" since ");
  if (since == std::string_view::npos) return std::nullopt;
  time_units units;
  const std::string unit = lower(trimmed(std::string(text.substr(0, since))));
  if (unit == "days" || unit == "day" || unit == "d") {
    units.seconds_per_unit = 86400.0;
  } else if (unit == "hours" || unit == "hour" || unit == "h" || unit == "hr" || unit == "hrs") {
    units.seconds_per_unit = 3600.0;
  } else if (unit == "minutes" || unit == "minute" || unit == "min" || unit == "mins") {
    units.seconds_per_unit = 60.0;
  } else if (unit == "seconds" || unit == "second" || unit == "s" || unit == "sec" ||
             unit == "secs") {
    units.seconds_per_unit = 1.0;
  } else {
    return std::nullopt;
  }
  // The 7 is the length of " since ", both blanks included.
  const std::string origin = trimmed(std::string(text.substr(since + 7)));
  std::string_view rest = origin;
  std::size_t pos = 0;
  const bool negative = !rest.empty() && rest[0] == '-';
  if (negative) ++pos;
  const auto year = digits_at(rest, pos);
  // The separator is consumed inside the test, so `pos` already stands at the month when the test
  // passes.
  if (!year || pos >= rest.size() || rest[pos++] != '-') return std::nullopt;
  const auto month = digits_at(rest, pos);
  if (!month || pos >= rest.size() || rest[pos++] != '-') return std::nullopt;
  const auto day = digits_at(rest, pos);
  // The ranges are tested before the casts to unsigned. A day up to 31 passes for every month
  // here, because the length of the month depends on the calendar, which the caller checks.
  if (!day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  units.origin = {negative ? -*year : *year, static_cast<unsigned>(*month),
                  static_cast<unsigned>(*day)};
  // A bare date leaves the origin at midnight. After a blank or a T, the hour and minute are
  // required and the seconds optional.
  if (pos < rest.size() && (rest[pos] == ' ' || rest[pos] == 'T')) {
    ++pos;
    const auto hour = digits_at(rest, pos);
    if (!hour || pos >= rest.size() || rest[pos++] != ':') return std::nullopt;
    const auto minute = digits_at(rest, pos);
    if (!minute) return std::nullopt;
    double second = 0.0;
    if (pos < rest.size() && rest[pos] == ':') {
      ++pos;
      const std::size_t start = pos;
      while (pos < rest.size() && ((rest[pos] >= '0' && rest[pos] <= '9') || rest[pos] == '.')) ++pos;
      const std::optional<double> seconds = parse_real(rest.substr(start, pos - start));
      if (!seconds) return std::nullopt;
      second = *seconds;
    }
    // Seconds below 61 let a leap second through. The negated form also refuses NaN, for which
    // both comparisons are false.
    if (*hour > 23 || *minute > 59 || !(second >= 0.0 && second < 61.0)) return std::nullopt;
    // For 06:30:15 this is 6 * 3600 + 30 * 60 + 15 = 23415.
    units.origin_seconds = static_cast<double>(*hour * 3600 + *minute * 60) + second;
  }
  const std::string zone = trimmed(std::string(rest.substr(pos)));
  // No zone offset is applied anywhere, so only spellings of a zero offset are accepted; +01:00 is
  // refused, because it could shift days.
  static constexpr std::string_view utc[] = {"", "Z", "UTC", "GMT", "+00:00", "+0000", "+00", "-00:00", "0"};
  if (std::find(std::begin(utc), std::end(utc), zone) == std::end(utc)) return std::nullopt;
  return units;
}

// ---- The column ----------------------------------------------------------------------------

struct reader {
  // Borrowed from the open_file that closes it. `name` is a reference as well, so a reader must
  // not outlive the parser's locals and arguments.
  int file;
  const std::string& name;

  std::string at_variable(std::string_view variable) const {
    return name + ": variable '" + std::string(variable) + "': ";
  }
};

// The haversine formula, as an angle in radians on the unit sphere; that is enough to rank
// distances. Longitude enters through a squared sine of half the difference, so 350 and -10
// degrees count as the same meridian.
double great_circle_radians(const place& a, const place& b) {
  constexpr double radians = std::numbers::pi / 180.0;
  const double phi1 = a.lat * radians;
  const double phi2 = b.lat * radians;
  const double half_dphi = (phi2 - phi1) / 2.0;
  const double half_dlambda = (b.lon - a.lon) * radians / 2.0;
  const double s = std::sin(half_dphi);
  const double t = std::sin(half_dlambda);
  const double h = s * s + std::cos(phi1) * std::cos(phi2) * t * t;
  // Rounding can push `h` just above 1 for opposite points, where asin would give NaN.
  return 2.0 * std::asin(std::sqrt(std::min(1.0, h)));
}

// The coordinate variable of `names` (lat/latitude, lon/longitude), or -1.
int coordinate_variable(int file, std::initializer_list<const char*> names,
                        std::string_view standard_name) {
  // The usual names win, in the order given. Only when none exists are all variables searched for
  // the CF standard_name, and the lowest id that carries it is taken.
  for (const char* n : names) {
    int id = -1;
    if (nc_inq_varid(file, n, &id) == NC_NOERR) return id;
  }
  int count = 0;
  if (nc_inq_nvars(file, &count) != NC_NOERR) return -1;
  for (int v = 0; v < count; ++v) {
    if (text_attribute(file, v, "standard_name") == std::string(standard_name)) return v;
  }
  return -1;
}

}  // namespace

// Returns one row per time step, or the first problem met. Explicit indices are applied first,
// then the nearest place, then index 0 for dimensions of length 1. `bytes` must stay valid during
// the call, because the library reads the image in place.
loaded<forcing_table> parse_forcing_netcdf(std::string_view bytes, const std::string& file_name,
                                           const column_selection& selection) {
  if (!looks_like_netcdf(bytes)) {
    return failure<forcing_table>(file_name +
                                  ": expected a NetCDF file (HDF5 or CDF signature at its start)");
  }
  open_file file;
  // NC_NOWRITE: the library only reads the image.
  const int opened = nc_open_mem(file_name.c_str(), NC_NOWRITE, bytes.size(),
                                 const_cast<char*>(bytes.data()), &file.id);
  if (opened != NC_NOERR) {
    // Stops open_file from closing a handle that was never opened.
    file.id = -1;
    // The library gives a system error number for a file cut short inside its header.
    return failure<forcing_table>(file_name + ": cannot read as NetCDF (" +
                                  (opened > 0 ? std::string("damaged or cut short")
                                              : std::string(nc_strerror(opened))) + ")");
  }
  const reader in{file.id, file_name};

  // 1. The three variables and their shapes.
  std::array<variable_shape, 3> shapes;
  for (std::size_t v = 0; v < 3; ++v) {
    const std::string variable(forcing_names[v]);
    int id = -1;
    if (nc_inq_varid(file.id, variable.c_str(), &id) != NC_NOERR) {
      return failure<forcing_table>(file_name + ": expected the variables temperature, moisture "
                                    "and carbon_input; '" + variable + "' is missing");
    }
    auto shape = shape_of(file.id, id);
    if (!shape) return failure<forcing_table>(in.at_variable(variable) + "cannot read its shape");
    if (!is_numeric(shape->type)) {
      return failure<forcing_table>(in.at_variable(variable) + "expected numbers, found a " +
                                    (shape->type == NC_STRING ? "string" : "text") + " variable");
    }
    if (shape->lengths.empty()) {
      return failure<forcing_table>(in.at_variable(variable) +
                                    "expected a time dimension, found a scalar");
    }
    shapes[v] = std::move(*shape);
  }

  // 2. The time dimension, named alike in all three.
  const variable_shape& first = shapes[0];
  // Temperature alone decides the time dimension, by the first of four rules that matches: the
  // name time, a coordinate whose units contain " since ", the unlimited dimension, or being the
  // only one.
  std::string time_name;
  for (const std::string& d : first.dimension_names) {
    if (d == "time") time_name = d;
  }
  if (time_name.empty()) {
    for (const std::string& d : first.dimension_names) {
      int coordinate = -1;
      // The test for an empty name keeps the first match when several dimensions have such a
      // coordinate.
      if (time_name.empty() && nc_inq_varid(file.id, d.c_str(), &coordinate) == NC_NOERR) {
        const auto units = text_attribute(file.id, coordinate, "units");
        if (units && units->find(" since ") != std::string::npos) time_name = d;
      }
    }
  }
  if (time_name.empty()) {
    int unlimited = -1;
    if (nc_inq_unlimdim(file.id, &unlimited) == NC_NOERR && unlimited >= 0) {
      for (std::size_t k = 0; k < first.dimensions.size(); ++k) {
        if (first.dimensions[k] == unlimited) time_name = first.dimension_names[k];
      }
    }
  }
  if (time_name.empty() && first.dimensions.size() == 1) time_name = first.dimension_names[0];
  if (time_name.empty()) {
    return failure<forcing_table>(in.at_variable(forcing_names[0]) +
                                  "expected a time dimension (named time, or of a coordinate in "
                                  "'days since <date>', or unlimited) among " +
                                  shape_text(first));
  }
  std::size_t days = 0;
  for (std::size_t v = 0; v < 3; ++v) {
    const auto& names = shapes[v].dimension_names;
    // Time is found by name, so it may stand at a different position in each variable.
    const auto found = std::find(names.begin(), names.end(), time_name);
    if (found == names.end()) {
      return failure<forcing_table>(in.at_variable(forcing_names[v]) + "expected the dimension '" +
                                    time_name + "' of temperature, found " + shape_text(shapes[v]));
    }
    const std::size_t length = shapes[v].lengths[static_cast<std::size_t>(found - names.begin())];
    // Temperature comes first and sets the length that the other two must match.
    if (v == 0) days = length;
    if (length != days) {
      return failure<forcing_table>(in.at_variable(forcing_names[v]) + "expected " +
                                    std::to_string(days) + " steps of '" + time_name +
                                    "' as temperature has, found " + std::to_string(length));
    }
  }
  // Tested before the vectors below are sized by `days`, so an absurd length in a header cannot
  // cause a huge allocation.
  if (days > netcdf_forcing_max_days) {
    return failure<forcing_table>(in.at_variable(forcing_names[0]) + "expected at most " +
                                  std::to_string(netcdf_forcing_max_days) + " days, found " +
                                  std::to_string(days));
  }
  if (days == 0) {
    return failure<forcing_table>(in.at_variable(forcing_names[0]) +
                                  "expected at least one day of forcing, found none");
  }

  // 3. The column: every other dimension fixed by index, by the nearest place or by being 1 long.
  std::map<std::string, std::size_t> lengths;
  std::vector<std::string> order;   // as temperature, then the others, name them
  for (const variable_shape& shape : shapes) {
    for (std::size_t k = 0; k < shape.lengths.size(); ++k) {
      const std::string& d = shape.dimension_names[k];
      // emplace reports whether the name is new, so a dimension shared by several variables enters
      // `order` once. The map is for lookup and `order` gives the messages a stable sequence.
      if (d != time_name && lengths.emplace(d, shape.lengths[k]).second) order.push_back(d);
    }
  }
  std::map<std::string, std::size_t> fixed;
  for (const dimension_index& given : selection.indices) {
    const auto known = lengths.find(given.dimension);
    if (known == lengths.end()) {
      std::string have;
      for (const std::string& n : order) have += (have.empty() ? "" : ", ") + n;
      return failure<forcing_table>(file_name + ": --select " + given.dimension + "=" +
                                    std::to_string(given.index) + ": expected a dimension of the "
                                    "forcing variables other than " + time_name + " (" +
                                    (have.empty() ? "they have none" : have) + ")");
    }
    if (given.index >= known->second) {
      return failure<forcing_table>(file_name + ": --select " + given.dimension + "=" +
                                    std::to_string(given.index) + ": expected an index from 0 to " +
                                    std::to_string(known->second - 1) + " of dimension '" +
                                    given.dimension + "'");
    }
    // A dimension given twice keeps its last index.
    fixed[given.dimension] = given.index;
  }
  std::string nearest_text;
  if (selection.nearest) {
    const int lat_id = coordinate_variable(file.id, {"lat", "latitude"}, "latitude");
    const int lon_id = coordinate_variable(file.id, {"lon", "longitude"}, "longitude");
    if (lat_id < 0 || lon_id < 0) {
      return failure<forcing_table>(file_name + ": --select lat=..,lon=..: expected the "
                                    "coordinate variables lat and lon, found " +
                                    (lat_id < 0 ? "no lat" : "no lon"));
    }
    const auto lat_shape = shape_of(file.id, lat_id);
    const auto lon_shape = shape_of(file.id, lon_id);
    if (!lat_shape || !lon_shape || !is_numeric(lat_shape->type) || !is_numeric(lon_shape->type)) {
      return failure<forcing_table>(file_name + ": expected numeric coordinates lat and lon");
    }
    // The dimensions the coordinates run over, lat's first.
    std::vector<std::string> over;
    // lat and lon may each have their own dimension, or both run over the same ones, such as (y,
    // x) on a curvilinear grid. `over` becomes the union without repeats, and the search below
    // walks its combinations.
    for (const variable_shape* c : {&*lat_shape, &*lon_shape}) {
      for (const std::string& d : c->dimension_names) {
        if (std::find(over.begin(), over.end(), d) != over.end()) continue;
        // `lengths` leaves out the time dimension, so coordinates that move with time are refused
        // here as well.
        if (lengths.find(d) == lengths.end()) {
          return failure<forcing_table>(file_name + ": --select lat=..,lon=..: expected lat and "
                                        "lon over dimensions of the forcing other than " +
                                        time_name + ", found '" + d + "'");
        }
        if (fixed.count(d) != 0) {
          return failure<forcing_table>(file_name + ": --select: dimension '" + d +
                                        "' is fixed both by its index and by lat and lon");
        }
        over.push_back(d);
      }
    }
    // The count of values over `lengths`, or more than the most when it is larger.
    const auto bounded_count = [](const std::vector<std::size_t>& counts) {
      std::size_t product = 1;
      for (const std::size_t l : counts) {
        // Dividing before multiplying detects an excess without overflowing. A length of 0 skips
        // the division and makes the product 0; no lengths at all give 1, the count for scalar
        // coordinates.
        if (l != 0 && product > netcdf_forcing_max_columns / l) return netcdf_forcing_max_columns + 1;
        product *= l;
      }
      return product;
    };
    std::vector<std::size_t> over_lengths;
    for (const std::string& d : over) over_lengths.push_back(lengths[d]);
    const std::size_t lat_count = bounded_count(lat_shape->lengths);
    const std::size_t lon_count = bounded_count(lon_shape->lengths);
    const std::size_t column_count = bounded_count(over_lengths);
    // Must come before the allocations and the search, whose cost grows with these counts.
    if (std::max({lat_count, lon_count, column_count}) > netcdf_forcing_max_columns) {
      return failure<forcing_table>(file_name + ": --select lat=..,lon=..: expected at most " +
                                    std::to_string(netcdf_forcing_max_columns) +
                                    " columns over lat and lon");
    }
    // With no combination at all, the first pass of the search would read from an empty vector.
    if (column_count == 0) {
      return failure<forcing_table>(file_name + ": --select lat=..,lon=..: expected lat and lon "
                                    "values, found none");
    }
    std::vector<double> lat_values(lat_count);
    std::vector<double> lon_values(lon_count);
    if (nc_get_var_double(file.id, lat_id, lat_values.data()) != NC_NOERR ||
        nc_get_var_double(file.id, lon_id, lon_values.data()) != NC_NOERR) {
      return failure<forcing_table>(file_name + ": cannot read the coordinates lat and lon");
    }
    const double lat_fill = fill_value(file.id, *lat_shape);
    const double lon_fill = fill_value(file.id, *lon_shape);
    // Every combination of indices over `over`, in row-major order; the first nearest wins.
    std::vector<std::size_t> index(over.size(), 0);
    std::vector<std::size_t> best;
    double best_distance = std::numeric_limits<double>::infinity();
    // Turns the current `index` over `over` into an offset in one coordinate's own row-major
    // storage. For {2, 5}, a lat over (y, x) of 40 x 60 is read at 2 * 60 + 5 = 125, while a lat
    // over y alone is read at 2.
    const auto flat = [&](const variable_shape& c) {
      std::size_t offset = 0;
      for (std::size_t k = 0; k < c.dimension_names.size(); ++k) {
        const auto at = static_cast<std::size_t>(
            std::find(over.begin(), over.end(), c.dimension_names[k]) - over.begin());
        offset = offset * c.lengths[k] + index[at];
      }
      return offset;
    };
    while (true) {
      const double lat = lat_values[flat(*lat_shape)];
      const double lon = lon_values[flat(*lon_shape)];
      // Cells without a usable position, as masked grids have, are passed over instead of
      // competing with a meaningless distance.
      if (std::isfinite(lat) && std::isfinite(lon) && lat != lat_fill && lon != lon_fill) {
        const double distance = great_circle_radians(*selection.nearest, {lat, lon});
        if (distance < best_distance) {
          best_distance = distance;
          best = index;
        }
      }
      // Steps `index` like an odometer: the last place advances, and a place that reaches its
      // length returns to 0 and carries to the left. Over lengths {2, 3}, {0, 2} becomes {1, 0}.
      // When every place wraps, `k` reaches 0 and the search ends; with scalar coordinates that
      // happens after one pass.
      std::size_t k = over.size();
      while (k > 0 && ++index[k - 1] == over_lengths[k - 1]) index[--k] = 0;
      if (k == 0) break;
    }
    // `best` stays empty when no cell was usable. For scalar coordinates an empty `best` is also
    // the right answer, so the distance has to tell the cases apart.
    if (best.size() != over.size() || (over.empty() && !std::isfinite(best_distance))) {
      return failure<forcing_table>(file_name + ": --select " + selection.text +
                                    ": expected finite lat and lon values, found none");
    }
    // `flat` captured `index` by reference, so restoring the winner makes it point at the chosen
    // cell for the text below.
    index = best;
    for (std::size_t k = 0; k < over.size(); ++k) fixed[over[k]] = best[k];
    nearest_text = " (lat " + number_text(lat_values[flat(*lat_shape)]) + ", lon " +
                   number_text(lon_values[flat(*lon_shape)]) + ", the nearest to lat " +
                   number_text(selection.nearest->lat) + ", lon " +
                   number_text(selection.nearest->lon) + ")";
  }
  std::string column_text;
  for (const std::string& n : order) {
    if (fixed.count(n) != 0) continue;
    // A dimension of length 1 leaves no choice and needs no --select.
    if (lengths[n] == 1) {
      fixed[n] = 0;
      continue;
    }
    // Lists every dimension still open, not just the first, so one message shows the whole option
    // to give, such as y=INDEX,x=INDEX.
    std::string fix;
    for (const std::string& m : order) {
      if (fixed.count(m) == 0 && lengths[m] > 1) fix += (fix.empty() ? "" : ",") + m + "=INDEX";
    }
    return failure<forcing_table>(in.at_variable(forcing_names[0]) + "expected one column, found " +
                                  shape_text(shapes[0]) + "; choose it with --select " + fix +
                                  " or --select lat=DEGREES,lon=DEGREES");
  }

  // 4. The values of the column, checked and converted.
  forcing_table table;
  table.series.days.resize(days);
  table.day_lines.resize(days);
  // NetCDF has no text lines, so each day gets its step number, counted from 1.
  for (std::size_t t = 0; t < days; ++t) table.day_lines[t] = t + 1;
  for (std::size_t v = 0; v < 3; ++v) {
    const variable_shape& shape = shapes[v];
    const std::string_view variable = forcing_names[v];
    // Reads one index along each dimension except time, wherever time stands. For (time, y, x) at
    // y=2, x=5 over 365 days, `start` is {0, 2, 5} and `count` {365, 1, 1}, which fills `values`
    // exactly.
    std::vector<std::size_t> start(shape.lengths.size(), 0);
    std::vector<std::size_t> count(shape.lengths.size(), 1);
    column_text.clear();
    for (std::size_t k = 0; k < shape.lengths.size(); ++k) {
      const std::string& d = shape.dimension_names[k];
      if (d == time_name) {
        count[k] = days;
      } else {
        // After stage 3 every dimension but time has an entry in `fixed`, so this lookup does not
        // insert one.
        start[k] = fixed[d];
        if (shape.lengths[k] > 1) {
          column_text += (column_text.empty() ? "" : ",") + d + "=" + std::to_string(start[k]);
        }
      }
    }
    // The library returns the stored numbers without applying these attributes, so packed values
    // would pass for physical ones.
    if (has_attribute(file.id, shape.id, "scale_factor") ||
        has_attribute(file.id, shape.id, "add_offset")) {
      return failure<forcing_table>(in.at_variable(variable) +
                                    "expected unpacked values, found scale_factor or add_offset "
                                    "(unpack it first, e.g. cdo -b F64 copy)");
    }
    const auto units = text_attribute(file.id, shape.id, "units");
    if (!units) {
      return failure<forcing_table>(in.at_variable(variable) + "expected a units attribute (" +
                                    std::string(forcing_units[v]) + " or convertible to it)");
    }
    std::vector<double> values(days);
    if (const int status = nc_get_vara_double(file.id, shape.id, start.data(), count.data(),
                                              values.data());
        status != NC_NOERR) {
      return failure<forcing_table>(in.at_variable(variable) + "cannot read its values (" +
                                    nc_strerror(status) + ")");
    }
    // Both kinds of marker are in the file's units. They have to be compared with the values
    // before convert_units changes those in place.
    const double fill = fill_value(file.id, shape);
    const std::vector<double> missing = missing_values(file.id, shape.id);
    const std::string where =
        column_text.empty() ? "" : " of the column " + column_text + nearest_text;
    for (std::size_t t = 0; t < days; ++t) {
      const double x = values[t];
      // NaN needs its own test because it equals nothing, not even a fill value that is itself
      // NaN.
      const bool is_missing = std::isnan(x) || x == fill ||
                              std::find(missing.begin(), missing.end(), x) != missing.end();
      if (is_missing) {
        return failure<forcing_table>(
            in.at_variable(variable) + "expected a value at time index " + std::to_string(t) +
            where + ", found a missing value (" +
            (std::isnan(x) ? std::string("NaN") : number_text(x)) + ")" +
            (column_text.empty() ? "" : "; choose another column with --select"));
      }
    }
    if (std::string error = convert_units(file_name, variable, trimmed(*units), forcing_units[v],
                                          values);
        !error.empty()) {
      return failure<forcing_table>(std::move(error));
    }
    // The missing-value test lets infinities pass, and a conversion can overflow, so the converted
    // numbers are tested again before they enter the table.
    for (std::size_t t = 0; t < days; ++t) {
      if (!std::isfinite(values[t])) {
        return failure<forcing_table>(in.at_variable(variable) +
                                      "expected a finite number at time index " +
                                      std::to_string(t) + where + ", found " +
                                      number_text(values[t]) + " in " +
                                      std::string(forcing_units[v]));
      }
      day_forcing& day = table.series.days[t];
      (v == 0 ? day.temperature : v == 1 ? day.moisture : day.carbon_input) = values[t];
    }
  }

  // 5. The dates of a CF time coordinate, carried as a CSV's date column is.
  int time_id = -1;
  // Dates are optional: without a time variable, or with units that have no " since ", the table
  // is returned without them. Once the units do have it, anything unreadable is an error.
  if (nc_inq_varid(file.id, time_name.c_str(), &time_id) == NC_NOERR) {
    const auto units = text_attribute(file.id, time_id, "units");
    if (units && units->find(" since ") != std::string::npos) {
      const auto at_time = in.at_variable(time_name);
      const auto parsed = parse_time_units(trimmed(*units));
      if (!parsed) {
        return failure<forcing_table>(at_time + "expected units 'days since YYYY-MM-DD' (or "
                                      "hours, minutes, seconds since a date and time in UTC), "
                                      "found '" + *units + "'");
      }
      // CF takes an absent calendar attribute to mean the standard calendar.
      const std::string calendar =
          lower(trimmed(text_attribute(file.id, time_id, "calendar").value_or("standard")));
      calendar_kind kind{};
      if (calendar == "noleap" || calendar == "365_day") {
        kind = calendar_kind::no_leap;
      } else if (calendar == "standard" || calendar == "gregorian") {
        kind = calendar_kind::gregorian;
      } else if (calendar == "proleptic_gregorian") {
        kind = calendar_kind::proleptic;
      } else {
        return failure<forcing_table>(at_time + "expected the calendar noleap, 365_day, standard, "
                                      "gregorian or proleptic_gregorian, found '" + calendar + "'");
      }
      const civil_date& origin = parsed->origin;
      // Completes the loose day test of parse_time_units: 2001-02-29 is refused in every calendar,
      // 2000-02-29 only in those without leap years.
      if (origin.day > days_in_month(kind, origin.year, origin.month)) {
        return failure<forcing_table>(at_time + "expected a date of the " + calendar +
                                      " calendar in its units, found '" + *units + "'");
      }
      const auto time_shape = shape_of(file.id, time_id);
      // The whole variable is read into a buffer of `days` values below, so it must run over the
      // time dimension and nothing else.
      if (!time_shape || time_shape->lengths.size() != 1 ||
          time_shape->dimension_names[0] != time_name || !is_numeric(time_shape->type)) {
        return failure<forcing_table>(at_time + "expected a numeric coordinate over " + time_name);
      }
      std::vector<double> times(days);
      if (nc_get_var_double(file.id, time_id, times.data()) != NC_NOERR) {
        return failure<forcing_table>(at_time + "cannot read its values");
      }
      // The mixed calendar turns Julian before 15 October 1582, which no forcing needs.
      constexpr long long gregorian_start = -141427;   // 1582-10-15 from 1970-01-01
      const long long origin_day = day_number(kind, origin);
      const double time_fill = fill_value(file.id, *time_shape);
      std::vector<std::string> dates(days);
      for (std::size_t t = 0; t < days; ++t) {
        // The origin's time of day is added before the floor, so each step falls on the civil day
        // that contains it. 36 hours since 2001-01-01 is 129600 s, day 1, or 2001-01-02; one hour
        // before a midnight origin gives day -1.
        const double seconds = times[t] * parsed->seconds_per_unit + parsed->origin_seconds;
        const double offset = std::floor(seconds / 86400.0);
        // Must precede the cast below, which is undefined for NaN and for values beyond long long.
        // 3.65e8 days is a million years of 365 days.
        if (!std::isfinite(offset) || std::fabs(offset) > 3.65e8 || times[t] == time_fill) {
          return failure<forcing_table>(at_time + "expected a time within a million years of "
                                        "its origin at index " + std::to_string(t) + ", found " +
                                        number_text(times[t]));
        }
        const long long number = origin_day + static_cast<long long>(offset);
        // An origin before the switch is refused even when the step itself lies after it, because
        // the count between them would depend on the days the mixed calendar dropped.
        if (kind == calendar_kind::gregorian && (number < gregorian_start || origin_day < gregorian_start)) {
          return failure<forcing_table>(at_time + "expected dates from 1582-10-15 in the " +
                                        calendar + " calendar (or give calendar = "
                                        "\"proleptic_gregorian\"), found index " + std::to_string(t) +
                                        " before it");
        }
        dates[t] = date_text(date_of(kind, number));
      }
      table.carried_names.emplace_back("date");
      table.carried_values.push_back(std::move(dates));
    }
  }
  return loaded<forcing_table>{std::move(table), {}};
}

}  // namespace quillmoss::engine
