// The ensemble driver: members on worker threads, each through run() on its own model copy.
#include "engine/ensemble.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <sys/resource.h>
#include <thread>

#include "engine/cores.hpp"
#include "engine/finite_values.hpp"
#include "engine/lockstep.hpp"
#include "engine/member_batches.hpp"
#include "engine/run_table.hpp"

namespace quillmoss::engine {
namespace {

bool all_finite(std::span<const double> values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

bool finite_budget(const carbon_budget& b) {
  return all_finite(std::array{b.start_stock, b.end_stock, b.input, b.leached, b.respired,
                               b.removed_twice});
}

// Runs one member and fills its summary; `series`, when given, receives its lines.
template <class Model>
member_summary run_member(const ensemble_member& member, const forcing_series& forcing,
                          const run_span& span, member_series* series) {
  auto model = prepared(Model::from_parameters(member.parameters), forcing, span);
  typename Model::state state{};
  std::copy(member.initial_state.begin(), member.initial_state.end(), state.begin());
  constexpr std::size_t outputs = Model::output_count;
  const std::int64_t complete_years = span.days / days_per_model_year;

  member_summary summary;
  typename Model::day_outputs last_year{};
  if (series != nullptr) {
    series->lines = static_cast<std::size_t>(span.annual ? complete_years : span.days);
    series->values.assign(outputs * series->lines, 0.0);
  }
  const auto keep_line = [&](std::int64_t number, std::span<const double> values) {
    const std::size_t line = static_cast<std::size_t>(number - 1);
    for (std::size_t k = 0; k < outputs; ++k) series->values[k * series->lines + line] = values[k];
  };

  if (series != nullptr && span.annual) {
    // The run's own yearly lines; the last one is the summary's means.
    summary.budget = run(model, state, forcing, span,
                         [&](std::int64_t year, std::span<const double> means) {
                           std::copy(means.begin(), means.end(), last_year.begin());
                           keep_line(year, means);
                         });
  } else {
    // Daily lines; only the last complete year is summed, as run() sums a year: from zero,
    // day by day, then divided by 365. Summing no other year saves a tenth of a ten-year run.
    run_span daily = span;
    daily.annual = false;
    const std::int64_t window_end = complete_years * days_per_model_year;
    const std::int64_t window_start = window_end - days_per_model_year;
    summary.budget = run(model, state, forcing, daily,
                         [&](std::int64_t day, std::span<const double> values) {
                           if (series != nullptr) keep_line(day, values);
                           if (day > window_start && day <= window_end) {
                             for (std::size_t k = 0; k < outputs; ++k) last_year[k] += values[k];
                           }
                         });
    for (std::size_t k = 0; k < outputs; ++k) last_year[k] = last_year[k] / 365.0;
  }

  summary.end_state.assign(state.begin(), state.end());
  if (complete_years > 0) summary.last_year_means.assign(last_year.begin(), last_year.end());
  return summary;
}

// Why a member's summary is not finite: the first day output that is not (first_non_finite),
// or the part of the summary that overflowed.
template <class Model>
std::string find_failure(const ensemble_member& member, const forcing_series& forcing,
                         const run_span& span, const member_summary& summary) {
  if (auto reason = first_non_finite(Model::description().generation, member.parameters,
                                     member.initial_state, forcing, span)) {
    return *reason;
  }
  if (!finite_budget(summary.budget)) return "the carbon budget's totals overflow";
  return "the last-year means overflow";
}

template <class Model>
void check_member(const ensemble_member& member, std::size_t index, std::size_t forcing_count) {
  const auto fail = [&](const std::string& what) {
    throw std::invalid_argument("ensemble member " + std::to_string(index) + " '" + member.label +
                                "': " + what);
  };
  if (member.parameters.size() != Model::parameter_count) {
    fail(std::to_string(member.parameters.size()) + " parameters, the model has " +
         std::to_string(Model::parameter_count));
  }
  if (member.initial_state.size() != Model::pool_count) {
    fail(std::to_string(member.initial_state.size()) + " initial pools, the model has " +
         std::to_string(Model::pool_count));
  }
  if (member.forcing >= forcing_count) {
    fail("forcing " + std::to_string(member.forcing) + " of " + std::to_string(forcing_count));
  }
  if (member.spinup_forcing && *member.spinup_forcing >= forcing_count) {
    fail("spin-up forcing " + std::to_string(*member.spinup_forcing) + " of " +
         std::to_string(forcing_count));
  }
}

// The start of a member: its initial state, or with the settings' spin-up the neutral state
// spun up (as quillmoss run --initial spinup does), recorded in `found`. Returns the failed
// summary of a spin-up that found no start.
template <class Model>
std::optional<member_summary> start_of(const ensemble_member& member,
                                       const forcing_series& spinup_cycle,
                                       const ensemble_settings& settings,
                                       std::vector<double>& start,
                                       std::optional<member_spinup>& found) {
  start = member.initial_state;
  if (!settings.spinup) return std::nullopt;
  const spinup_result r = spinup(Model::description().generation, member.parameters, {},
                                 spinup_cycle, *settings.spinup);
  found = member_spinup{r.converged,         r.max_relative_residual, r.max_relative_error,
                        r.spectral_radius,   r.verdict,               r.year_maps};
  if (!r.failure.empty() || !r.converged) {
    member_summary failed;
    failed.spinup = found;
    failed.failure = "spin-up: " + (r.failure.empty() ? std::string("no convergence") : r.failure);
    return failed;
  }
  start = r.state;
  return std::nullopt;
}

// Completes a member's summary from its run: its spin-up, and why it failed when not finite.
template <class Model>
void finish(member_summary& summary, const ensemble_member& member,
            const std::vector<double>& start, const forcing_series& forcing,
            const ensemble_settings& settings, const std::optional<member_spinup>& found) {
  summary.spinup = found;
  const bool finite = all_finite(summary.end_state) && all_finite(summary.last_year_means) &&
                      finite_budget(summary.budget);
  if (finite) return;
  ensemble_member started = member;
  started.initial_state = start;
  summary.failure = find_failure<Model>(started, forcing, settings.span, summary);
}

// Runs one member, after its spin-up when the settings ask for one, and says why it failed.
template <class Model>
member_summary run_one(const ensemble_member& member, const forcing_series& forcing,
                       const forcing_series& spinup_cycle, const ensemble_settings& settings,
                       member_series* series) {
  std::optional<member_spinup> found;
  std::vector<double> start;
  if (auto failed = start_of<Model>(member, spinup_cycle, settings, start, found)) {
    if (series != nullptr) {
      series->lines = 0;
      series->values.clear();
    }
    return std::move(*failed);
  }
  ensemble_member started = member;
  started.initial_state = start;
  member_summary summary = run_member<Model>(started, forcing, settings.span, series);
  finish<Model>(summary, member, start, forcing, settings, found);
  return summary;
}

// Runs the members `batch` (indices, all on one forcing) together: each spun up on its own
// when asked, those with a start in lockstep, each summary that of run_one.
template <class Model>
void run_batch(std::span<const std::size_t> batch, std::span<const ensemble_member> members,
               std::span<const forcing_series> forcings, const ensemble_settings& settings,
               batch_preparer& preparer, std::span<member_summary> summaries) {
  std::vector<batch_lane> lanes;
  std::vector<std::size_t> lane_member;
  std::vector<std::optional<member_spinup>> found(batch.size());
  for (std::size_t j = 0; j < batch.size(); ++j) {
    const ensemble_member& member = members[batch[j]];
    batch_lane lane{&member.parameters, {}};
    try {
      const forcing_series& cycle = forcings[member.spinup_forcing.value_or(member.forcing)];
      if (auto failed = start_of<Model>(member, cycle, settings, lane.start, found[j])) {
        summaries[batch[j]] = std::move(*failed);
        continue;
      }
    } catch (const std::exception& e) {
      summaries[batch[j]].failure = std::string("could not run: ") + e.what();
      continue;
    }
    lanes.push_back(std::move(lane));
    lane_member.push_back(j);
  }
  if (lanes.empty()) return;
  const forcing_series& forcing = forcings[members[batch.front()].forcing];
  std::vector<member_summary> ran;
  try {
    ran = preparer.run(Model::description().generation, lanes, forcing, settings.span);
  } catch (const std::exception&) {
    // Stepped one by one instead, each with its own failure.
    for (std::size_t l = 0; l < lanes.size(); ++l) {
      const std::size_t i = batch[lane_member[l]];
      ensemble_settings plain = settings;
      plain.spinup.reset();
      ensemble_member started = members[i];
      started.initial_state = lanes[l].start;
      try {
        summaries[i] = run_one<Model>(started, forcing, forcing, plain, nullptr);
        summaries[i].spinup = found[lane_member[l]];
      } catch (const std::exception& e) {
        summaries[i].failure = std::string("could not run: ") + e.what();
      }
    }
    return;
  }
  for (std::size_t l = 0; l < lanes.size(); ++l) {
    const std::size_t i = batch[lane_member[l]];
    summaries[i] = std::move(ran[l]);
    finish<Model>(summaries[i], members[i], lanes[l].start, forcing, settings, found[lane_member[l]]);
  }
}

// The members of a batch: the settings' width as the forcings allow it, but no more than
// gives every thread a batch (a batch's spin-ups run one after another on its thread).
std::size_t lockstep_batch_width(const ensemble_settings& settings, std::size_t members,
                                 std::span<const forcing_series> forcings) {
  const std::size_t threads = ensemble_threads(settings.threads, members);
  std::size_t longest = 0;
  for (const forcing_series& f : forcings) longest = std::max(longest, f.days.size());
  return std::clamp<std::size_t>((members + threads - 1) / threads, 1,
                                 std::max<std::size_t>(lockstep_width_for(settings.lockstep_width, longest), 1));
}

// The members in batches of at most `width` that share a forcing, in member order within each.
std::vector<std::vector<std::size_t>> batches_of(std::span<const ensemble_member> members,
                                                 std::size_t width) {
  std::vector<std::size_t> order(members.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return members[a].forcing < members[b].forcing;
  });
  std::vector<std::vector<std::size_t>> batches;
  for (std::size_t i : order) {
    if (batches.empty() || batches.back().size() == width ||
        members[batches.back().front()].forcing != members[i].forcing) {
      batches.emplace_back();
      batches.back().reserve(width);
    }
    batches.back().push_back(i);
  }
  return batches;
}

}  // namespace

std::size_t lockstep_width_for(std::size_t requested, std::size_t forcing_days) {
  constexpr std::size_t record_bytes = lockstep::gen2_record_values * sizeof(double);
  constexpr std::size_t records_bytes = std::size_t{512} << 10;
  const std::size_t fitting = records_bytes / (record_bytes * std::max<std::size_t>(forcing_days, 1));
  return std::min(requested, std::max<std::size_t>(fitting, 16));
}

unsigned ensemble_threads(unsigned requested, std::size_t members) {
  unsigned threads = requested != 0 ? requested : static_cast<unsigned>(usable_cores());
  if (members < threads) threads = static_cast<unsigned>(std::max<std::size_t>(members, 1));
  return threads;
}

namespace {

// What one heap allocation of `bytes` takes: malloc's header, rounded to its 16-byte chunks.
std::uint64_t allocation_bytes(std::uint64_t bytes) {
  return std::max<std::uint64_t>(32, (bytes + 8 + 15) / 16 * 16);
}

// A thread's stack: RLIMIT_STACK as glibc sizes new threads by it, 8 MiB when unlimited.
std::uint64_t thread_stack_bytes() {
  rlimit stack{};
  if (::getrlimit(RLIMIT_STACK, &stack) != 0 || stack.rlim_cur == RLIM_INFINITY) {
    return std::uint64_t{8} << 20;
  }
  return stack.rlim_cur;
}

}  // namespace

std::size_t summary_line_bytes(const model_description& model, bool spun_up) {
  constexpr std::size_t budget_terms = 7;   // with the imbalance
  constexpr std::size_t spinup_columns = 4;
  constexpr std::size_t status = 64;
  const std::size_t reals = model.pools.size() + model.day_outputs.size() + budget_terms +
                            (spun_up ? spinup_columns : 0);
  return reals * (1 + 24) + status;
}

std::uint64_t ensemble_memory_bytes(const model_description& model, const ensemble_size& size) {
  const std::uint64_t pools = model.pools.size();
  const std::uint64_t outputs = model.day_outputs.size();
  const std::uint64_t parameters = model.parameters.size();
  const std::uint64_t per_member =
      // the table's row in a vector that doubles, and its changed values
      2 * sizeof(run_row) + allocation_bytes(16 * size.table_columns) +
      // the member in a vector that doubles, its parameters and its start
      2 * sizeof(ensemble_member) + allocation_bytes(8 * parameters) + allocation_bytes(8 * pools) +
      // the summary, its end state and means, its status
      sizeof(member_summary) + allocation_bytes(8 * pools) + allocation_bytes(8 * outputs) +
      2 * sizeof(std::string) +
      // the labels handed to NetCDF with a series
      (size.series_lines > 0 ? sizeof(std::string) : 0);
  // The summary file's lines, their inputs (the table's columns) beside their outputs, in
  // blocks being formatted or waiting for their turn to be written.
  const std::uint64_t summary_line =
      summary_line_bytes(model, size.spun_up) + (1 + 24) * static_cast<std::uint64_t>(size.table_columns);
  const std::uint64_t summary_blocks = 3 * std::uint64_t{size.threads} + 1;
  const std::uint64_t summary_text =
      std::min<std::uint64_t>(size.members, summary_blocks * summary_block_members) * summary_line;
  // A lockstep batch: its records, constants, pools and sums, beside the prepared values.
  const std::uint64_t lanes =
      (lockstep_width_for(default_lockstep_width, size.forcing_days) + lockstep::lane_multiple - 1) /
      lockstep::lane_multiple * lockstep::lane_multiple;
  const std::uint64_t batch = 8 * lanes * (4 * static_cast<std::uint64_t>(size.forcing_days) + 64);
  const std::uint64_t prepared =
      std::max<std::uint64_t>(prepared_values_bytes, 48 * static_cast<std::uint64_t>(size.forcing_days));
  const std::uint64_t per_thread = thread_stack_bytes() + 3 * 8 * outputs * size.series_lines +
                                   batch + prepared;
  constexpr std::uint64_t process_start = std::uint64_t{16} << 20;
  // The table's text while parsed, and its labels and names copied into rows, members and
  // NetCDF's labels.
  const std::uint64_t text = 4 * static_cast<std::uint64_t>(size.table_bytes);
  return process_start + text + size.other_bytes + per_member * size.members + summary_text +
         per_thread * size.threads;
}

std::vector<member_summary> run_ensemble(generation g, std::span<const ensemble_member> members,
                                         std::span<const forcing_series> forcings,
                                         const ensemble_settings& settings,
                                         const ensemble_hooks& hooks) {
  return with_model(g, [&]<class Model>(std::type_identity<Model>) {
    for (const forcing_series& f : forcings) {
      if (f.days.empty()) throw std::invalid_argument("an ensemble forcing has no days");
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      check_member<Model>(members[i], i, forcings.size());
    }

    std::vector<member_summary> summaries(members.size());
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::mutex mutex;  // guards the series hook and the wake-up of the caller
    std::condition_variable all_done;
    std::size_t series_next = 0;   // the member whose series is handed over next
    std::condition_variable series_turn;

    const bool in_lockstep =
        settings.lockstep_width > 0 && !hooks.series && lockstep::available();
    const std::vector<std::vector<std::size_t>> batches =
        in_lockstep ? batches_of(members, lockstep_batch_width(settings, members.size(), forcings))
                    : std::vector<std::vector<std::size_t>>{};
    // Which members are final, for the finished hook: those below `finished_below` and the
    // marked ones above it. One worker at a time calls the hook, outside the lock, so that the
    // others mark theirs and go on; it calls again while more were marked meanwhile.
    std::mutex finished_mutex;
    std::vector<std::uint8_t> member_finished(hooks.finished ? members.size() : 0, 0);
    std::size_t finished_below = 0;
    std::size_t handed_over = 0;
    bool handing_over = false;
    std::exception_ptr finished_failure;
    const auto mark_finished = [&](std::span<const std::size_t> indices) {
      if (!hooks.finished) return;
      std::unique_lock lock(finished_mutex);
      for (const std::size_t i : indices) member_finished[i] = 1;
      while (finished_below < members.size() && member_finished[finished_below] != 0) ++finished_below;
      if (handing_over) return;
      handing_over = true;
      while (handed_over != finished_below && !finished_failure) {
        const std::size_t n = finished_below;
        lock.unlock();
        std::exception_ptr thrown;
        try {
          hooks.finished(std::span<const member_summary>(summaries).first(n));
        } catch (...) {
          thrown = std::current_exception();
        }
        lock.lock();
        handed_over = n;
        if (thrown) finished_failure = thrown;
      }
      handing_over = false;
    };
    const auto count_done = [&](std::size_t n) {
      if (done.fetch_add(n, std::memory_order_acq_rel) + n == members.size()) {
        const std::lock_guard lock(mutex);
        all_done.notify_all();
      }
    };
    const auto work_in_lockstep = [&] {
      batch_preparer preparer;
      for (;;) {
        const std::size_t b = next.fetch_add(1, std::memory_order_relaxed);
        if (b >= batches.size()) break;
        run_batch<Model>(batches[b], members, forcings, settings, preparer, summaries);
        mark_finished(batches[b]);
        count_done(batches[b].size());
      }
    };
    const auto work_one_by_one = [&] {
      member_series series;
      member_series* const kept = hooks.series ? &series : nullptr;
      for (;;) {
        const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= members.size()) break;
        const ensemble_member& member = members[i];
        const forcing_series& forcing = forcings[member.forcing];
        member_summary& summary = summaries[i];
        try {
          summary = run_one<Model>(member, forcing,
                                   forcings[member.spinup_forcing.value_or(member.forcing)],
                                   settings, kept);
        } catch (const std::exception& e) {
          summary.failure = std::string("could not run: ") + e.what();
          series.lines = 0;
          series.values.clear();
        }
        if (kept != nullptr) {
          // In member order: a worker ahead of a slow one waits with its one series instead of
          // handing over more for the caller to hold until that one comes.
          std::unique_lock lock(mutex);
          series_turn.wait(lock, [&] { return series_next == i; });
          try {
            hooks.series(i, series);
          } catch (const std::exception& e) {
            if (summary.ok()) summary.failure = std::string("its series was not kept: ") + e.what();
          }
          ++series_next;
          series_turn.notify_all();
        }
        mark_finished(std::span<const std::size_t>(&i, 1));
        count_done(1);
      }
    };
    const std::function<void()> work =
        in_lockstep ? std::function<void()>(work_in_lockstep) : std::function<void()>(work_one_by_one);

    // As many workers as the system starts; with none, the calling thread does the work.
    const unsigned thread_count = ensemble_threads(settings.threads, members.size());
    std::vector<std::thread> workers;
    workers.reserve(thread_count);
    try {
      for (unsigned t = 0; t < thread_count; ++t) workers.push_back(start_thread(work));
    } catch (const std::system_error&) {
      if (workers.empty()) work();
    }
    if (hooks.progress && !workers.empty()) {
      std::unique_lock lock(mutex);
      while (!all_done.wait_for(lock, std::chrono::milliseconds(progress_interval_ms),
                                [&] { return done.load() == members.size(); })) {
        const std::size_t so_far = done.load();
        lock.unlock();
        hooks.progress(so_far);
        lock.lock();
      }
    }
    for (std::thread& worker : workers) worker.join();
    if (finished_failure) std::rethrow_exception(finished_failure);
    if (hooks.progress) hooks.progress(members.size());
    return summaries;
  });
}

}  // namespace quillmoss::engine
