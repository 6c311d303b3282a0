// The NetCDF writer that run and ensemble share: a series of runs along a `run` dimension.
#include <gtest/gtest.h>

#include <netcdf.h>

#include <string>
#include <vector>

#include "cli/netcdf_output.hpp"
#include "run_program.hpp"

namespace quillmoss::cli {
namespace {

TEST(NetcdfSeries, RunsAlongTheirOwnDimensionReadBackInPlace) {
  testing::scratch_dir dir;
  const engine::model_description& gen1 = engine::describe(engine::generation::gen1);
  const output_layout layout = make_layout(gen1, true, {"date"});
  EXPECT_TRUE(layout.carried_names.empty());   // yearly output carries no forcing column
  const std::size_t width = layout.columns.size();
  netcdf_attributes attributes;
  attributes.text.emplace_back("source", "test");
  attributes.numbers.emplace_back("parameter_clay_fraction", 0.25);
  netcdf_file file;
  std::string error;
  ASSERT_TRUE(file.create(dir.file("series.nc"), layout, 3, 2, attributes, error)) << error;
  // Run 2 first, in two blocks, then run 1: each lands in its own place.
  auto block = [&](std::int64_t first, std::size_t rows, double base) {
    row_block b{first, width, {}};
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t c = 0; c < width; ++c) b.values.push_back(base + 100.0 * double(r) + double(c));
    }
    return b;
  };
  ASSERT_TRUE(file.write_rows(1, block(1, 2, 2000.0), error)) << error;
  ASSERT_TRUE(file.write_rows(1, block(3, 1, 2200.0), error)) << error;
  ASSERT_TRUE(file.write_rows(0, block(1, 3, 1000.0), error)) << error;
  ASSERT_TRUE(file.write_runs({"dry", "wet"}, error)) << error;
  ASSERT_TRUE(file.close(error)) << error;

  int ncid = -1;
  ASSERT_EQ(nc_open(dir.file("series.nc").c_str(), NC_NOWRITE, &ncid), NC_NOERR);
  int var = -1;
  ASSERT_EQ(nc_inq_varid(ncid, "soilagg", &var), NC_NOERR);
  double values[2][3] = {};
  ASSERT_EQ(nc_get_var_double(ncid, var, &values[0][0]), NC_NOERR);
  EXPECT_EQ(values[0][0], 1004.0);
  EXPECT_EQ(values[0][2], 1204.0);
  EXPECT_EQ(values[1][1], 2104.0);
  EXPECT_EQ(values[1][2], 2204.0);
  long long years[3] = {};
  ASSERT_EQ(nc_inq_varid(ncid, "year", &var), NC_NOERR);
  ASSERT_EQ(nc_get_var_longlong(ncid, var, years), NC_NOERR);
  // The labels are the run coordinate, and run_label their copy for earlier readers.
  for (const char* name : {"run", "run_label"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(nc_inq_varid(ncid, name, &var), NC_NOERR);
    char* label = nullptr;
    const std::size_t second[] = {1};
    ASSERT_EQ(nc_get_var1_string(ncid, var, second, &label), NC_NOERR);
    EXPECT_STREQ(label, "wet");
    nc_free_string(1, &label);
  }
  EXPECT_EQ(years[2], 3);
  double clay = 0.0;
  EXPECT_EQ(nc_get_att_double(ncid, NC_GLOBAL, "parameter_clay_fraction", &clay), NC_NOERR);
  EXPECT_EQ(clay, 0.25);
  nc_close(ncid);
}

// Start dates: the days of the 365-day calendar, and what is said of the others.
TEST(CalendarDay, TakesDaysOfTheNoLeapCalendarOnly) {
  const struct {
    const char* text;
    const char* problem;   // "" when taken
  } cases[] = {
      {"0001-01-01", ""},
      {"2001-12-31", ""},
      {"9999-02-28", ""},
      {"2004-02-29", "29 February is no day of the 365-day calendar"},
      {"2001-04-31", "expected a day of that month"},
      {"2001-01-00", "expected a day of that month"},
      {"2001-13-01", "expected a month from 01 to 12"},
      {"0000-01-01", "expected a year from 0001 to 9999"},
      {"2001-1-01", "expected a date YYYY-MM-DD"},
      {"2001-01-01T00", "expected a date YYYY-MM-DD"},
      {"2001/01/01", "expected a date YYYY-MM-DD"},
      {"+001-01-01", "expected a date YYYY-MM-DD"},
      {"", "expected a date YYYY-MM-DD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const calendar_day_parse parsed = parse_calendar_day(c.text);
    EXPECT_EQ(parsed.problem, c.problem);
    EXPECT_EQ(parsed.day.has_value(), *c.problem == '\0');
    if (parsed.day) {
      EXPECT_EQ(time_units(*parsed.day), std::string("days since ") + c.text + " 00:00:00");
    }
  }
}

// A series' time axis and total carbon come with the first run's rows, whichever run is
// written first; the total is the sum of the pools in pool order.
TEST(NetcdfSeries, TimeBoundsAndTotalCarbonOfADailySeries) {
  testing::scratch_dir dir;
  const engine::model_description& gen2 = engine::describe(engine::generation::gen2);
  const output_layout layout = make_layout(gen2, false, {});
  const std::size_t width = layout.columns.size();
  netcdf_attributes attributes;
  attributes.start = {1990, 7, 1};
  netcdf_file file;
  std::string error;
  ASSERT_TRUE(file.create(dir.file("daily.nc"), layout, 2, 2, attributes, error)) << error;
  row_block block{1, width, std::vector<double>(2 * width, 0.0)};
  // Pools 0.1, 0.2, 0.3, 1e16 and -1e16: in pool order the sum is 0, not 0.6.
  const double pools[] = {0.1, 0.2, 0.3, 1e16, -1e16};
  for (std::size_t p = 0; p < 5; ++p) block.values[width + p] = pools[p];
  ASSERT_TRUE(file.write_rows(1, block, error)) << error;
  ASSERT_TRUE(file.write_rows(0, block, error)) << error;
  ASSERT_TRUE(file.write_runs({"a", "b"}, error)) << error;
  ASSERT_TRUE(file.close(error)) << error;

  int ncid = -1;
  ASSERT_EQ(nc_open(dir.file("daily.nc").c_str(), NC_NOWRITE, &ncid), NC_NOERR);
  int var = -1;
  double times[2] = {};
  double bounds[2][2] = {};
  ASSERT_EQ(nc_inq_varid(ncid, "time", &var), NC_NOERR);
  ASSERT_EQ(nc_get_var_double(ncid, var, times), NC_NOERR);
  char units[64] = {};
  ASSERT_EQ(nc_get_att_text(ncid, var, "units", units), NC_NOERR);
  EXPECT_STREQ(units, "days since 1990-07-01 00:00:00");
  ASSERT_EQ(nc_inq_varid(ncid, "time_bnds", &var), NC_NOERR);
  ASSERT_EQ(nc_get_var_double(ncid, var, &bounds[0][0]), NC_NOERR);
  EXPECT_EQ(times[0], 0.5);
  EXPECT_EQ(times[1], 1.5);
  EXPECT_EQ(bounds[1][0], 1.0);
  EXPECT_EQ(bounds[1][1], 2.0);
  double totals[2][2] = {};
  ASSERT_EQ(nc_inq_varid(ncid, "total_carbon", &var), NC_NOERR);
  ASSERT_EQ(nc_get_var_double(ncid, var, &totals[0][0]), NC_NOERR);
  EXPECT_EQ(totals[0][0], 0.0);
  EXPECT_EQ(totals[0][1], 0.0);
  EXPECT_EQ(totals[1][1], 0.0);
  nc_close(ncid);
}

}  // namespace
}  // namespace quillmoss::cli
