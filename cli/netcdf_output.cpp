// NetCDF-4 output through the NetCDF C library.
#include "cli/netcdf_output.hpp"

#include <hdf5.h>
#include <netcdf.h>

#include <mutex>

#include "cli/math_provenance.hpp"

namespace quillmoss::cli {

namespace {

// Readies the HDF5 library under NetCDF for a call from this thread. Its clean-up at exit is
// never registered: a close that fails (a full disk, a file-size limit) leaves HDF5 1.10 with
// the identifier of a file it has freed, which that clean-up would then close again; every file
// this program keeps is closed before it is renamed into place, so the clean-up has nothing
// else to do. Its automatic error printing is turned off on each calling thread (the setting is
// per thread, and NetCDF turns it off only on the first): the status NetCDF returns is reported
// in one line instead.
void ready_hdf5() {
  static std::once_flag once;
  std::call_once(once, [] { H5dont_atexit(); });
  thread_local bool quiet = false;
  if (!quiet) quiet = H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr) >= 0;
}

bool check(int status, const std::string& path, const char* what, std::string& error) {
  if (status == NC_NOERR) return true;
  error = path + ": cannot " + what + " (" + nc_strerror(status) + ")";
  return false;
}

int put_text(int ncid, int var, const std::string& name, std::string_view value) {
  return nc_put_att_text(ncid, var, name.c_str(), value.size(), value.data());
}

}  // namespace

netcdf_file::~netcdf_file() {
  if (ncid_ < 0) return;
  ready_hdf5();
  nc_close(ncid_);
}

bool netcdf_file::create(const std::string& path, const output_layout& layout, std::size_t rows,
                         std::size_t run_count, const netcdf_attributes& attributes,
                         std::string& error) {
  path_ = path;
  rows_ = rows;
  run_count_ = run_count;
  ready_hdf5();
  if (!check(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid_), path, "create", error)) {
    ncid_ = -1;
    return false;
  }
  const std::string coordinate(layout.annual ? "year" : "time");
  int dims[2];
  int ndims = 0;
  int run_dim = -1;
  int row_dim = -1;
  int status = NC_NOERR;
  if (run_count > 0) {
    status = nc_def_dim(ncid_, "run", run_count, &run_dim);
    dims[ndims++] = run_dim;
  }
  if (status == NC_NOERR) status = nc_def_dim(ncid_, coordinate.c_str(), rows, &row_dim);
  dims[ndims++] = row_dim;
  if (!check(status, path, "define dimensions", error)) return false;

  // The coordinate.
  status = nc_def_var(ncid_, coordinate.c_str(), layout.annual ? NC_INT64 : NC_DOUBLE, 1,
                      &row_dim, &coordinate_var_);
  if (layout.annual) {
    if (status == NC_NOERR) status = put_text(ncid_, coordinate_var_, "units", "1");
    if (status == NC_NOERR) {
      status = put_text(ncid_, coordinate_var_, "long_name",
                        "model year of 365 days; values are means over the year");
    }
  } else {
    if (status == NC_NOERR) {
      status = put_text(ncid_, coordinate_var_, "units", "days since 0001-01-01 00:00:00");
    }
    if (status == NC_NOERR) status = put_text(ncid_, coordinate_var_, "calendar", "365_day");
    if (status == NC_NOERR) status = put_text(ncid_, coordinate_var_, "standard_name", "time");
    if (status == NC_NOERR) status = put_text(ncid_, coordinate_var_, "axis", "T");
    if (status == NC_NOERR) {
      status = put_text(ncid_, coordinate_var_, "long_name",
                        "end of the model day: day d of the run is d days since the start");
    }
  }
  if (run_count > 0) {
    if (status == NC_NOERR) status = nc_def_var(ncid_, "run", NC_STRING, 1, &run_dim, &run_var_);
    if (status == NC_NOERR) {
      status = put_text(ncid_, run_var_, "long_name", "label of the run in the run table");
    }
    if (status == NC_NOERR) {
      status = nc_def_var(ncid_, "run_label", NC_STRING, 1, &run_dim, &run_label_var_);
    }
    if (status == NC_NOERR) {
      status = put_text(ncid_, run_label_var_, "long_name",
                        "label of the run in the run table, as run (kept for earlier readers)");
    }
  }
  for (const engine::quantity& q : layout.columns) {
    int var = -1;
    if (status == NC_NOERR) status = nc_def_var(ncid_, std::string(q.name).c_str(), NC_DOUBLE, ndims, dims, &var);
    if (status == NC_NOERR) status = put_text(ncid_, var, "units", q.units);
    if (status == NC_NOERR) {
      status = put_text(ncid_, var, "long_name",
                        layout.annual ? std::string("yearly mean of ") + std::string(q.long_name)
                                      : std::string(q.long_name));
    }
    if (status == NC_NOERR) status = nc_def_var_fill(ncid_, var, NC_NOFILL, nullptr);
    column_vars_.push_back(var);
  }
  for (const std::string& name : layout.carried_names) {
    int var = -1;
    if (status == NC_NOERR) status = nc_def_var(ncid_, name.c_str(), NC_STRING, 1, &row_dim, &var);
    if (status == NC_NOERR) {
      status = put_text(ncid_, var, "long_name", "column " + name + " carried from the forcing file");
    }
    carried_vars_.push_back(var);
  }
  if (!check(status, path, "define the variables", error)) return false;

  // Provenance.
  const engine::model_description& model = *layout.model;
  status = put_text(ncid_, NC_GLOBAL, "Conventions", "CF-1.8");
  if (status == NC_NOERR) {
    status = put_text(ncid_, NC_GLOBAL, "title",
                      std::string(layout.annual ? "yearly means of a run of the " : "daily run of the ") +
                          std::string(model.title));
  }
  if (status == NC_NOERR) status = put_text(ncid_, NC_GLOBAL, "model", model.name);
  const math_provenance& math = this_process_math();
  if (status == NC_NOERR) status = put_text(ncid_, NC_GLOBAL, "c_library", math.c_library);
  if (status == NC_NOERR) status = put_text(ncid_, NC_GLOBAL, "cpu_level", math.cpu_level);
  if (status == NC_NOERR) status = put_text(ncid_, NC_GLOBAL, "cpu_features", math.cpu_features);
  for (const auto& [name, value] : attributes.text) {
    if (status == NC_NOERR) status = put_text(ncid_, NC_GLOBAL, name, value);
  }
  for (const auto& [name, value] : attributes.numbers) {
    if (status == NC_NOERR) status = nc_put_att_double(ncid_, NC_GLOBAL, name.c_str(), NC_DOUBLE, 1, &value);
  }
  if (!check(status, path, "write the attributes", error)) return false;
  return check(nc_enddef(ncid_), path, "define the file", error);
}

bool netcdf_file::write_rows(std::size_t run, const row_block& block, std::string& error) {
  ready_hdf5();
  const std::size_t rows = block.rows();
  if (rows == 0) return true;
  const std::size_t first = static_cast<std::size_t>(block.first_number - 1);
  int status = NC_NOERR;
  if (run == 0) {
    std::vector<double> times(rows);
    std::vector<long long> years(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      times[r] = static_cast<double>(block.first_number) + static_cast<double>(r);
      years[r] = static_cast<long long>(block.first_number) + static_cast<long long>(r);
    }
    const std::size_t start[] = {first};
    const std::size_t count[] = {rows};
    nc_type type = NC_DOUBLE;
    status = nc_inq_vartype(ncid_, coordinate_var_, &type);
    if (status == NC_NOERR) {
      status = type == NC_DOUBLE ? nc_put_vara_double(ncid_, coordinate_var_, start, count, times.data())
                                 : nc_put_vara_longlong(ncid_, coordinate_var_, start, count, years.data());
    }
  }
  std::vector<double> column(rows);
  for (std::size_t c = 0; c < column_vars_.size() && status == NC_NOERR; ++c) {
    for (std::size_t r = 0; r < rows; ++r) column[r] = block.values[r * block.width + c];
    if (run_count_ > 0) {
      const std::size_t start[] = {run, first};
      const std::size_t count[] = {1, rows};
      status = nc_put_vara_double(ncid_, column_vars_[c], start, count, column.data());
    } else {
      const std::size_t start[] = {first};
      const std::size_t count[] = {rows};
      status = nc_put_vara_double(ncid_, column_vars_[c], start, count, column.data());
    }
  }
  return check(status, path_, "write", error);
}

bool netcdf_file::write_runs(const std::vector<std::string>& labels, std::string& error) {
  ready_hdf5();
  if (run_var_ < 0) return true;
  if (labels.size() != run_count_) {
    error = path_ + ": " + std::to_string(labels.size()) + " run labels for " +
            std::to_string(run_count_) + " runs";
    return false;
  }
  std::vector<const char*> texts(run_count_);
  for (std::size_t r = 0; r < run_count_; ++r) texts[r] = labels[r].c_str();
  const std::size_t start[] = {0};
  const std::size_t count[] = {run_count_};
  int status = nc_put_vara_string(ncid_, run_var_, start, count, texts.data());
  if (status == NC_NOERR) status = nc_put_vara_string(ncid_, run_label_var_, start, count, texts.data());
  return check(status, path_, "write", error);
}

bool netcdf_file::write_run_inputs(const std::vector<run_input>& inputs, std::string& error) {
  ready_hdf5();
  if (run_var_ < 0 || inputs.empty()) return true;
  int run_dim = -1;
  int status = nc_inq_dimid(ncid_, "run", &run_dim);
  if (status == NC_NOERR) status = nc_redef(ncid_);
  std::vector<int> vars;
  for (const run_input& input : inputs) {
    int var = -1;
    const nc_type type = input.texts.empty() ? NC_DOUBLE : NC_STRING;
    if (status == NC_NOERR) status = nc_def_var(ncid_, input.name.c_str(), type, 1, &run_dim, &var);
    if (status == NC_NOERR && !input.units.empty()) status = put_text(ncid_, var, "units", input.units);
    if (status == NC_NOERR) status = put_text(ncid_, var, "long_name", input.long_name);
    vars.push_back(var);
  }
  if (status == NC_NOERR) status = nc_enddef(ncid_);
  const std::size_t start[] = {0};
  const std::size_t count[] = {run_count_};
  for (std::size_t k = 0; k < inputs.size() && status == NC_NOERR; ++k) {
    const run_input& input = inputs[k];
    if (input.texts.empty()) {
      status = input.numbers.size() == run_count_
                   ? nc_put_vara_double(ncid_, vars[k], start, count, input.numbers.data())
                   : NC_EINVAL;
    } else {
      std::vector<const char*> texts;
      for (const std::string& text : input.texts) texts.push_back(text.c_str());
      status = texts.size() == run_count_
                   ? nc_put_vara_string(ncid_, vars[k], start, count, texts.data())
                   : NC_EINVAL;
    }
  }
  return check(status, path_, "write the runs' inputs", error);
}

bool netcdf_file::write_carried(const carried_source& carried, std::string& error) {
  ready_hdf5();
  if (carried_vars_.empty() || carried.forcing == nullptr || rows_ == 0) return true;
  const engine::forcing_table& forcing = *carried.forcing;
  std::vector<const char*> texts(rows_);
  int status = NC_NOERR;
  for (std::size_t c = 0; c < carried_vars_.size() && status == NC_NOERR; ++c) {
    for (std::size_t r = 0; r < rows_; ++r) {
      const std::size_t record = (static_cast<std::size_t>(carried.first_day) + r) %
                                 forcing.series.days.size();
      texts[r] = forcing.carried_values[c][record].c_str();
    }
    const std::size_t start[] = {0};
    const std::size_t count[] = {rows_};
    status = nc_put_vara_string(ncid_, carried_vars_[c], start, count, texts.data());
  }
  return check(status, path_, "write", error);
}

bool netcdf_file::close(std::string& error) {
  if (ncid_ < 0) return true;
  ready_hdf5();
  const int status = nc_close(ncid_);
  ncid_ = -1;
  return check(status, path_, "finish", error);
}

}  // namespace quillmoss::cli
