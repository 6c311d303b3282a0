// Rows of a run formatted on worker threads and written in order while the model runs.
#include "cli/run_output.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>

#include "cli/netcdf_output.hpp"
#include "cli/netcdf_sensitivity.hpp"
#include "cli/ordered_pipeline.hpp"
#include "cli/number_text.hpp"
#include "cli/table_output.hpp"
#include "engine/finite_values.hpp"
#include "shared/atomic_output.hpp"

namespace quillmoss::cli {

namespace {

// Rows per block handed to a formatter: large enough that the hand-over costs nothing
// against the formatting, small enough that the first lines leave early.
constexpr std::size_t csv_rows_per_block = 2048;
// NetCDF pays per call: fewer, larger writes.
constexpr std::size_t netcdf_rows_per_block = 32768;

// What a failed replacement left: "the old file was kept" or "no file was left".
std::string kept_or_not(const file_replacement& target) {
  // The callers here ask this after abort(), so target_existed() has to keep its answer past that
  // call.
  return target.target_existed() ? "the old file was kept" : "no file was left";
}

// An error about the file being written, told by the name the user gave.
std::string name_output(std::string error, const std::string& written, const std::string& given) {
  // rfind(x, 0) == 0 tests whether the text starts with x. With written "tmp.nc" and given
  // "out.nc", "tmp.nc: disk full" becomes "out.nc: disk full", and a bare "disk full" gets the
  // same prefix, so the name never appears twice at the front.
  if (error.rfind(written, 0) == 0) error.replace(0, written.size(), given);
  return error.rfind(given, 0) == 0 ? error : given + ": " + error;
}

// Collects the rows that engine::run emits into blocks and hands each full one on.
// Storage handed back by the threads that used it, so that the next block needs no fresh
// pages: a run keeps as many buffers as blocks in flight.
class buffer_pool {
 public:
  // An empty pool gives an empty vector, which the taker then grows itself; the pool never waits
  // for storage to come back. The lock is needed because one thread takes while another gives.
  std::vector<double> take() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    std::vector<double> values = std::move(spare_.back());
    spare_.pop_back();
    return values;
  }
  void give(std::vector<double>&& values) {
    // clear() drops the values but keeps the capacity, which is the whole point of handing the
    // vector back.
    values.clear();
    std::lock_guard lock(mutex_);
    spare_.push_back(std::move(values));
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<double>> spare_;
};

// Rows must come in order, and the caller must call flush() after the last one, or the partial
// block at the end is lost. With 2048 rows per block, 5000 rows make two full blocks and a last
// one of 904. Blocks are handed to `push` by move, so the receiver owns them.
template <class Push>
struct block_collector {
  std::size_t rows_per_block;
  std::size_t width;
  Push push;
  buffer_pool* reused = nullptr;   // where new blocks take their storage, if anywhere
  // The initialiser reads width, so width must stay declared above it. The number 1 only fills the
  // place until the first row sets first_number.
  row_block block{1, width, {}};
  long long rows = 0;

  void add(std::int64_t number, std::span<const double> values) {
    // An empty block means that this row opens it, so its number becomes the block's. The reserve
    // does nothing when reused storage is already large enough.
    if (block.values.empty()) {
      block.first_number = number;
      block.values.reserve(rows_per_block * width);
    }
    block.values.insert(block.values.end(), values.begin(), values.end());
    ++rows;
    // Rows are added one at a time, so the count cannot step over the limit and equality is
    // enough.
    if (block.rows() == rows_per_block) flush();
  }
  void flush() {
    // When the rows fill the last block exactly, the closing flush finds nothing and pushes no
    // empty block.
    if (block.values.empty()) return;
    push(std::move(block));
    // The old block was moved from, so it is built anew rather than relied on to be empty.
    block = row_block{1, width, reused != nullptr ? reused->take() : std::vector<double>{}};
  }
};

template <class Model>
engine::carbon_budget run_model(const run_request& request, auto&& emit) {
  Model model = Model::from_parameters(request.parameters);
  typename Model::state state{};
  // Copied pool by pool in the model's order; initial_state must hold at least as many values as
  // the state has pools.
  for (std::size_t p = 0; p < state.size(); ++p) state[p] = request.initial_state[p];
  const bool changed = request.changed_forcing != nullptr;
  const engine::forcing_series& forcing = changed ? *request.changed_forcing : request.forcing->series;
  engine::run_span span = request.span;
  // A changed series already begins at the run's first day. Keeping an offset of, say, 365 would
  // skip a year of it a second time.
  if (changed) span.first_day = 0;
  // prepared() and run() must be given the same forcing and the same adjusted span.
  auto fast = engine::prepared(model, forcing, span);
  return engine::run(fast, state, forcing, span, emit);
}

// Sets result.not_finite when a row (`finite` false) or the budget is not finite.
void tell_not_finite(const run_request& request, const engine::carbon_budget& budget, bool finite,
                     run_result& result) {
  // The rows can all be finite while a total over them has overflowed, so the budget is tested as
  // well once the rows have passed.
  if (finite) {
    finite = std::isfinite(budget.start_stock) && std::isfinite(budget.end_stock) &&
             std::isfinite(budget.input) && std::isfinite(budget.leached) &&
             std::isfinite(budget.respired) && std::isfinite(budget.removed_twice);
  }
  if (!finite) {
    result.not_finite = engine::first_non_finite(request.model->generation, request.parameters,
                                                 request.initial_state, request.forcing->series,
                                                 request.span)
                            .value_or("the carbon budget's totals overflow");
  }
}

// Runs the request, handing each row to `emit`; sets result.not_finite when a row or the
// budget is not finite.
engine::carbon_budget run_any(const run_request& request, run_result& result, auto&& emit) {
  // Once a bad value is seen the flag stays false and later rows are no longer scanned, but each
  // row still goes to `emit`: the output is complete even when the run is reported as not finite.
  bool finite = true;
  const auto checked = [&](std::int64_t n, std::span<const double> v) {
    if (finite) {
      finite = std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
    }
    emit(n, v);
  };
  const engine::carbon_budget budget =
      engine::with_model(request.model->generation, [&]<class M>(std::type_identity<M>) {
        // M is the concrete model type that with_model picks for the generation; the type_identity
        // argument carries the type without an object of the model.
        return run_model<M>(request, checked);
      });
  tell_not_finite(request, budget, finite, result);
  return budget;
}

// The model runs on this thread and fills blocks, the pipeline's workers turn them into text, and
// consume writes the texts in row order. Errors come back in result.error; a run whose values are
// not finite is no error here and is told in result.not_finite.
run_result run_to_csv(const run_request& request, const output_layout& layout) {
  run_result result;
  const bool to_stdout = is_standard_output(request.output);
  int fd = STDOUT_FILENO;
  file_replacement own_target;
  // A target given by the caller has already begun, so begin() is called only for the function's
  // own.
  file_replacement& target = request.target != nullptr ? *request.target : own_target;
  if (!to_stdout) {
    std::string why;
    if (request.target == nullptr && !target.begin(request.output, why)) {
      result.error = request.output + ": cannot create (" + why + ")";
      return result;
    }
    fd = target.fd();
  }
  const std::string where = to_stdout ? std::string("standard output") : request.output;
  // errno belongs to one thread and later calls may change it, so its value is kept at the moment
  // of failure for the message made after the pipeline has finished.
  int write_errno = 0;
  auto consume = [&](std::string& text) {
    if (write_all(fd, text)) return true;
    write_errno = errno;
    return false;
  };
  const carried_source carried{request.forcing, request.span.first_day};
  auto format = [&](row_block& block) {
    std::string text;
    // Room for a separator and the longest number per value, plus a fixed allowance per row, is
    // set aside so that the string need not grow row by row.
    text.reserve(block.rows() * (22 + block.width * (1 + max_real_chars)));
    append_csv_rows(text, block, layout, carried);
    return text;
  };
  std::string header = csv_header(layout);
  // The header is written before the pipeline exists, so no block can get ahead of it.
  bool written = consume(header);
  {
    ordered_pipeline<row_block, std::string> pipeline(format, consume, request.workers,
                                                      4 * request.workers + 4);
    block_collector collector{csv_rows_per_block, layout.columns.size(),
                              [&](row_block&& b) { pipeline.push(std::move(b)); }};
    result.budget = run_any(request, result, [&](std::int64_t n, std::span<const double> v) {
      collector.add(n, v);
    });
    collector.flush();
    result.rows = collector.rows;
    // finish() stands first so that it runs even when the header failed; the other way round, &&
    // would skip it.
    written = pipeline.finish() && written;
  }
  // Standard output has no old file to keep: nothing is committed or undone, and what was written
  // before a failure stays written.
  if (to_stdout) {
    if (!written) result.error = where + ": cannot write (" + std::strerror(write_errno) + ")";
    return result;
  }
  std::string why = written ? "" : std::strerror(write_errno);
  // A caller that lent its target commits it itself. On a failed write, though, the target is
  // aborted below whoever owns it.
  if (written && request.target != nullptr) return result;
  if (written && target.commit(why)) return result;
  target.abort();
  result.error = where + ": cannot write (" + why + "); " + kept_or_not(target);
  return result;
}

// Runs the request on dual numbers into `file`, begun with `layout`: the values as the plain
// run writes them, and the sensitivity variables beside them. Returns false with `error` set.
bool run_with_sensitivity_to(netcdf_file& file, const run_request& request,
                             const output_layout& layout, run_result& result, std::string& error) {
  const engine::model_description& model = *request.model;
  std::vector<double> inputs;
  // The input values are gathered in the order of the names, since define() receives the two lists
  // side by side.
  for (const std::string& name : request.sensitivity) {
    inputs.push_back(engine::sensitivity_input_value(model, request.parameters,
                                                     request.initial_state, name));
  }
  netcdf_sensitivity derivatives;
  if (!derivatives.define(file, layout, request.sensitivity, inputs, error)) return false;
  const bool changed = request.changed_forcing != nullptr;
  engine::sensitivity_request rq;
  rq.model = model.generation;
  rq.parameters = request.parameters;
  rq.initial_state = request.initial_state;
  rq.forcing = changed ? request.changed_forcing : &request.forcing->series;
  rq.span = request.span;
  // As in run_model, the changed series starts at the run's first day, so the offset goes back to
  // zero.
  if (changed) rq.span.first_day = 0;
  rq.names = request.sensitivity;
  const std::size_t width = layout.columns.size();
  row_block values{1, width, {}};
  std::vector<double> slopes;
  bool written = true;
  bool finite = true;
  // After a failed write the rows are dropped as they come: the file will not be kept.
  const auto flush = [&] {
    // Values and slopes describe the same rows, so they are written together and cleared together;
    // the clearing also happens after a failure, which keeps the buffers from growing for the rest
    // of the run.
    if (!values.values.empty() && written) {
      written = file.write_rows(0, values, error) &&
                derivatives.write_rows(values.first_number, values.values, slopes, values.rows(),
                                       error);
    }
    values.values.clear();
    slopes.clear();
  };
  const auto emit = [&](std::int64_t number, std::span<const double> v, std::span<const double> d) {
    if (finite) finite = std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
    if (values.values.empty()) values.first_number = number;
    values.values.insert(values.values.end(), v.begin(), v.end());
    slopes.insert(slopes.end(), d.begin(), d.end());
    ++result.rows;
    if (values.rows() == sensitivity_rows_per_block) flush();
  };
  result.sensitivity = engine::run_with_sensitivity(rq, emit);
  // The rows still buffered are not written: the error makes the caller drop the file.
  if (!result.sensitivity.failure.empty()) {
    error = request.output + ": " + result.sensitivity.failure;
    return false;
  }
  flush();
  result.budget = result.sensitivity.budget;
  tell_not_finite(request, result.budget, finite, result);
  // The branch switches are known only when the run has ended, so they are written last.
  return written && derivatives.write_branch_switches(result.sensitivity, error);
}

run_result run_to_netcdf(const run_request& request, const output_layout& layout) {
  run_result result;
  // The number of rows is fixed before the model runs because the file is created with it: 1000
  // days give 1000 daily rows, or 2 annual ones.
  const long long rows = request.span.annual ? request.span.days / engine::days_per_model_year
                                             : request.span.days;
  netcdf_attributes attributes;
  attributes.start = request.start;
  attributes.deflate_level = request.deflate_level;
  attributes.text.emplace_back("source", "quillmoss " QUILLMOSS_VERSION);
  attributes.text.emplace_back("version", QUILLMOSS_VERSION);
  attributes.text.emplace_back("program", std::string(request.model->program));
  // Names and values are paired by position, so request.parameters must follow the order of the
  // model's description; the same holds for the pools below.
  for (std::size_t k = 0; k < request.model->parameters.size(); ++k) {
    attributes.numbers.emplace_back("parameter_" + std::string(request.model->parameters[k].name),
                                    request.parameters[k]);
  }
  for (std::size_t p = 0; p < request.model->pools.size(); ++p) {
    attributes.numbers.emplace_back("initial_" + std::string(request.model->pools[p].name),
                                    request.initial_state[p]);
  }
  if (request.scenario != nullptr) {
    attributes.text.emplace_back("scenario_file", request.scenario_file);
    attributes.text.emplace_back("scenario", engine::scenario_json(*request.scenario));
  }
  file_replacement own_target;
  file_replacement& target = request.target != nullptr ? *request.target : own_target;
  std::string error;
  if (request.target == nullptr && !target.begin(request.output, error)) {
    result.error = request.output + ": cannot create (" + error + ")";
    return result;
  }
  netcdf_file file;
  // The NetCDF file is opened by path, not by descriptor, hence reopen_path(). If either step
  // fails, the error it set keeps finish_netcdf_output from committing, so that call closes the
  // file and aborts the target.
  if (!file.create(target.reopen_path(), layout, static_cast<std::size_t>(rows), 0, attributes,
                   error) ||
      !file.write_carried({request.forcing, request.span.first_day}, error)) {
    finish_netcdf_output(file, target, request.output, error);
    result.error = error;
    return result;
  }
  // The model runs ahead on this thread, a worker gathers each block by column and NetCDF's
  // one writer stores them; the blocks' storage goes round between them.
  buffer_pool row_storage;
  buffer_pool column_storage;
  auto gather = [&](row_block& block) {
    column_block columns{1, 0, column_storage.take()};
    gather_columns(block, columns);
    // The row storage goes back as soon as its values are gathered by column, without waiting for
    // the write.
    row_storage.give(std::move(block.values));
    return columns;
  };
  auto consume = [&](column_block& block) {
    // `error` is shared with this function's own thread, which reads it only after the pipeline
    // has finished.
    const bool ok = file.write_columns(0, block, error);
    column_storage.give(std::move(block.values));
    return ok;
  };
  bool written = true;
  if (!request.sensitivity.empty()) {
    written = run_with_sensitivity_to(file, request, layout, result, error);
  } else {
    ordered_pipeline<row_block, column_block> pipeline(gather, consume, 1, 4);
    block_collector collector{netcdf_rows_per_block, layout.columns.size(),
                              [&](row_block&& b) { pipeline.push(std::move(b)); }, &row_storage};
    result.budget = run_any(request, result, [&](std::int64_t n, std::span<const double> v) {
      collector.add(n, v);
    });
    collector.flush();
    result.rows = collector.rows;
    written = pipeline.finish();
  }
  // The closing call below decides by whether `error` is empty, so a failed write without a text
  // must get one, or the incomplete file would be kept.
  if (!written && error.empty()) error = "cannot write";
  // With a lent target the NetCDF file is only closed, and the commit is left to its owner.
  const bool saved = request.target != nullptr
                         ? close_netcdf_output(file, target, request.output, error)
                         : finish_netcdf_output(file, target, request.output, error);
  if (!saved) result.error = error;
  return result;
}

}  // namespace

// write() may take fewer bytes than asked, so the loop goes on from where it stopped: 10000 bytes
// might go as 4096, 4096 and 1808. A call interrupted by a signal is repeated. On false, errno
// still holds the cause for the caller, and part of the bytes may already be written.
bool write_all(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t size = bytes.size();
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool is_standard_output(std::string_view name) { return name.empty() || name == "-"; }

// Looks at the last three characters in either case: "run.nc" and "run.NC" count, "run.nc4" does
// not.
bool is_netcdf_name(std::string_view name) {
  if (name.size() < 3) return false;
  const std::string_view end = name.substr(name.size() - 3);
  return end[0] == '.' && (end[1] == 'n' || end[1] == 'N') && (end[2] == 'c' || end[2] == 'C');
}

run_result run_to_output(const run_request& request) {
  const std::vector<std::string> no_names;
  const output_layout layout =
      make_layout(*request.model, request.span.annual,
                  request.forcing ? request.forcing->carried_names : no_names);
  if (is_netcdf_name(request.output)) return run_to_netcdf(request, layout);
  return run_to_csv(request, layout);
}

// problem.day indexes the file's records here, so a day found in a changed series must first be
// mapped back, as check_run_inputs does.
std::string above_saturation_text(const std::string& forcing_name,
                                  const engine::forcing_table& forcing,
                                  const engine::run_problem& problem) {
  return forcing_name + ":" + std::to_string(forcing.day_lines[problem.day]) + ": moisture " +
         real_text(problem.value) + " is above " + std::string(problem.limit_name) + " " +
         real_text(problem.limit);
}

namespace {

bool end_netcdf_output(netcdf_file& file, file_replacement& target, const std::string& name,
                       std::string& error, bool commit) {
  // The path NetCDF was given, kept before abort() forgets the new file's name.
  const std::string opened = file.path();
  std::string close_error;
  // Closed before any commit, because closing can still write data and fail. It is closed after an
  // earlier error too, but then the earlier error is the one told.
  const bool closed = file.close(close_error);
  if (error.empty() && !closed) error = close_error;
  // Without `commit` a clean close is enough; with it, a failed commit fills `error` and falls
  // through to the abort.
  if (error.empty() && (!commit || target.commit(error))) return true;
  target.abort();
  error = name_output(error, opened, name) + "; " + kept_or_not(target);
  return false;
}

}  // namespace

bool finish_netcdf_output(netcdf_file& file, file_replacement& target, const std::string& name,
                          std::string& error) {
  return end_netcdf_output(file, target, name, error, true);
}

bool close_netcdf_output(netcdf_file& file, file_replacement& target, const std::string& name,
                         std::string& error) {
  return end_netcdf_output(file, target, name, error, false);
}

bool write_standard_output(std::string_view text, std::string& error) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  // Kept at once, because fflush may change errno. A short text can fit in the buffer and fail
  // only at the flush, so both results count and the message uses the errno of the call that
  // failed first.
  const int write_errno = errno;
  if (std::fflush(stdout) == 0 && written) return true;
  error = std::string("standard output: cannot write (") +
          std::strerror(written ? errno : write_errno) + ")";
  return false;
}

bool write_text_file(const std::string& path, std::string_view text, std::string& error) {
  if (path == "-") return write_standard_output(text, error);
  file_replacement target;
  std::string why;
  if (!target.begin(path, why)) {
    error = path + ": cannot create (" + why + ")";
    return false;
  }
  // A failed write and a failed commit both leave their reason in `why` and share the abort below.
  if (!write_all(target.fd(), text)) {
    why = std::strerror(errno);
  } else if (target.commit(why)) {
    return true;
  }
  target.abort();
  error = path + ": cannot write (" + why + "); " + kept_or_not(target);
  return false;
}

struct text_block_file::state {
  std::string path;
  file_replacement target;
  std::function<std::string(std::size_t)> block_text;
  bool written = true;   // every write so far
  int write_errno = 0;

  bool consume(std::string& text) {
    // After the first failure nothing more is written, so write_errno keeps the first cause and no
    // later block lands behind a gap.
    if (!written) return false;
    if (write_all(target.fd(), text)) return true;
    write_errno = errno;
    written = false;
    return false;
  }
};

// Defined here rather than in the class because destroying the state needs its full type, which
// only this file has.
text_block_file::text_block_file() = default;
text_block_file::~text_block_file() = default;

// state_ is set only after the header is written, so write() and finish() may be called only after
// this has returned true.
bool text_block_file::begin(const std::string& path, std::string_view header,
                            std::function<std::string(std::size_t)> block_text, std::string& error) {
  if (path == "-") {
    error = "standard output takes its blocks at once";
    return false;
  }
  auto s = std::make_unique<state>();
  s->path = path;
  s->block_text = std::move(block_text);
  std::string why;
  if (!s->target.begin(path, why)) {
    error = path + ": cannot create (" + why + ")";
    return false;
  }
  std::string first(header);
  if (!s->consume(first)) {
    why = std::strerror(s->write_errno);
    s->target.abort();
    error = path + ": cannot write (" + why + "); " + kept_or_not(s->target);
    return false;
  }
  state_ = std::move(s);
  return true;
}

// Formats and writes on the calling thread, so blocks must be asked for in file order.
void text_block_file::write(std::size_t block) {
  if (!state_->written) return;
  std::string text = state_->block_text(block);
  state_->consume(text);
}

// Appends blocks first to count - 1 and commits: after write(0) and write(1), finish(2, 5, ...)
// adds 2, 3 and 4. block_text is called from the workers, so with several of them it must bear
// calls at the same time.
bool text_block_file::finish(std::size_t first, std::size_t count, std::size_t workers,
                             std::string& error) {
  state& s = *state_;
  if (s.written && first < count) {
    ordered_pipeline<std::size_t, std::string> pipeline(
        [&](std::size_t& i) { return s.block_text(i); }, [&](std::string& text) { return s.consume(text); },
        workers, 2 * workers + 2);
    for (std::size_t i = first; i < count; ++i) pipeline.push(i);
    // The result is not needed, since consume() records a failure in s.written.
    pipeline.finish();
  }
  std::string why;
  if (!s.written) {
    why = std::strerror(s.write_errno);
  } else if (s.target.commit(why)) {
    return true;
  }
  s.target.abort();
  error = s.path + ": cannot write (" + why + "); " + kept_or_not(s.target);
  return false;
}

bool write_text_blocks(const std::string& path, std::string_view header, std::size_t count,
                       const std::function<std::string(std::size_t)>& block_text,
                       std::size_t workers, std::string& error) {
  // Standard output gets one text built in memory on this thread, so `workers` plays no part
  // there.
  if (path == "-") {
    std::string text(header);
    for (std::size_t i = 0; i < count; ++i) text += block_text(i);
    return write_standard_output(text, error);
  }
  text_block_file file;
  if (!file.begin(path, header, block_text, error)) return false;
  return file.finish(0, count, workers, error);
}

}  // namespace quillmoss::cli
