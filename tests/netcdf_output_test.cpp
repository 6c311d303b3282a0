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

}  // namespace
}  // namespace quillmoss::cli
