// NetCDF forcing: --select, the reader over fixtures written by ncgen, and whole runs from it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/column_selection.hpp"
#include "engine/inputs.hpp"
#include "engine/netcdf_forcing.hpp"
#include "run_program.hpp"
#include "same_bits.hpp"

namespace quillmoss::engine {
namespace {

using quillmoss::testing::program_result;
using quillmoss::testing::run_with_arguments;
using quillmoss::testing::scratch_dir;

// Both paths come from macros that the build has to define as string literals. The whole-run tests
// at the end pass them to the program, so its example files are found whatever directory a test
// runs in.
const std::string examples = std::string(QUILLMOSS_SOURCE_DIR) + "/examples";
const std::string quillmoss_path = QUILLMOSS_PATH;

// ---- --select --------------------------------------------------------------------------------

TEST(ColumnSelection, IndicesAndPlacesAsWritten) {
  // Spaces around a name, the equals sign and the comma are dropped: " x = 4" must give the
  // dimension "x", not " x ". The pairs keep the order they were written in, which the checks by
  // position rely on.
  const parsed_selection indices = parse_column_selection("y=3, x = 4");
  // ASSERT rather than EXPECT, because the lines below dereference the optional and must not run
  // when parsing failed. The parser's own message is printed in that case.
  ASSERT_TRUE(indices.value) << indices.error;
  ASSERT_EQ(indices.value->indices.size(), 2u);
  EXPECT_EQ(indices.value->indices[0].dimension, "y");
  EXPECT_EQ(indices.value->indices[0].index, 3u);
  EXPECT_EQ(indices.value->indices[1].dimension, "x");
  EXPECT_EQ(indices.value->indices[1].index, 4u);
  EXPECT_FALSE(indices.value->nearest);

  // lat and lon are taken out of the list of indices, in whichever order they come, and form one
  // nearest-point request. Other names stay indices, so a point and a level can be chosen
  // together: here depth=0 is the sole index left.
  const parsed_selection near = parse_column_selection("lon=-12.5,lat=46.25,depth=0");
  ASSERT_TRUE(near.value) << near.error;
  ASSERT_TRUE(near.value->nearest);
  // Exact comparison is sound here since 46.25 and -12.5 have finite binary fractions.
  EXPECT_EQ(near.value->nearest->lat, 46.25);
  EXPECT_EQ(near.value->nearest->lon, -12.5);
  ASSERT_EQ(near.value->indices.size(), 1u);
  EXPECT_EQ(near.value->indices[0].dimension, "depth");
}

// The messages are compared whole, so a change of wording in the parser has to be made here as
// well. Each message quotes the offending piece as the user wrote it.
TEST(ColumnSelection, RefusalsNameThePair) {
  struct bad_case {
    std::string_view text;
    std::string_view error;
  };
  // A trailing comma leaves an empty last pair, which is refused like an empty text. The 23-digit
  // index does not fit in 64 bits (at most about 1.8e19) and must be refused, not wrapped to some
  // small index. NaN needs its own row because each ordered comparison with it is false, so a
  // check written as "below -90 or above 90" would let it through.
  const bad_case cases[] = {
      {"", "expected name=value pairs separated by commas, found ''"},
      {"y=3,", "expected name=value pairs separated by commas, found ''"},
      {"y3", "expected name=value pairs separated by commas, found 'y3'"},
      {"=3", "expected a dimension name, or lat or lon, before '=3'"},
      {"y=-1", "expected an index (a whole number from 0) for 'y', found '-1'"},
      {"y=1.5", "expected an index (a whole number from 0) for 'y', found '1.5'"},
      {"y=", "expected an index (a whole number from 0) for 'y', found ''"},
      {"y=99999999999999999999999", "expected an index (a whole number from 0) for 'y', found "
                                    "'99999999999999999999999'"},
      {"y=1,y=2", "'y' is given twice"},
      {"lat=46", "expected lat and lon together, found lat alone"},
      {"lon=46", "expected lat and lon together, found lon alone"},
      {"lat=90.5,lon=0", "expected degrees north from -90 to 90 for 'lat', found '90.5'"},
      {"lat=nan,lon=0", "expected degrees north from -90 to 90 for 'lat', found 'nan'"},
      {"lat=0,lon=inf", "expected a finite number of degrees east for 'lon', found 'inf'"},
  };
  for (const bad_case& c : cases) {
    const parsed_selection parsed = parse_column_selection(c.text);
    EXPECT_FALSE(parsed.value) << c.text;
    EXPECT_EQ(parsed.error, c.error) << c.text;
  }
}

// ---- The reader ------------------------------------------------------------------------------

TEST(NetcdfSignature, HdfAndClassicVersionsOnly) {
  // The lengths are given explicitly so that the view holds exactly the signature bytes meant: 8
  // bytes of HDF5 signature and 5 more here, 4 bytes for the classic kinds. In the classic kinds
  // the byte after "CDF" is the format version, of which 1, 2 and 5 are accepted.
  EXPECT_TRUE(looks_like_netcdf(std::string_view("\x89HDF\r\n\x1a\n rest", 13)));
  EXPECT_TRUE(looks_like_netcdf(std::string_view("CDF\x01", 4)));
  EXPECT_TRUE(looks_like_netcdf(std::string_view("CDF\x02", 4)));
  EXPECT_TRUE(looks_like_netcdf(std::string_view("CDF\x05", 4)));
  EXPECT_FALSE(looks_like_netcdf("CDF\x03"));
  // Inputs shorter than a signature must be answered with false without reading past their end:
  // "CDF" lacks its version byte, and the 6 bytes below are only the start of the 8-byte HDF5
  // signature.
  EXPECT_FALSE(looks_like_netcdf("CDF"));
  EXPECT_FALSE(looks_like_netcdf(std::string_view("\x89HDF\r\n", 6)));
  EXPECT_FALSE(looks_like_netcdf("date,temperature,moisture,carbon_input\n"));
  EXPECT_FALSE(looks_like_netcdf(""));
}

// The file ncgen makes from `cdl` in `kind` (classic or nc4), read whole.
std::string netcdf_bytes(const scratch_dir& dir, std::string_view cdl, std::string_view kind = "nc4") {
  // The names f.cdl and f.nc are fixed, so a second call in the same directory replaces the first
  // file. The NetCDF file stays there after the call, which the whole runs use to hand its path to
  // the program.
  dir.write("f.cdl", cdl);
  // The single quotes keep a directory name with spaces as one shell word.
  const std::string command = "ncgen -k " + std::string(kind) + " -o '" + dir.file("f.nc") +
                              "' '" + dir.file("f.cdl") + "'";
  // EXPECT, since the ASSERT macros return without a value and do not compile in a function that
  // returns a string. The CDL is printed because a failure here nearly always lies in the
  // fixture's text.
  EXPECT_EQ(std::system(command.c_str()), 0) << cdl;
  return dir.read("f.nc");
}

// A one-column file of three days, moisture without units when `moisture_units` is empty.
std::string series(std::string_view temperature_units, std::string_view extra_declarations = "",
                   std::string_view extra_data = "", std::string_view moisture_units = "m3 m-3") {
  // An empty unit leaves the whole attribute line out, which is a different case from an attribute
  // holding an empty string.
  const std::string moisture_attribute =
      moisture_units.empty() ? "" : "  moisture:units = \"" + std::string(moisture_units) + "\" ;\n";
  // The extra declarations land at the end of the variables section, after the three forcing
  // variables, so they may add attributes to those (such as a scale_factor) or declare a new
  // variable. The extra data land at the end of the data section. As time is unlimited, its length
  // comes from the values: three days. Moisture is the one float among doubles.
  return "netcdf f {\ndimensions:\n time = UNLIMITED ;\nvariables:\n"
         " double temperature(time) ;\n  temperature:units = \"" + std::string(temperature_units) +
         "\" ;\n float moisture(time) ;\n" + moisture_attribute +
         " double carbon_input(time) ;\n  carbon_input:units = \"g m-2 day-1\" ;\n" +
         std::string(extra_declarations) +
         "data:\n temperature = 283.15, 273.15, 300 ;\n moisture = 0.25, 0.3, 0.35 ;\n"
         " carbon_input = 1.5, 0.1, 2 ;\n" + std::string(extra_data) + "}\n";
}

TEST(NetcdfForcing, OneColumnInBothFormatsAsWritten) {
  for (const std::string_view kind : {"classic", "nc4"}) {
    scratch_dir dir;
    const std::string bytes = netcdf_bytes(dir, series("degC"), kind);
    // The empty selection suffices because each variable has time as its single dimension.
    const loaded<forcing_table> table = parse_forcing_netcdf(bytes, "f.nc", {});
    ASSERT_TRUE(table) << table.error;
    const auto& days = table.value->series.days;
    ASSERT_EQ(days.size(), 3u);
    // Units that already match must leave the bits alone. A detour through another unit and back
    // could change the last digit, which a comparison with a tolerance would hide.
    EXPECT_TRUE(testing::same_bits(days[0].temperature, 283.15));
    EXPECT_TRUE(testing::same_bits(days[2].temperature, 300.0));
    // A float variable's values are its floats, exactly.
    EXPECT_TRUE(testing::same_bits(days[1].moisture, static_cast<double>(0.3f)));
    EXPECT_TRUE(testing::same_bits(days[0].carbon_input, 1.5));
    // With no text lines to point at, the days are numbered by their place along time, counted
    // from 1.
    EXPECT_EQ(table.value->day_lines, (std::vector<std::size_t>{1, 2, 3}));
    EXPECT_FALSE(table.value->repeats_by_design);
    // The fixture has no time variable, hence no dates to carry.
    EXPECT_TRUE(table.value->carried_names.empty());
  }
}

TEST(NetcdfForcing, UnitsConvertedByUdunits) {
  scratch_dir dir;
  // Kelvin to degrees Celsius, and a flux per second in kilograms to one per day in grams.
  const std::string cdl =
      "netcdf f {\ndimensions:\n time = 2 ;\nvariables:\n"
      " double temperature(time) ;\n  temperature:units = \"K\" ;\n"
      " double moisture(time) ;\n  moisture:units = \"%\" ;\n"
      " double carbon_input(time) ;\n  carbon_input:units = \"kg m-2 s-1\" ;\n"
      "data:\n temperature = 283.15, 300 ;\n moisture = 25, 30 ;\n carbon_input = 1e-5, 2.5e-5 ;\n}\n";
  const loaded<forcing_table> table = parse_forcing_netcdf(netcdf_bytes(dir, cdl), "f.nc", {});
  ASSERT_TRUE(table) << table.error;
  const auto& days = table.value->series.days;
  // 283.15 - 273.15 gives exactly 10, while 300 - 273.15 gives 26.850000000000023 in doubles. For
  // the flux, 1e-5 kg is 0.01 g, times 86400 seconds is 864 g a day; the expected value sits one
  // rounding step above 864. These digits depend on how the conversion is computed, so a
  // rearranged but mathematically equal formula can fail here.
  EXPECT_TRUE(testing::same_bits(days[0].temperature, 10.0));
  EXPECT_TRUE(testing::same_bits(days[1].temperature, 26.850000000000023));
  EXPECT_TRUE(testing::same_bits(days[0].moisture, 0.25));
  EXPECT_TRUE(testing::same_bits(days[0].carbon_input, 864.0000000000001));
  EXPECT_TRUE(testing::same_bits(days[1].carbon_input, 2160.0));
}

// A grid of 2 x 3 columns over (time, y, x), two days; lat over y, lon over x.
std::string grid(std::string_view lon_values = "-180, 0, 170",
                 std::string_view temperature = "1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16") {
  // CDL lists values with the last dimension running fastest. On the first day the row y=0 (lat
  // 10) holds temperatures 1, 2, 3 and the row y=1 (lat 60) holds 4, 5, 6; the second day adds 10
  // to each. A temperature therefore tells both the column and the day, and a mix-up of y and x
  // shows at once. Only temperature declares a fill value, -999, which the refusal cases use.
  return "netcdf g {\ndimensions:\n time = 2 ; y = 2 ; x = 3 ;\nvariables:\n"
         " double time(time) ;\n  time:units = \"days since 2003-12-31\" ;\n"
         "  time:calendar = \"noleap\" ;\n"
         " double lat(y) ;\n  lat:units = \"degrees_north\" ;\n"
         " double lon(x) ;\n  lon:units = \"degrees_east\" ;\n"
         " double temperature(time, y, x) ;\n  temperature:units = \"degC\" ;\n"
         "  temperature:_FillValue = -999. ;\n"
         " double moisture(time, y, x) ;\n  moisture:units = \"1\" ;\n"
         " double carbon_input(time, y, x) ;\n  carbon_input:units = \"g m-2 day-1\" ;\n"
         "data:\n time = 0.5, 1.5 ;\n lat = 10, 60 ;\n lon = " + std::string(lon_values) + " ;\n"
         " temperature = " + std::string(temperature) + " ;\n"
         " moisture = 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2 ;\n"
         " carbon_input = 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1 ;\n}\n";
}

TEST(NetcdfForcing, ColumnsChosenByIndexOrNearestOnTheSphere) {
  scratch_dir dir;
  // One file serves each selection below, as the reader works from the bytes in memory.
  const std::string bytes = netcdf_bytes(dir, grid());
  struct column_case {
    std::string_view select;
    double first_day;    // the chosen column's temperature, which tells the column
    double second_day;
  };
  // "x=1,y=0" shows that pairs are matched by dimension name, not by position. For lat 35, lon
  // 100, plain differences in degrees would tie 10 N 170 E with 60 N 170 E (25 and 70 degrees
  // each); along the sphere they are about 68 and 50 degrees away, so the northern one wins. At
  // the south pole the three columns at 10 N are all 100 degrees away in exact arithmetic, and the
  // one expected is at lon 0, not the first in the file.
  const column_case cases[] = {
      {"y=0,x=0", 1.0, 11.0},
      {"y=1,x=2", 6.0, 16.0},
      {"x=1,y=0", 2.0, 12.0},
      // Across the antimeridian lon -180 is 1 degree from 179, lon 170 is 9.
      {"lat=10,lon=179", 1.0, 11.0},
      // On the sphere at 60 N a degree of longitude is half that at the equator: 20 E is nearer
      // the 0 E column at 60 N (about 1110 km) than the 10 N one 40 degrees of latitude south
      // (about 4400 km), and 100 E is nearer 170 E at 60 N than 0 E at 10 N.
      {"lat=55,lon=20", 5.0, 15.0},
      {"lat=35,lon=100", 6.0, 16.0},
      {"lat=-90,lon=0", 2.0, 12.0},
  };
  for (const column_case& c : cases) {
    const parsed_selection selection = parse_column_selection(c.select);
    ASSERT_TRUE(selection.value) << selection.error;
    const loaded<forcing_table> table = parse_forcing_netcdf(bytes, "g.nc", *selection.value);
    ASSERT_TRUE(table) << c.select << ": " << table.error;
    // The second day is checked too, so that a reader which finds the right column but steps
    // wrongly along time is caught: from 1 it must go to 11, not to 2.
    EXPECT_EQ(table.value->series.days[0].temperature, c.first_day) << c.select;
    EXPECT_EQ(table.value->series.days[1].temperature, c.second_day) << c.select;
    EXPECT_EQ(table.value->series.days[1].moisture, 0.2) << c.select;
  }
}

TEST(NetcdfForcing, NearestOnACurvilinearGridAndItsMaskedCells) {
  // lat and lon over (y, x), as a rotated grid gives them; one cell's coordinates are masked.
  const std::string cdl =
      "netcdf c {\ndimensions:\n time = 1 ; y = 2 ; x = 2 ;\nvariables:\n"
      " float lat(y, x) ;\n  lat:_FillValue = -1.e30f ;\n float lon(y, x) ;\n"
      " double temperature(time, y, x) ;\n  temperature:units = \"degC\" ;\n"
      " double moisture(time, y, x) ;\n  moisture:units = \"1\" ;\n"
      " double carbon_input(time, y, x) ;\n  carbon_input:units = \"g m-2 day-1\" ;\n"
      "data:\n lat = 50, 51, _, 52 ;\n lon = 10, 12, 10.5, 11 ;\n"
      " temperature = 1, 2, 3, 4 ;\n moisture = 0.1, 0.1, 0.1, 0.1 ;\n carbon_input = 1, 1, 1, 1 ;\n}\n";
  scratch_dir dir;
  const std::string bytes = netcdf_bytes(dir, cdl);
  // The third point tests the masked cell, whose lon of 10.5 it shares. Measured in degrees of
  // arc, the cell at 51, 12 is about 1.5 x cos 51 = 0.94 away, and the cells at 50, 10 and 52, 11
  // about 1.05, so temperature 2 is expected. Temperature 3 belongs to the masked cell and is
  // expected in no case.
  const std::pair<std::string_view, double> cases[] = {
      {"lat=50.1,lon=10.1", 1.0}, {"lat=51.9,lon=11.1", 4.0}, {"lat=51,lon=10.5", 2.0}};
  for (const auto& [select, temperature] : cases) {
    const loaded<forcing_table> table =
        parse_forcing_netcdf(bytes, "c.nc", *parse_column_selection(select).value);
    ASSERT_TRUE(table) << select << ": " << table.error;
    EXPECT_EQ(table.value->series.days[0].temperature, temperature) << select;
  }
}

TEST(NetcdfForcing, RefusalsNameTheFileTheVariableAndWhatWasExpected) {
  struct bad_case {
    std::string name;       // what the case shows
    // Owned strings, since series() and grid() return temporaries that a string_view would
    // outlive.
    std::string cdl;
    std::string_view select;
    std::string error;
  };
  const std::string one_column = series("degC");
  // Some rows also fix the order of the checks. The file without carbon_input has no units either,
  // yet the missing variable is what must be reported. With y=1 given, the hint asks only for x,
  // the dimension still open. The -999 is the fifth value of the second day, hence time index 1 at
  // y=1,x=1, and the message adds the coordinates because the column was chosen by lat and lon. A
  // NaN counts as missing though it is not the declared fill value.
  const bad_case cases[] = {
      {"unit that does not convert", series("kg"), "",
       "f.nc: variable 'temperature': expected units of degC or convertible to it, found 'kg'"},
      {"unit udunits cannot read", series("degrees of warmth"), "",
       "f.nc: variable 'temperature': expected units of degC or convertible to it, found "
       "'degrees of warmth', which udunits2 cannot read"},
      {"no units", series("degC", "", "", ""), "",
       "f.nc: variable 'moisture': expected a units attribute (m3 m-3 or convertible to it)"},
      {"packed", series("degC", "  temperature:scale_factor = 0.1 ;\n"), "",
       "f.nc: variable 'temperature': expected unpacked values, found scale_factor or add_offset "
       "(unpack it first, e.g. cdo -b F64 copy)"},
      {"missing variable",
       "netcdf f {\ndimensions:\n time = 1 ;\nvariables:\n double temperature(time) ;\n"
       " double moisture(time) ;\ndata:\n temperature = 1 ;\n moisture = 1 ;\n}\n", "",
       "f.nc: expected the variables temperature, moisture and carbon_input; 'carbon_input' is "
       "missing"},
      {"grid without --select", grid(), "",
       "f.nc: variable 'temperature': expected one column, found (time, y, x) of 2 x 2 x 3; "
       "choose it with --select y=INDEX,x=INDEX or --select lat=DEGREES,lon=DEGREES"},
      {"half a selection", grid(), "y=1",
       "f.nc: variable 'temperature': expected one column, found (time, y, x) of 2 x 2 x 3; "
       "choose it with --select x=INDEX or --select lat=DEGREES,lon=DEGREES"},
      {"index out of range", grid(), "y=2,x=0",
       "f.nc: --select y=2: expected an index from 0 to 1 of dimension 'y'"},
      {"unknown dimension", grid(), "z=0",
       "f.nc: --select z=0: expected a dimension of the forcing variables other than time (y, x)"},
      {"selection of a series", one_column, "lat=1,lon=1",
       "f.nc: --select lat=..,lon=..: expected the coordinate variables lat and lon, found no lat"},
      {"masked column (fill value)",
       grid("-180, 0, 170", "1, 2, 3, 4, 5, 6, 11, 12, 13, 14, -999, 16"), "lat=55,lon=20",
       "f.nc: variable 'temperature': expected a value at time index 1 of the column y=1,x=1 "
       "(lat 60, lon 0, the nearest to lat 55, lon 20), found a missing value (-999); choose "
       "another column with --select"},
      {"masked column (NaN)", grid("-180, 0, 170", "1, 2, 3, 4, NaN, 6, 11, 12, 13, 14, 15, 16"),
       "y=1,x=1",
       "f.nc: variable 'temperature': expected a value at time index 0 of the column y=1,x=1, "
       "found a missing value (NaN); choose another column with --select"},
      {"unsupported calendar",
       "netcdf f {\ndimensions:\n time = 1 ;\nvariables:\n double time(time) ;\n"
       "  time:units = \"days since 2000-01-01\" ;\n  time:calendar = \"360_day\" ;\n"
       " double temperature(time) ;\n  temperature:units = \"degC\" ;\n"
       " double moisture(time) ;\n  moisture:units = \"1\" ;\n"
       " double carbon_input(time) ;\n  carbon_input:units = \"g m-2 day-1\" ;\n"
       "data:\n time = 0 ;\n temperature = 1 ;\n moisture = 0.1 ;\n carbon_input = 1 ;\n}\n",
       "",
       "f.nc: variable 'time': expected the calendar noleap, 365_day, standard, gregorian or "
       "proleptic_gregorian, found '360_day'"},
  };
  for (const bad_case& c : cases) {
    scratch_dir dir;
    column_selection selection;
    // An empty text stands for no --select at all. It cannot go through the parser, which refuses
    // it, so the default selection is kept.
    if (!c.select.empty()) selection = *parse_column_selection(c.select).value;
    const loaded<forcing_table> table = parse_forcing_netcdf(netcdf_bytes(dir, c.cdl), "f.nc", selection);
    EXPECT_FALSE(table) << c.name;
    EXPECT_EQ(table.error, c.error) << c.name;
  }
  // A good signature with a broken body gets past the format check and must still end in an error
  // message.
  EXPECT_EQ(parse_forcing_netcdf("CDF\x01 truncated", "f.nc", {}).error,
            "f.nc: cannot read as NetCDF (damaged or cut short)");
  // The length is explicit because the two zero bytes at the end would otherwise cut the view
  // short. The text in parentheses is the NetCDF library's own message for a failure in HDF5.
  EXPECT_EQ(parse_forcing_netcdf(std::string_view("\x89HDF\r\n\x1a\n\0\0", 10), "f.nc", {}).error,
            "f.nc: cannot read as NetCDF (NetCDF: HDF error)");
}

TEST(NetcdfForcing, CfTimeCarriedAsDates) {
  struct time_case {
    std::string_view units;
    std::string_view calendar;
    std::string_view values;
    std::vector<std::string> dates;
  };
  // Only the day is kept, and the time of day is dropped: 2.5 days after 2004-02-27 is noon on 29
  // February. Counting from a time of day must include it: 36 hours after noon on 1 January is
  // midnight at the start of 3 January. In noleap, 366.5 days after 2001-12-31 is one full year of
  // 365 days and 1.5 more, hence 2003-01-01. Years are padded to four digits.
  const time_case cases[] = {
      // A 365-day year has no 29 February; the mixed calendar has it in 2004.
      {"days since 2003-02-27", "noleap", "0, 1, 2", {"2003-02-27", "2003-02-28", "2003-03-01"}},
      {"days since 2004-02-27", "365_day", "0, 1, 2", {"2004-02-27", "2004-02-28", "2004-03-01"}},
      {"days since 2004-02-27", "standard", "0, 1, 2", {"2004-02-27", "2004-02-28", "2004-02-29"}},
      {"days since 2004-02-27", "", "0, 2.5, 366", {"2004-02-27", "2004-02-29", "2005-02-27"}},
      // Steps at noon, or counted in hours from a time of day.
      {"days since 2001-12-31 00:00:00", "noleap", "0.5, 1.5, 366.5", {"2001-12-31", "2002-01-01", "2003-01-01"}},
      {"hours since 2001-01-01 12:00:00", "noleap", "0, 12, 36", {"2001-01-01", "2001-01-02", "2001-01-03"}},
      {"seconds since 1999-12-31T00:00:00Z", "proleptic_gregorian", "0, 86400, 172800",
       {"1999-12-31", "2000-01-01", "2000-01-02"}},
      {"days since 1-1-1", "noleap", "0, 365, 730", {"0001-01-01", "0002-01-01", "0003-01-01"}},
  };
  for (const time_case& c : cases) {
    scratch_dir dir;
    // An empty calendar leaves the attribute out, and the dates must then be those of the mixed
    // calendar, 29 February 2004 included.
    std::string calendar = c.calendar.empty() ? "" : "  time:calendar = \"" + std::string(c.calendar) + "\" ;\n";
    // Each case needs three time values, to match the three days that series() writes for the
    // other variables.
    const std::string cdl = series("degC", " double time(time) ;\n  time:units = \"" +
                                               std::string(c.units) + "\" ;\n" + calendar,
                                   " time = " + std::string(c.values) + " ;\n");
    const loaded<forcing_table> table = parse_forcing_netcdf(netcdf_bytes(dir, cdl), "f.nc", {});
    ASSERT_TRUE(table) << c.units << ": " << table.error;
    // Checked before carried_values[0] is read, which exists only when a date column was carried.
    ASSERT_EQ(table.value->carried_names, std::vector<std::string>{"date"});
    EXPECT_EQ(table.value->carried_values[0], c.dates) << c.units << " " << c.calendar;
  }
}

// ---- Whole runs ------------------------------------------------------------------------------

// The CDL of a forcing table with the same doubles (17 significant digits read back exactly)
// and, when it has ISO dates of a 365-day calendar, its time coordinate.
std::string table_as_cdl(const forcing_table& table, bool with_time) {
  // The longest result of %.17g, such as -1.2345678901234567e-308, has 24 characters, so 32 bytes
  // hold it with its terminator.
  const auto number = [](double x) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", x);
    return std::string(text);
  };
  std::string cdl = "netcdf f {\ndimensions:\n time = " + std::to_string(table.series.days.size()) +
                    " ;\nvariables:\n";
  if (with_time) {
    // The first date becomes the origin and the days are then written as 0, 1, 2 and so on. This
    // gives back the table's own dates only if the first carried column holds them and they follow
    // each other daily without a 29 February.
    cdl += " int time(time) ;\n  time:units = \"days since " + table.carried_values[0][0] +
           "\" ;\n  time:calendar = \"noleap\" ;\n";
  }
  cdl += " double temperature(time) ;\n  temperature:units = \"degC\" ;\n"
         " double moisture(time) ;\n  moisture:units = \"m3 m-3\" ;\n"
         " double carbon_input(time) ;\n  carbon_input:units = \"g m-2 day-1\" ;\ndata:\n";
  // Appends one variable's line to the data section, so it may be called only after the text has
  // reached "data:". The value function returns a std::string, which makes the + after the
  // separator a string concatenation.
  const auto column = [&](std::string_view name, auto value) {
    cdl += " " + std::string(name) + " =";
    for (std::size_t t = 0; t < table.series.days.size(); ++t) {
      cdl += (t ? ", " : " ") + value(t);
    }
    cdl += " ;\n";
  };
  if (with_time) column("time", [](std::size_t t) { return std::to_string(t); });
  column("temperature", [&](std::size_t t) { return number(table.series.days[t].temperature); });
  column("moisture", [&](std::size_t t) { return number(table.series.days[t].moisture); });
  column("carbon_input", [&](std::size_t t) { return number(table.series.days[t].carbon_input); });
  return cdl + "}\n";
}

std::string written_netcdf(const scratch_dir& dir, const std::string& text_forcing, bool with_time) {
  const loaded<forcing_table> table = load_forcing(text_forcing);
  EXPECT_TRUE(table) << table.error;
  // The returned bytes are not needed: the call is made for the f.nc it leaves in the directory. A
  // second call in the same directory would overwrite that file.
  netcdf_bytes(dir, table_as_cdl(*table.value, with_time));
  return dir.file("f.nc");
}

TEST(NetcdfForcingRuns, SameOutputBitsAsTheTextForcingWithItsDates) {
  scratch_dir dir;
  const std::string csv = examples + "/forcing_warming.csv";
  const std::string nc = written_netcdf(dir, csv, true);
  for (const std::string_view output : {"out.csv", "out.nc"}) {
    const auto run = [&](const std::string& forcing, std::string_view name) {
      // Cutting off the three letters of "out" keeps the extension: "text" and "out.nc" give
      // "text.nc". The program is thus asked for both output formats, and the two forcings never
      // share an output file.
      const std::string out = std::string(name) + std::string(output).substr(3);
      const program_result r = run_with_arguments(
          quillmoss_path, dir,
          {"run", "--parameters", examples + "/quillmoss2/parameters.toml", "--initial",
           examples + "/quillmoss2/initial_state.toml", "--forcing", forcing, "--years", "3",
           "--output", out});
      EXPECT_EQ(r.exit_status, 0) << r.err;
      return out;
    };
    const std::string from_text = run(csv, "text");
    const std::string from_netcdf = run(nc, "grid");
    if (output == "out.csv") {
      EXPECT_EQ(dir.read(from_text), dir.read(from_netcdf));
      // Two outputs that both lack dates would be equal as well, so the presence of a date is
      // checked separately.
      EXPECT_NE(dir.read(from_netcdf).find(",2003-12-31\n"), std::string::npos);
    } else {
      // The NetCDF files differ in their history and input names only: compare their data.
      const program_result a = run_with_arguments("/usr/bin/ncdump", dir, {"-v", "pom,date", from_text});
      const program_result b = run_with_arguments("/usr/bin/ncdump", dir, {"-v", "pom,date", from_netcdf});
      // ncdump prints the whole header even with -v, so the comparison starts at the "data:" line.
      // Should that line be absent, substr throws and the test fails instead of comparing nothing.
      EXPECT_EQ(a.out.substr(a.out.find("data:")), b.out.substr(b.out.find("data:")));
    }
  }
  // The sidecar records the NetCDF file's digest as it does a text file's.
  const program_result sum = run_with_arguments("/usr/bin/sha256sum", dir, {nc});
  // sha256sum prints 64 hexadecimal digits before the file name. The sidecar is named after the
  // output with .json added, and the one read here is from the CSV run of the NetCDF forcing.
  EXPECT_NE(dir.read("grid.csv.json").find("\"sha256\": \"" + sum.out.substr(0, 64) + "\""),
            std::string::npos);
}

TEST(NetcdfForcingRuns, SpinupAndEnsembleReadTheSameYear) {
  scratch_dir dir;
  const std::string year = examples + "/forcing_year.txt";
  // Written without a time variable, so this test does not depend on the text table having dates.
  const std::string nc = written_netcdf(dir, year, false);
  const std::string parameters = examples + "/quillmoss2/parameters.toml";
  for (const std::string& forcing : {year, nc}) {
    // The tag keeps the outputs of the two passes apart for the comparison at the end.
    const std::string tag = forcing == year ? "text" : "grid";
    const program_result spun = run_with_arguments(
        quillmoss_path, dir,
        {"spinup", "--parameters", parameters, "--forcing", forcing, "--output", tag + ".toml"});
    EXPECT_EQ(spun.exit_status, 0) << spun.err;
    dir.write("runs.csv", "run\na\n");
    const program_result ensemble = run_with_arguments(
        quillmoss_path, dir,
        {"ensemble", "--runs", dir.file("runs.csv"), "--parameters", parameters, "--initial",
         examples + "/quillmoss2/initial_state.toml", "--forcing", forcing, "--years", "2",
         "--repeat-forcing",
         "--output", tag + "_summary.csv"});
    EXPECT_EQ(ensemble.exit_status, 0) << ensemble.err;
  }
  // Two empty texts would compare equal, so one side has to be shown to hold something first.
  EXPECT_FALSE(dir.read("text.toml").empty());
  EXPECT_EQ(dir.read("text.toml"), dir.read("grid.toml"));
  EXPECT_EQ(dir.read("text_summary.csv"), dir.read("grid_summary.csv"));
}

TEST(NetcdfForcingRuns, AGridIsNotReadAsTextAndBadColumnsRunNothing) {
  scratch_dir dir;
  netcdf_bytes(dir, grid());
  // Named as text would be: the signature decides.
  std::rename(dir.file("f.nc").c_str(), dir.file("grid_forcing.txt").c_str());
  // The select entries are added to a command that is otherwise complete; an empty list runs it
  // without --select.
  struct bad_run {
    std::vector<std::string> select;
    int status;
    std::string error;
  };
  const std::string file = dir.file("grid_forcing.txt");
  // Status 1 goes with errors that need the file, and their messages start with its path. "y=a" is
  // wrong whatever the file holds, so it ends as a usage error: status 64, the program's name in
  // front and a pointer to the help.
  const bad_run cases[] = {
      {{}, 1, file + ": variable 'temperature': expected one column, found (time, y, x) of 2 x "
              "2 x 3; choose it with --select y=INDEX,x=INDEX or --select lat=DEGREES,lon=DEGREES\n"},
      {{"--select", "y=5,x=0"}, 1, file + ": --select y=5: expected an index from 0 to 1 of dimension 'y'\n"},
      {{"--select", "y=a"}, 64, "quillmoss: --select: expected an index (a whole number from 0) "
                                "for 'y', found 'a' (see quillmoss run --help)\n"},
  };
  for (const bad_run& c : cases) {
    std::vector<std::string> arguments = {
        "run", "--parameters", examples + "/quillmoss2/parameters.toml", "--initial",
        examples + "/quillmoss2/initial_state.toml", "--forcing", file, "--days", "2",
        "--output", "out.csv"};
    arguments.insert(arguments.end(), c.select.begin(), c.select.end());
    const program_result r = run_with_arguments(quillmoss_path, dir, arguments);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.err, c.error);
    // The output must not exist even in part after a refusal. As the cases share the directory and
    // the name, a file left by one would also fail those after it.
    EXPECT_FALSE(dir.exists("out.csv"));
  }
  // A run of a chosen column records the choice beside the file's digest.
  const program_result chosen = run_with_arguments(
      quillmoss_path, dir,
      {"run", "--parameters", examples + "/quillmoss2/parameters.toml", "--initial",
       examples + "/quillmoss2/initial_state.toml", "--forcing", file, "--days", "2",
       "--select", "lat=59,lon=1", "--output", "chosen.csv"});
  EXPECT_EQ(chosen.exit_status, 0) << chosen.err;
  // The sidecar keeps the selection as the user typed it, not the y and x it led to. The searched
  // text starts at the closing quote of the field before and ends with the brace, so it also fixes
  // the place of "select" as the last field of its object.
  EXPECT_NE(dir.read("chosen.csv.json").find("\", \"select\": \"lat=59,lon=1\"}"), std::string::npos);
  // A text forcing with --select is refused: the selection would be silently ignored.
  const program_result text = run_with_arguments(
      quillmoss_path, dir,
      {"run", "--parameters", examples + "/quillmoss2/parameters.toml", "--initial",
       examples + "/quillmoss2/initial_state.toml", "--forcing", examples + "/forcing_year.txt",
       "--days", "2", "--select", "y=0", "--output", "out.csv"});
  // Status 1, not 64: the option itself is well formed, and only the content of the file shows
  // that it cannot apply.
  EXPECT_EQ(text.exit_status, 1);
  EXPECT_EQ(text.err, examples + "/forcing_year.txt: --select y=0: expected a NetCDF forcing, "
                                 "which this file is not\n");
}

}  // namespace
}  // namespace quillmoss::engine
