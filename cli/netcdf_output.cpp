// NetCDF-4 output through the NetCDF C library.
#include "cli/netcdf_output.hpp"

#include <hdf5.h>
#include <netcdf.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "cli/math_provenance.hpp"

namespace quillmoss::cli {

namespace netcdf {

// Readies the HDF5 library under NetCDF for a call from this thread. Its clean-up at exit is
// never registered: a close that fails (a full disk, a file-size limit) leaves HDF5 1.10 with
// the identifier of a file it has freed, which that clean-up would then close again; every file
// this program keeps is closed before it is renamed into place, so the clean-up has nothing
// else to do. Its automatic error printing is turned off on each calling thread (the setting is
// per thread, and NetCDF turns it off only on the first): the status NetCDF returns is reported
// in one line instead.
void ready_hdf5() {
  // H5dont_atexit has an effect only before the library's first other call, so this must run ahead
  // of the first NetCDF call, which is why the methods here that reach NetCDF or HDF5 begin with
  // it.
  static std::once_flag once;
  std::call_once(once, [] { H5dont_atexit(); });
  // The flag is set once the call has succeeded, so a failed attempt is repeated on this thread's
  // next call instead of being taken as done.
  thread_local bool quiet = false;
  if (!quiet) quiet = H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr) >= 0;
}

// Leaves `error` untouched on success, so a chain of steps can pass the same string along. `what`
// is a verb phrase that completes the sentence: "define dimensions" gives "out.nc: cannot define
// dimensions (...)".
bool check(int status, const std::string& path, const char* what, std::string& error) {
  if (status == NC_NOERR) return true;
  error = path + ": cannot " + what + " (" + nc_strerror(status) + ")";
  return false;
}

// The length is passed explicitly, so `value` may be a view into a longer text and needs no
// terminating null.
int put_text(int ncid, int var, const std::string& name, std::string_view value) {
  return nc_put_att_text(ncid, var, name.c_str(), value.size(), value.data());
}

}  // namespace netcdf

namespace {

using netcdf::check;
using netcdf::put_text;
using netcdf::ready_hdf5;

// Chunked along time, shuffled and deflated.
// Level 0: chunked only, no filter.
int define_compression(int ncid, int var, const std::size_t* chunks, int level) {
  int status = nc_def_var_chunking(ncid, var, NC_CHUNKED, chunks);
  // Shuffle is on and deflate follows it, the same two steps that chunk_packer applies at a level
  // above 0. Chunks packed elsewhere can be stored unread only while these two agree.
  if (status == NC_NOERR && level > 0) status = nc_def_var_deflate(ncid, var, 1, 1, level);
  // Every write covers whole chunks but the last of a run, so a cache of a few chunks serves;
  // the library's default, megabytes for each variable, would multiply the process's memory.
  if (status == NC_NOERR) {
    // Room for four chunks of time_bnds (two doubles a step) or eight of a one-value column, at
    // netcdf_chunk_steps steps a chunk. The preemption of 1.0 evicts chunks already fully written
    // first, which suits writing in order.
    status = nc_set_var_chunk_cache(ncid, var, 4 * netcdf_chunk_steps * 2 * sizeof(double), 7, 1.0f);
  }
  return status;
}

// The time axis of rows first_number, first_number + 1, ...: day d spans [d - 1, d], year y
// spans [365 (y - 1), 365 y], each stored at its middle. Whole numbers and halves, so exact.
void fill_time_axis(std::int64_t first_number, std::size_t rows, bool annual, double* times,
                    double* bounds) {
  // Row numbers count from 1 and `bounds` holds two values a row. Daily row 1 gets bounds 0 and 1
  // and time 0.5; yearly row 2 ends at 730, so it gets bounds 365 and 730 and time 547.5.
  const double step = annual ? static_cast<double>(engine::days_per_model_year) : 1.0;
  for (std::size_t r = 0; r < rows; ++r) {
    const long long number = static_cast<long long>(first_number) + static_cast<long long>(r);
    const double end = static_cast<double>(number) * step;
    bounds[2 * r] = end - step;
    bounds[2 * r + 1] = end;
    times[r] = end - step / 2.0;
  }
}

// total_carbon of each row: the pools added in the model's order, as the budget adds them.
void sum_pools(const double* values, std::size_t rows, const std::vector<std::size_t>& pools,
               double* total) {
  // `values` is stored column after column, `rows` values each, and `pools` must name at least one
  // column. The order of the additions is part of the result: floating-point sums taken in another
  // order can differ in their last bits from the budget's.
  const double* pool = values + pools[0] * rows;
  for (std::size_t r = 0; r < rows; ++r) total[r] = pool[r];
  for (std::size_t p = 1; p < pools.size(); ++p) {
    pool = values + pools[p] * rows;
    for (std::size_t r = 0; r < rows; ++r) total[r] = total[r] + pool[r];
  }
}

}  // namespace

// Failed members and runs are written as NaN, which is also what a step never written holds.
// No fill is written first: every value is written once, by its run.
int define_fill_and_compression(int ncid, int var, const std::size_t* chunks, int level) {
  const double missing = std::numeric_limits<double>::quiet_NaN();
  // A null `chunks` leaves the variable with NetCDF's default layout and no filter, and `level` is
  // then ignored; the short per-run inputs are defined that way.
  int status = nc_def_var_fill(ncid, var, NC_NOFILL, nullptr);
  if (status == NC_NOERR) status = nc_put_att_double(ncid, var, "_FillValue", NC_DOUBLE, 1, &missing);
  if (status == NC_NOERR && chunks != nullptr) status = define_compression(ncid, var, chunks, level);
  return status;
}


// Covers a file abandoned before close(), for instance after create() failed halfway. Nothing can
// be reported from here, so the results of both closes are dropped; a caller that keeps the file
// has to call close() and look at its answer.
netcdf_file::~netcdf_file() {
  if (ncid_ < 0) return;
  ready_hdf5();
  chunks_.close();
  nc_close(ncid_);
}

// Defines the whole file and leaves define mode, so rows can be written as soon as it returns
// true. `run_count` 0 means a single run without a run dimension. After a failure past nc_create
// the file stays open until close() or the destructor.
bool netcdf_file::create(const std::string& path, const output_layout& layout, std::size_t rows,
                         std::size_t run_count, const netcdf_attributes& attributes,
                         std::string& error) {
  path_ = path;
  rows_ = rows;
  run_count_ = run_count;
  ready_hdf5();
  if (!check(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid_), path, "create", error)) {
    // Without a valid identifier the destructor must have nothing to close.
    ncid_ = -1;
    return false;
  }
  annual_ = layout.annual;
  deflate_level_ = attributes.deflate_level;
  int dims[2];
  int ndims = 0;
  int run_dim = -1;
  int row_dim = -1;
  int bounds_dim = -1;
  int status = NC_NOERR;
  // The run dimension comes first, so a value is addressed as [run, time] and one run's steps lie
  // next to each other. A single run has [time] alone; put_column and pack_rows make the same
  // distinction through run_count_.
  if (run_count > 0) {
    status = nc_def_dim(ncid_, "run", run_count, &run_dim);
    dims[ndims++] = run_dim;
  }
  if (status == NC_NOERR) status = nc_def_dim(ncid_, "time", rows, &row_dim);
  dims[ndims++] = row_dim;
  if (status == NC_NOERR) status = nc_def_dim(ncid_, "nv", 2, &bounds_dim);
  if (!check(status, path, "define dimensions", error)) return false;

  // The time axis: the middle of each day (or year), its bounds, and the model year.
  status = nc_def_var(ncid_, "time", NC_DOUBLE, 1, &row_dim, &coordinate_var_);
  if (status == NC_NOERR) {
    status = put_text(ncid_, coordinate_var_, "units", time_units(attributes.start));
  }
  // The calendar without leap days matches the model's years of 365 days, so yearly bounds fall on
  // whole calendar years after the start.
  if (status == NC_NOERR) status = put_text(ncid_, coordinate_var_, "calendar", "noleap");
  if (status == NC_NOERR) status = put_text(ncid_, coordinate_var_, "standard_name", "time");
  if (status == NC_NOERR) status = put_text(ncid_, coordinate_var_, "axis", "T");
  if (status == NC_NOERR) status = put_text(ncid_, coordinate_var_, "bounds", "time_bnds");
  if (status == NC_NOERR) {
    status = put_text(ncid_, coordinate_var_, "long_name",
                      layout.annual ? "middle of the model year of 365 days"
                                    : "middle of the model day: day d of the run spans d - 1 "
                                      "to d days since the start");
  }
  const int bounds_dims[] = {row_dim, bounds_dim};
  if (status == NC_NOERR) status = nc_def_var(ncid_, "time_bnds", NC_DOUBLE, 2, bounds_dims, &bounds_var_);
  // The lower limit of 1 is for a file of no rows, since NetCDF refuses a chunk length of 0. The
  // time variable has one dimension and reads just the first of the two lengths.
  const std::size_t axis_chunks[] = {std::max<std::size_t>(1, std::min(rows, netcdf_chunk_steps)), 2};
  if (status == NC_NOERR) status = define_compression(ncid_, coordinate_var_, axis_chunks, attributes.deflate_level);
  if (status == NC_NOERR) status = define_compression(ncid_, bounds_var_, axis_chunks, attributes.deflate_level);
  if (layout.annual) {
    if (status == NC_NOERR) status = nc_def_var(ncid_, "year", NC_INT64, 1, &row_dim, &year_var_);
    if (status == NC_NOERR) status = put_text(ncid_, year_var_, "units", "1");
    if (status == NC_NOERR) {
      status = put_text(ncid_, year_var_, "long_name", "model year of the run, from 1");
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
  const engine::model_description& model = *layout.model;
  const std::size_t chunk_steps = std::max<std::size_t>(1, std::min(rows, netcdf_chunk_steps));
  chunk_steps_ = chunk_steps;
  // A chunk holds steps of one run, so runs can be stored in any order without sharing a chunk. A
  // file without the run dimension takes the same array from its second element on.
  const std::size_t chunks[] = {1, chunk_steps};
  const std::size_t* chunk_shape = run_count > 0 ? chunks : chunks + 1;
  // Once `status` holds an error the steps are skipped and -1 is returned; the check after the
  // last definition reports it. In daily files pools are values at the end of the day while the
  // other columns are means over it, hence the two kinds of description.
  const auto define_value = [&](const std::string& name, std::string_view units,
                                const std::string& long_name, std::string_view standard_name,
                                bool pool) {
    int var = -1;
    if (status == NC_NOERR) status = nc_def_var(ncid_, name.c_str(), NC_DOUBLE, ndims, dims, &var);
    if (status == NC_NOERR) status = put_text(ncid_, var, "units", units);
    if (status == NC_NOERR) status = put_text(ncid_, var, "long_name", long_name);
    if (status == NC_NOERR && !standard_name.empty()) {
      status = put_text(ncid_, var, "standard_name", standard_name);
    }
    if (layout.annual || !pool) {
      if (status == NC_NOERR) status = put_text(ncid_, var, "cell_methods", "time: mean");
    } else if (status == NC_NOERR) {
      status = put_text(ncid_, var, "comment",
                        "value at the end of the day, the upper bound of its time_bnds");
    }
    if (layout.annual && status == NC_NOERR) status = put_text(ncid_, var, "coordinates", "year");
    if (status == NC_NOERR) status = define_fill_and_compression(ncid_, var, chunk_shape, attributes.deflate_level);
    return var;
  };
  // The position in this list is the variable number used in packed chunks: 0 time, 1 time_bnds, 2
  // + c for column c, then total_carbon. pack_rows computes these numbers and write_packed opens
  // the datasets in this order, so a change here must be made there too.
  packed_names_ = {"time", "time_bnds"};
  for (std::size_t c = 0; c < layout.columns.size(); ++c) {
    const engine::quantity& q = layout.columns[c];
    packed_names_.emplace_back(q.name);
    const std::string long_name = layout.annual ? std::string("yearly mean of ") + std::string(q.long_name)
                                                : std::string(q.long_name);
    column_vars_.push_back(define_value(std::string(q.name), q.units, long_name,
                                        standard_name_of(model, q.name), is_pool(model, q.name)));
  }
  // Walking the model's pools on the outside puts the column indices in the model's order,
  // whatever the order of the output columns. sum_pools relies on that.
  for (const engine::quantity& pool : model.pools) {
    for (std::size_t c = 0; c < layout.columns.size(); ++c) {
      if (layout.columns[c].name == pool.name) pool_columns_.push_back(c);
    }
  }
  // A total over part of the pools would be misleading, so total_carbon is left out when a pool is
  // missing from the columns, and total_var_ then stays unset for the writers to test.
  if (pool_columns_.size() == model.pools.size()) {
    const std::string meaning = "soil carbon: the sum of the pools in the model's order";
    packed_names_.emplace_back("total_carbon");
    total_var_ = define_value("total_carbon", model.pools.front().units,
                              layout.annual ? "yearly mean of " + meaning : meaning,
                              total_carbon_standard_name, true);
  }
  // Carried texts run along time alone even in a file of several runs, which therefore share them.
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
  status = put_text(ncid_, NC_GLOBAL, "Conventions", "CF-1.8");
  if (status == NC_NOERR) {
    status = put_text(ncid_, NC_GLOBAL, "title",
                      std::string(layout.annual ? "yearly means of a run of the " : "daily run of the ") +
                          std::string(model.title));
  }
  if (status == NC_NOERR) status = put_text(ncid_, NC_GLOBAL, "model", model.name);
  if (status == NC_NOERR) status = put_text(ncid_, NC_GLOBAL, "history", history_line());
  // Recorded in the file because equal inputs give equal bits just where these three texts agree.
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
  // Leaving define mode creates the datasets in the HDF5 file; write_packed can open them by name
  // only after this.
  return check(nc_enddef(ncid_), path, "define the file", error);
}

// Turns rows into columns: the value at r * width + c moves to c * count + r. With 3 columns and
// 1000 rows, row 2 of column 1 goes from index 7 to index 1002. `columns` is resized, not
// replaced, so a caller that keeps it from block to block reuses its memory.
void gather_columns(const row_block& rows, column_block& columns) {
  const std::size_t count = rows.rows();
  const std::size_t width = rows.width;
  columns.first_number = rows.first_number;
  columns.rows = count;
  columns.values.resize(count * width);
  // Tiles of rows keep both the rows read and the columns written in cache.
  constexpr std::size_t tile = 256;
  for (std::size_t first = 0; first < count; first += tile) {
    // The last tile may be short: 1000 rows make three tiles of 256 and one of 232.
    const std::size_t last = std::min(count, first + tile);
    for (std::size_t c = 0; c < width; ++c) {
      double* column = columns.values.data() + c * count;
      for (std::size_t r = first; r < last; ++r) column[r] = rows.values[r * width + c];
    }
  }
}

bool netcdf_file::write_rows(std::size_t run, const row_block& block, std::string& error) {
  column_block columns;
  gather_columns(block, columns);
  return write_columns(run, columns, error);
}

bool netcdf_file::write_columns(std::size_t run, const column_block& block, std::string& error) {
  return write_columns(run, block.first_number, block.rows, block.values.data(), error);
}

// Takes the columns one after another, `rows` values each, and stores them through NetCDF, which
// does the filtering itself on this thread. Blocks may start at any row, unlike in write_packed.
// The shared scratch_ means that two threads must not write to one file object at once.
bool netcdf_file::write_columns(std::size_t run, std::int64_t first_number, std::size_t rows,
                                const double* values, std::string& error) {
  ready_hdf5();
  if (rows == 0) return true;
  // Rows are numbered from 1 in the model and from 0 in the file, so row 1 is stored at index 0.
  const std::size_t first = static_cast<std::size_t>(first_number - 1);
  int status = NC_NOERR;
  // The runs share one time axis, so run 0 alone writes it; a file whose run 0 is not written has
  // no axis values.
  if (run == 0) {
    scratch_.resize(3 * rows);
    double* times = scratch_.data();
    double* bounds = times + rows;
    fill_time_axis(first_number, rows, annual_, times, bounds);
    const std::size_t start[] = {first, 0};
    const std::size_t count[] = {rows, 2};
    // One pair of arrays serves both calls: the one-dimensional time reads the first element of
    // each, time_bnds reads both.
    status = nc_put_vara_double(ncid_, coordinate_var_, start, count, times);
    if (status == NC_NOERR) status = nc_put_vara_double(ncid_, bounds_var_, start, count, bounds);
    if (status == NC_NOERR && year_var_ >= 0) {
      std::vector<long long> years(rows);
      for (std::size_t r = 0; r < rows; ++r) {
        years[r] = static_cast<long long>(first_number) + static_cast<long long>(r);
      }
      status = nc_put_vara_longlong(ncid_, year_var_, start, count, years.data());
    }
  }
  const auto put_column = [&](int var, const double* column) {
    if (run_count_ > 0) {
      const std::size_t start[] = {run, first};
      const std::size_t count[] = {1, rows};
      return nc_put_vara_double(ncid_, var, start, count, column);
    }
    const std::size_t start[] = {first};
    const std::size_t count[] = {rows};
    return nc_put_vara_double(ncid_, var, start, count, column);
  };
  for (std::size_t c = 0; c < column_vars_.size() && status == NC_NOERR; ++c) {
    status = put_column(column_vars_[c], values + c * rows);
  }
  if (total_var_ >= 0 && status == NC_NOERR) {
    // The time axis in scratch_ has been handed to NetCDF by now, so the buffer can be reused for
    // the total.
    scratch_.resize(rows);
    double* total = scratch_.data();
    sum_pools(values, rows, pool_columns_, total);
    status = put_column(total_var_, total);
  }
  return check(status, path_, "write", error);
}

// The costly half of a packed write: shuffling and deflating happen here, without a NetCDF or HDF5
// call, and write_packed then stores the bytes. It changes no member, so threads can pack
// different runs together if each has its own packer, columns and packed. The packer's level must
// suit the file's filters, as the chunks are stored without another look.
void netcdf_file::pack_rows(std::size_t run, const row_block& block, chunk_packer& packer,
                            column_block& columns, packed_rows& packed) const {
  packed.run = run;
  packed.first_number = block.first_number;
  packed.rows = block.rows();
  packed.chunks.clear();
  packed.bytes.clear();
  const std::size_t rows = packed.rows;
  const std::size_t first = static_cast<std::size_t>(block.first_number - 1);
  const std::size_t steps = chunk_steps_;
  // With chunks of 8192 steps, blocks may begin at row 1, 8193 or 16385, but not at 8194. The test
  // for 1 or more also rejects the huge index that a first_number of 0 wraps to. A misaligned
  // block yields no chunks, and write_packed turns it into an error.
  packed.starts_chunk = block.first_number >= 1 && first % steps == 0;
  if (rows == 0 || !packed.starts_chunk) return;
  gather_columns(block, columns);
  const auto add = [&](int variable, std::size_t row, const double* values, std::size_t count,
                       std::size_t chunk_values) {
    // The position in `bytes` is kept as an offset and not as a pointer, because packing appends
    // to the vector and may move it. The second index stays 0 for time_bnds, whose chunks span
    // both bounds.
    packed_rows::chunk c{variable, {row, 0}, packed.bytes.size(), 0};
    if (variable >= 2 && run_count_ > 0) {
      c.offset[0] = run;
      c.offset[1] = row;
    }
    // The axis has NetCDF's default fill value, the other variables NaN.
    const double fill = variable < 2 ? NC_FILL_DOUBLE : std::numeric_limits<double>::quiet_NaN();
    c.size = packer.pack({values, count}, chunk_values, packed.bytes, fill);
    packed.chunks.push_back(c);
  };
  // Variables 0 and 1 are time and time_bnds (two values a row), then the columns and the total.
  const auto add_variable = [&](int variable, const double* values, std::size_t per_row) {
    // For 10 000 rows of time_bnds and chunks of 8192 steps, the first chunk takes 16 384 values
    // and the second the remaining 1808 * 2 = 3616, which the packer pads to 16 384. A short chunk
    // belongs at the end of a run: the block after it would not start a chunk.
    for (std::size_t r = 0; r < rows; r += steps) {
      add(variable, first + r, values + r * per_row, std::min(steps, rows - r) * per_row,
          steps * per_row);
    }
  };
  if (run == 0) {
    packed.axis.resize(3 * rows);
    double* times = packed.axis.data();
    double* bounds = times + rows;
    fill_time_axis(block.first_number, rows, annual_, times, bounds);
    add_variable(0, times, 1);
    add_variable(1, bounds, 2);
  }
  for (std::size_t c = 0; c < column_vars_.size(); ++c) {
    add_variable(static_cast<int>(2 + c), columns.values.data() + c * rows, 1);
  }
  if (total_var_ >= 0) {
    // The axis values are already packed into `bytes`, so their buffer can hold the total.
    packed.axis.resize(rows);
    sum_pools(columns.values.data(), rows, pool_columns_, packed.axis.data());
    add_variable(static_cast<int>(2 + column_vars_.size()), packed.axis.data(), 1);
  }
}

// Stores what pack_rows made, passing round NetCDF's filters and chunk cache. It uses the file's
// handles and so belongs on one thread at a time, even when many threads pack.
bool netcdf_file::write_packed(const packed_rows& packed, std::string& error) {
  ready_hdf5();
  if (packed.rows == 0) return true;
  if (!packed.starts_chunk) {
    error = path_ + ": cannot write (rows from " + std::to_string(packed.first_number) +
            " do not start a chunk of " + std::to_string(chunk_steps_) + " steps)";
    return false;
  }
  if (!chunks_.is_open()) {
    bool opened = chunks_.open(path_);
    // The store numbers datasets as they are opened, so opening them all in this order makes a
    // chunk's variable number its dataset index. After a failure the store is closed again; left
    // half open it would pass is_open() on the next call with datasets missing.
    for (const std::string& name : packed_names_) opened = opened && chunks_.dataset(name) >= 0;
    if (!opened) {
      chunks_.close();
      return check(NC_EHDFERR, path_, "write", error);
    }
  }
  for (const packed_rows::chunk& c : packed.chunks) {
    const std::span<const unsigned char> bytes(packed.bytes.data() + c.begin, c.size);
    if (!chunks_.write(c.variable, c.offset, bytes)) return check(NC_EHDFERR, path_, "write", error);
  }
  // The year variable is not among the packed ones, so its values go through NetCDF, again with
  // run 0 alone.
  if (packed.run == 0 && year_var_ >= 0) {
    std::vector<long long> years(packed.rows);
    for (std::size_t r = 0; r < packed.rows; ++r) {
      years[r] = static_cast<long long>(packed.first_number) + static_cast<long long>(r);
    }
    const std::size_t start[] = {static_cast<std::size_t>(packed.first_number - 1)};
    const std::size_t count[] = {packed.rows};
    return check(nc_put_vara_longlong(ncid_, year_var_, start, count, years.data()), path_,
                 "write", error);
  }
  return true;
}

// A file without a run dimension has no labels to write, which counts as success. The number of
// labels is checked first because NetCDF reads run_count_ pointers from the array whatever its
// real length.
bool netcdf_file::write_runs(const std::vector<std::string>& labels, std::string& error) {
  ready_hdf5();
  if (run_var_ < 0) return true;
  if (labels.size() != run_count_) {
    error = path_ + ": " + std::to_string(labels.size()) + " run labels for " +
            std::to_string(run_count_) + " runs";
    return false;
  }
  // The pointers borrow the text of `labels`, which outlives the calls below.
  std::vector<const char*> texts(run_count_);
  for (std::size_t r = 0; r < run_count_; ++r) texts[r] = labels[r].c_str();
  const std::size_t start[] = {0};
  const std::size_t count[] = {run_count_};
  int status = nc_put_vara_string(ncid_, run_var_, start, count, texts.data());
  if (status == NC_NOERR) status = nc_put_vara_string(ncid_, run_label_var_, start, count, texts.data());
  return check(status, path_, "write", error);
}

// Adds one variable per input along the run dimension, after the file was defined. The definitions
// share a single return to define mode, and the values follow once it has ended.
bool netcdf_file::write_run_inputs(const std::vector<run_input>& inputs, std::string& error) {
  ready_hdf5();
  if (run_var_ < 0 || inputs.empty()) return true;
  int run_dim = -1;
  int status = nc_inq_dimid(ncid_, "run", &run_dim);
  if (status == NC_NOERR) status = nc_redef(ncid_);
  std::vector<int> vars;
  for (const run_input& input : inputs) {
    int var = -1;
    // An input with any texts is a text variable; one without is taken as numbers.
    const nc_type type = input.texts.empty() ? NC_DOUBLE : NC_STRING;
    if (status == NC_NOERR) status = nc_def_var(ncid_, input.name.c_str(), type, 1, &run_dim, &var);
    if (status == NC_NOERR && !input.units.empty()) status = put_text(ncid_, var, "units", input.units);
    if (status == NC_NOERR && input.texts.empty()) status = define_fill_and_compression(ncid_, var, nullptr, 0);
    if (status == NC_NOERR) status = put_text(ncid_, var, "long_name", input.long_name);
    // Pushed even after an error, so that vars[k] stays matched to inputs[k].
    vars.push_back(var);
  }
  if (status == NC_NOERR) status = nc_enddef(ncid_);
  const std::size_t start[] = {0};
  const std::size_t count[] = {run_count_};
  for (std::size_t k = 0; k < inputs.size() && status == NC_NOERR; ++k) {
    const run_input& input = inputs[k];
    if (input.texts.empty()) {
      // A wrong number of values becomes an error here; NetCDF cannot know the array's length and
      // would read past its end.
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

// Fills the carried text columns for the whole time axis in one go, so a single call per file is
// enough. Column c of the file takes carried_values[c], which must therefore be in the order of
// the layout's carried names.
bool netcdf_file::write_carried(const carried_source& carried, std::string& error) {
  ready_hdf5();
  if (carried_vars_.empty() || carried.forcing == nullptr || rows_ == 0) return true;
  const engine::forcing_table& forcing = *carried.forcing;
  std::vector<const char*> texts(rows_);
  int status = NC_NOERR;
  for (std::size_t c = 0; c < carried_vars_.size() && status == NC_NOERR; ++c) {
    for (std::size_t r = 0; r < rows_; ++r) {
      // The forcing repeats when the run is longer than its records: with 365 records and a
      // first_day of 364, row 0 takes record 364 and row 1 record 0. first_day counts from 0, and
      // the forcing must have at least one record.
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

// The store's datasets are closed before NetCDF's own handle, and nc_close is called even when
// that fails, so that the file is let go either way. Closing again returns true.
bool netcdf_file::close(std::string& error) {
  if (ncid_ < 0) return true;
  ready_hdf5();
  const bool stored = chunks_.close();
  const int status = nc_close(ncid_);
  // Cleared before the result is judged, so the destructor does not close the identifier a second
  // time after a failed close.
  ncid_ = -1;
  // A failure in the chunk store has no NetCDF status of its own and is reported as a general HDF5
  // error, even when nc_close succeeded.
  return check(stored ? status : NC_EHDFERR, path_, "finish", error);
}

}  // namespace quillmoss::cli
