// NetCDF variables of a run's derivatives, beside the variables netcdf_file defines.
#include "cli/netcdf_sensitivity.hpp"

#include <algorithm>
#include <netcdf.h>

#include "cli/sidecar.hpp"

namespace quillmoss::cli {

namespace {

using netcdf::put_text;
using netcdf::check;

}  // namespace

// Defines everything in one pass through a single `status`: each NetCDF call runs only while the
// earlier ones succeeded, so the first failure is what `check` reports at the end. Call it once
// per object, because the variable ids are appended, and before the other methods, which use what
// it keeps. `names` and `inputs` must have the same length and order: the dimension is sized by
// the first, and write_rows counts by the second.
bool netcdf_sensitivity::define(netcdf_file& file, const output_layout& layout,
                                std::span<const std::string> names, std::span<const double> inputs,
                                std::string& error) {
  // Only the address is kept, so `file` must outlive this object and stay open while rows are
  // written.
  file_ = &file;
  width_ = layout.columns.size();
  inputs_.assign(inputs.begin(), inputs.end());
  const int ncid = file.id();
  const engine::model_description& model = *layout.model;
  int dims[2] = {-1, -1};
  int status = nc_inq_dimid(ncid, "time", &dims[0]);   // daily and yearly files alike
  if (status == NC_NOERR) status = nc_redef(ncid);
  if (status == NC_NOERR) status = nc_def_dim(ncid, "parameter", names.size(), &dims[1]);
  int names_var = -1;
  int units_var = -1;
  if (status == NC_NOERR) status = nc_def_var(ncid, "parameter", NC_STRING, 1, &dims[1], &names_var);
  if (status == NC_NOERR) {
    status = put_text(ncid, names_var, "long_name",
                      "parameter or start pool that each derivative is taken with respect to");
  }
  if (status == NC_NOERR) {
    status = nc_def_var(ncid, "parameter_units", NC_STRING, 1, &dims[1], &units_var);
  }
  if (status == NC_NOERR) {
    status = put_text(ncid, units_var, "long_name", "units of each parameter or start pool");
  }
  // Stays 0 if the length cannot be read; the lower bound of 1 below then still gives a valid
  // chunk length. With 3650 daily rows and 5 names a chunk is 1024 x 5, with 40 yearly rows 40 x
  // 5.
  std::size_t steps = 0;
  if (status == NC_NOERR) status = nc_inq_dimlen(ncid, dims[0], &steps);
  // A chunk of one written block: the chunk cache holds it whole, so no chunk is read back.
  const std::size_t chunks[] = {std::max<std::size_t>(1, std::min(steps, sensitivity_rows_per_block)),
                                std::max<std::size_t>(1, names.size())};
  const std::string of = layout.annual ? "yearly mean of " : "";
  for (const engine::quantity& q : layout.columns) {
    int s = -1;
    int e = -1;
    const std::string name(q.name);
    const std::string meaning = of + std::string(q.long_name);
    if (status == NC_NOERR) {
      status = nc_def_var(ncid, ("sensitivity_" + name).c_str(), NC_DOUBLE, 2, dims, &s);
    }
    if (status == NC_NOERR) status = define_fill_and_compression(ncid, s, chunks, file.deflate_level());
    if (status == NC_NOERR) {
      // The units go into the text and not into a `units` attribute, since one variable spans
      // parameters whose units differ; `parameter_units` supplies the other half.
      status = put_text(ncid, s, "long_name",
                        "derivative of the " + meaning + " with respect to each parameter, in " +
                            std::string(q.units) + " per unit of the parameter (parameter_units)");
    }
    if (status == NC_NOERR) {
      status = nc_def_var(ncid, ("elasticity_" + name).c_str(), NC_DOUBLE, 2, dims, &e);
    }
    if (status == NC_NOERR) status = define_fill_and_compression(ncid, e, chunks, file.deflate_level());
    if (status == NC_NOERR) status = put_text(ncid, e, "units", "1");
    if (status == NC_NOERR) {
      status = put_text(ncid, e, "long_name",
                        "elasticity d ln y / d ln p of the " + meaning +
                            " to each parameter; NaN where the value or the parameter is 0");
    }
    // Pushed whatever the status, so that index c in both lists stays column c of the layout.
    sensitivity_vars_.push_back(s);
    elasticity_vars_.push_back(e);
  }
  // Ends define mode before the texts of the two string variables are written.
  if (status == NC_NOERR) status = nc_enddef(ncid);
  std::vector<const char*> texts;
  std::vector<std::string> units;
  for (const std::string& n : names) {
    texts.push_back(n.c_str());
    const std::size_t p = engine::index_of(model.parameters, n);
    // A name that is not among the parameters is taken as a pool, so each name must be one or the
    // other.
    units.emplace_back(p < model.parameters.size() ? model.parameters[p].units
                                                   : model.pools[engine::index_of(model.pools, n)].units);
  }
  // Pointers are gathered only once `units` is complete: a vector that grows moves its strings,
  // which would leave earlier pointers dangling.
  std::vector<const char*> unit_texts;
  for (const std::string& u : units) unit_texts.push_back(u.c_str());
  const std::size_t start[] = {0};
  const std::size_t count[] = {names.size()};
  if (status == NC_NOERR) status = nc_put_vara_string(ncid, names_var, start, count, texts.data());
  if (status == NC_NOERR) status = nc_put_vara_string(ncid, units_var, start, count, unit_texts.data());
  return check(status, file.path(), "define the sensitivities", error);
}

// Turns row-major blocks over all columns into one rows x names table per column, as each variable
// stores it. With 2 columns and 3 names, row 1, column 1, name 2 is read from derivatives[(1 * 2 +
// 1) * 3 + 2] = [11] and goes to slope[1 * 3 + 2] = [5].
bool netcdf_sensitivity::write_rows(std::int64_t first_number, std::span<const double> values,
                                    std::span<const double> derivatives, std::size_t rows,
                                    std::string& error) {
  if (rows == 0) return true;
  const std::size_t names = inputs_.size();
  // Both buffers are refilled completely for each column, so nothing carries over from the one
  // before.
  std::vector<double> slope(rows * names);
  std::vector<double> ratio(rows * names);
  // Row numbers start at 1 and file indices at 0: number 1025 is stored at index 1024, the start
  // of the second chunk in a long run. A number below 1 would wrap to a huge index.
  const std::size_t start[] = {static_cast<std::size_t>(first_number - 1), 0};
  const std::size_t count[] = {rows, names};
  int status = NC_NOERR;
  // The first failed write ends the loop, leaving later columns of this block unwritten.
  for (std::size_t c = 0; c < width_ && status == NC_NOERR; ++c) {
    for (std::size_t r = 0; r < rows; ++r) {
      const double y = values[r * width_ + c];
      for (std::size_t k = 0; k < names; ++k) {
        const double d = derivatives[(r * width_ + c) * names + k];
        slope[r * names + k] = d;
        ratio[r * names + k] = engine::elasticity(d, inputs_[k], y);
      }
    }
    status = nc_put_vara_double(file_->id(), sensitivity_vars_[c], start, count, slope.data());
    if (status == NC_NOERR) {
      status = nc_put_vara_double(file_->id(), elasticity_vars_[c], start, count, ratio.data());
    }
  }
  return check(status, file_->path(), "write the sensitivities", error);
}

bool netcdf_sensitivity::write_branch_switches(const engine::sensitivity_outcome& outcome,
                                               std::string& error) {
  const int ncid = file_->id();
  const long long total = outcome.branch_switches;
  // New attributes belong to define mode, which is entered again here and left below.
  int status = nc_redef(ncid);
  if (status == NC_NOERR) {
    status = nc_put_att_longlong(ncid, NC_GLOBAL, "branch_switches", NC_INT64, 1, &total);
  }
  if (status == NC_NOERR) {
    status = put_text(ncid, NC_GLOBAL, "branch_switches_by_site", branch_switches_json(outcome));
  }
  if (status == NC_NOERR) status = nc_enddef(ncid);
  return check(status, file_->path(), "write the branch switches", error);
}

// Sites keep the order of the outcome, and no sites give "{}". Names are quoted by json_string
// while counts stay bare numbers.
std::string branch_switches_json(const engine::sensitivity_outcome& outcome) {
  std::string j = "{";
  for (std::size_t s = 0; s < outcome.switches_by_site.size(); ++s) {
    j += (s == 0 ? "" : ", ") + json_string(outcome.switches_by_site[s].site) + ": " +
         std::to_string(outcome.switches_by_site[s].switches);
  }
  return j + "}";
}

}  // namespace quillmoss::cli
