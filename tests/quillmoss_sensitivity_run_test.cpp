// quillmoss run --sensitivity: the plain file's bits kept, its variables, sidecar and refusals.
#include <gtest/gtest.h>

#include <netcdf.h>

#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "engine/model.hpp"
#include "run_program.hpp"
#include "same_bits.hpp"

namespace quillmoss::testing {
namespace {

// Root of the shipped example inputs, without a trailing slash, so every path built from it has to
// add its own.
const std::string examples = source_dir + "/examples";

// Builds the arguments for a 730-day run of the model's own shipped example, its folder and name
// taken from the model description. The output is passed on as given: the tests use a bare name
// such as with.nc and then look for it in the scratch folder. Options can still be appended to the
// returned list, which is how callers add --sensitivity.
std::vector<std::string> run_arguments(engine::generation g, bool annual, const std::string& output) {
  const std::string folder = examples + "/" + std::string(engine::describe(g).program) + "/";
  std::vector<std::string> a = {"run", "--model", std::string(engine::describe(g).name),
                                "--parameters", folder + "parameters.txt", "--initial",
                                folder + "initial_state.txt", "--forcing", examples + "/forcing_year.txt",
                                "--days", "730", "--output", output};
  if (annual) a.push_back("--annual");
  return a;
}

// Reads a whole variable as one flat list in NetCDF's row order, the last dimension running
// fastest. It takes variables of at most two dimensions, since dims has room for two ids. Failed
// calls are recorded by EXPECT and do not stop the test.
std::vector<double> variable(int ncid, const std::string& name) {
  int var = -1;
  EXPECT_EQ(nc_inq_varid(ncid, name.c_str(), &var), NC_NOERR) << name;
  int dims[2] = {};
  int ndims = 0;
  EXPECT_EQ(nc_inq_var(ncid, var, nullptr, nullptr, &ndims, dims, nullptr), NC_NOERR);
  // The product starts at 1, so a variable without dimensions still gives one value; 400 days by 3
  // names gives 1200.
  std::size_t size = 1;
  for (int k = 0; k < ndims; ++k) {
    std::size_t length = 0;
    EXPECT_EQ(nc_inq_dimlen(ncid, dims[k], &length), NC_NOERR);
    size *= length;
  }
  std::vector<double> values(size);
  EXPECT_EQ(nc_get_var_double(ncid, var, values.data()), NC_NOERR);
  return values;
}

// Returns the names in file order. That order is also the column order of the derivative
// variables, so a name's position here serves as its index there. The dimension and the variable
// share the name "parameter".
std::vector<std::string> parameter_names(int ncid) {
  int var = -1;
  int dim = -1;
  std::size_t length = 0;
  EXPECT_EQ(nc_inq_varid(ncid, "parameter", &var), NC_NOERR);
  EXPECT_EQ(nc_inq_dimid(ncid, "parameter", &dim), NC_NOERR);
  EXPECT_EQ(nc_inq_dimlen(ncid, dim, &length), NC_NOERR);
  std::vector<char*> texts(length);
  EXPECT_EQ(nc_get_var_string(ncid, var, texts.data()), NC_NOERR);
  // The library allocated these texts, so they are copied into strings before nc_free_string
  // releases them.
  std::vector<std::string> names(texts.begin(), texts.end());
  nc_free_string(length, texts.data());
  return names;
}

// The plain variables of a run with --sensitivity all have the bits of the same run without,
// daily and yearly, both models; each output has both derivative variables over the names.
TEST(RunSensitivity, PlainVariablesKeepTheirBits) {
  for (const engine::generation g : {engine::generation::gen2, engine::generation::gen1}) {
    const engine::model_description& d = engine::describe(g);
    for (const bool annual : {false, true}) {
      SCOPED_TRACE(std::string(d.name) + (annual ? " yearly" : " daily"));
      scratch_dir dir;
      auto with = run_arguments(g, annual, "with.nc");
      with.insert(with.end(), {"--sensitivity", "all"});
      const program_result a = run_with_arguments(quillmoss_path, dir, with);
      ASSERT_EQ(a.exit_status, 0) << a.err;
      const program_result b = run_with_arguments(quillmoss_path, dir, run_arguments(g, annual, "without.nc"));
      ASSERT_EQ(b.exit_status, 0) << b.err;
      int with_id = -1;
      int without_id = -1;
      ASSERT_EQ(nc_open(dir.file("with.nc").c_str(), NC_NOWRITE, &with_id), NC_NOERR);
      ASSERT_EQ(nc_open(dir.file("without.nc").c_str(), NC_NOWRITE, &without_id), NC_NOERR);
      const std::vector<std::string> names = parameter_names(with_id);
      // "all" stands for each parameter and each pool of the model, so the count is the sum of
      // both.
      EXPECT_EQ(names.size(), d.parameters.size() + d.pools.size());
      for (const engine::quantity& q : d.day_outputs) {
        const std::vector<double> x = variable(with_id, std::string(q.name));
        const std::vector<double> y = variable(without_id, std::string(q.name));
        ASSERT_EQ(x.size(), y.size());
        // Bits are compared because == would reject equal NaNs and accept 0.0 against -0.0.
        for (std::size_t i = 0; i < x.size(); ++i) ASSERT_TRUE(same_bits(x[i], y[i])) << q.name << " " << i;
        // One derivative per value of the plain variable and per name, hence the product of the
        // two sizes.
        EXPECT_EQ(variable(with_id, "sensitivity_" + std::string(q.name)).size(), x.size() * names.size());
        EXPECT_EQ(variable(with_id, "elasticity_" + std::string(q.name)).size(), x.size() * names.size());
      }
      nc_close(with_id);
      nc_close(without_id);
      // The sidecars differ only where --sensitivity adds to them and in what differs anyway.
      EXPECT_NE(dir.read("with.nc.json").find("\"sensitivity\": {\n    \"" + std::string(d.pools[0].name)),
                std::string::npos);
      EXPECT_EQ(dir.read("without.nc.json").find("\"sensitivity\""), std::string::npos);
    }
  }
}

// The sidecar's d end pool / d name is the last day's sensitivity_<pool>; an elasticity is NaN
// where its parameter is 0 (gen2's example has none, so its wb_floor_share is set to 0 here).
TEST(RunSensitivity, SidecarHoldsTheEndStatesDerivatives) {
  scratch_dir dir;
  const std::string folder = examples + "/quillmoss2/";
  std::string parameters = read_file(folder + "parameters.toml");
  // Replaces everything after the key up to the end of its line. Were the key not found, the text
  // would stay unchanged and the NaN check on the elasticity below would catch it.
  parameters = std::regex_replace(parameters, std::regex("wb_floor_share = [^\n]*"), "wb_floor_share = 0.0");
  dir.write("p.toml", parameters);
  const program_result r = run_with_arguments(
      quillmoss_path, dir,
      {"run", "--parameters", "p.toml", "--initial", folder + "initial_state.txt", "--forcing",
       examples + "/forcing_year.txt", "--days", "400", "--output", "out.nc", "--sensitivity",
       "mic_turnover_rate, wb_floor_share,mic"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  int ncid = -1;
  ASSERT_EQ(nc_open(dir.file("out.nc").c_str(), NC_NOWRITE, &ncid), NC_NOERR);
  const std::vector<std::string> names = parameter_names(ncid);
  // Spaces around a name are dropped and the order given is kept; the indices 0 and 1 used below
  // rely on this order.
  ASSERT_EQ(names, (std::vector<std::string>{"mic_turnover_rate", "wb_floor_share", "mic"}));
  const std::string json = dir.read("out.nc.json");
  for (const std::string pool : {"lmwc", "mic", "agg"}) {
    const std::vector<double> s = variable(ncid, "sensitivity_" + pool);
    // Captures what stands between the braces of the pool's record. The match holds iterators into
    // json, which therefore has to outlive it.
    const std::smatch found = [&] {
      std::smatch m;
      std::regex_search(json, m, std::regex("\n    \"" + pool + "\": \\{([^}]*)\\}"));
      return m;
    }();
    ASSERT_FALSE(found.empty()) << pool;
    const std::string record = found[1].str();
    for (std::size_t k = 0; k < names.size(); ++k) {
      std::smatch m;
      // The quotes around the name keep mic from matching inside mic_turnover_rate. The number
      // pattern has no room for nan or inf, so a derivative that is not finite fails here.
      ASSERT_TRUE(std::regex_search(record, m, std::regex("\"" + names[k] + "\": ([-+0-9.eE]+)")));
      // Rows are days and columns are names: day 400 is row 399, so with 3 names the second one is
      // at 399 * 3 + 1 = 1198.
      EXPECT_TRUE(same_bits(std::strtod(m[1].str().c_str(), nullptr), s[399 * names.size() + k]))
          << pool << " by " << names[k];
    }
    const std::vector<double> e = variable(ncid, "elasticity_" + pool);
    // Index 1 is wb_floor_share on the first day, the parameter set to 0; index 0 is
    // mic_turnover_rate on the same day.
    EXPECT_TRUE(std::isnan(e[1])) << pool;
    EXPECT_FALSE(std::isnan(e[0])) << pool;
  }
  long long switches = -1;
  EXPECT_EQ(nc_get_att_longlong(ncid, NC_GLOBAL, "branch_switches", &switches), NC_NOERR);
  // The comma and line feed after the number stop a count of 12 from matching 123.
  EXPECT_NE(json.find("\"branch_switches\": " + std::to_string(switches) + ",\n"), std::string::npos);
  nc_close(ncid);
  // Every key the sidecar and file gain is documented.
  const std::string doc = read_file(source_dir + "/docs/outputs.md");
  for (const std::string key : {"`sensitivity`", "`branch_switches`", "`branch_switches_by_site`",
                                "`sensitivity_OUTPUT`", "`elasticity_OUTPUT`", "`parameter`",
                                "`parameter_units`"}) {
    EXPECT_NE(doc.find(key), std::string::npos) << key;
  }
}

TEST(RunSensitivity, RefusedInOneLineWithoutAnyFile) {
  struct refusal {
    std::string list;
    std::string output;
    // Only the start of the expected message, as the first two refusals go on after the part given
    // here.
    std::string line;
  };
  const refusal cases[] = {
      {"kmic", "out.nc",
       "quillmoss run: --sensitivity: kmic is neither a parameter nor a pool of gen2; expected all "
       "or some of: input_to_pom_fraction, "},
      {"mic,,pom", "out.nc", "quillmoss run: --sensitivity: an empty name is neither a parameter "},
      {"mic", "out.csv",
       "quillmoss run: --sensitivity: expected an --output ending in .nc, where the derivatives are "
       "written as NetCDF variables, found 'out.csv'"},
      {"mic", "-",
       "quillmoss run: --sensitivity: expected an --output ending in .nc, where the derivatives are "
       "written as NetCDF variables, found standard output"},
  };
  for (const refusal& c : cases) {
    // A new folder for each case, so a file left by one refusal cannot be blamed on the next.
    scratch_dir dir;
    auto a = run_arguments(engine::generation::gen2, false, c.output);
    a.insert(a.end(), {"--sensitivity", c.list});
    const program_result r = run_with_arguments(quillmoss_path, dir, a);
    EXPECT_EQ(r.exit_status, 1) << c.list;
    EXPECT_TRUE(r.err.starts_with(c.line)) << r.err;
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.out, "");
    // Covers both output names and their sidecars, whichever of them the case asked for.
    EXPECT_FALSE(dir.exists("out.nc") || dir.exists("out.csv") || dir.exists("out.nc.json") ||
                 dir.exists("out.csv.json"))
        << c.list;
  }
}

}  // namespace
}  // namespace quillmoss::testing
