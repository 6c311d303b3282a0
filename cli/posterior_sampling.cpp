// Sampling a posterior to its target with checkpoints that a later run resumes from.
#include "cli/posterior_sampling.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "cli/options.hpp"
#include "cli/posterior_file.hpp"
#include "engine/quantile_bands.hpp"
#include "shared/exit_status.hpp"

namespace quillmoss::cli {
namespace {

using clock_type = std::chrono::steady_clock;

// A steady clock does not jump when the system time is changed, so checkpoint intervals and rates
// stay right.
double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The settings of a resumed run: the file's, where the request agrees or says nothing.
std::optional<std::string> resume_mismatch(const sampler_request& request,
                                           const engine::sampler_settings& file) {
  // An option that was not given is an empty optional and matches anything. With 4 chains in the
  // file, `--chains 8` yields "--chains 8 differs from the file's 4; leave it out to resume".
  const auto differs = [](const auto& asked, auto kept, const char* option) -> std::optional<std::string> {
    if (asked && *asked != kept) {
      return std::string(option) + " " + std::to_string(*asked) + " differs from the file's " +
             std::to_string(kept) + "; leave it out to resume";
    }
    return std::nullopt;
  };
  if (auto m = differs(request.chains, file.chains, "--chains")) return m;
  if (auto m = differs(request.thin, file.thin, "--thin")) return m;
  return differs(request.seed, file.seed, "--seed");
}

// The state and the diagnostics must be from the same moment, since the warm-up count in `d`
// divides the draws in `state`. The draws are copied, so sampling can go on from `state` after a
// checkpoint.
posterior_record record_of(const sampled_posterior& what, const engine::sampler_settings& settings,
                           const engine::sampler_state& state, const engine::draw_diagnostics& d) {
  posterior_record r;
  r.model = what.model;
  r.parameters = what.names;
  r.observation_labels = what.observation_labels;
  r.settings = settings;
  r.problem_digest = what.problem_digest;
  r.warmup_draws = d.warmup;
  r.draws = state.draws;
  r.rhat = d.rhat;
  r.ess_bulk = d.ess_bulk;
  r.text_attributes = what.text_attributes;
  return r;
}

// A NaN anywhere makes the result NaN, so an undefined diagnostic is not hidden by good ones:
// {400, NaN, 900} gives NaN. This relies on `m` being the first argument, because std::min returns
// that one when the comparison with NaN is false. An empty list gives infinity.
double smallest(const std::vector<double>& x) {
  double m = INFINITY;
  for (const double v : x) m = std::isnan(v) ? v : std::min(m, v);
  return m;
}

// NaN carries through as in `smallest`, again because `m` comes first; an empty list gives minus
// infinity.
double largest(const std::vector<double>& x) {
  double m = -INFINITY;
  for (const double v : x) m = std::isnan(v) ? v : std::max(m, v);
  return m;
}

// Each coordinate's summary over the draws after the warm-up, one line each.
void print_table(const sampled_posterior& what, const engine::sampler_state& state,
                 const engine::draw_diagnostics& d) {
  std::printf("%-32s %14s %14s %14s %14s %14s %8s %9s\n", "parameter", "mean", "sd", "q5", "q50",
              "q95", "rhat", "ess_bulk");
  const std::size_t kept = state.stored() - d.warmup;
  std::vector<double> x(kept * state.chains);
  for (std::size_t j = 0; j < what.names.size(); ++j) {
    // Draws are stored draw by draw, so the warm-up of all chains is one block at the front: 100
    // warm-up draws of 4 chains put the first kept value at index 400.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = state.draws[d.warmup * state.chains + i].point[j];
    double mean = 0.0;
    for (const double v : x) mean += v;
    mean /= static_cast<double>(x.size());
    double squares = 0.0;
    for (const double v : x) squares += (v - mean) * (v - mean);
    // The sample form divides by n - 1, so a single value has no spread to report and gives NaN.
    const double sd = x.size() > 1 ? std::sqrt(squares / static_cast<double>(x.size() - 1)) : NAN;
    // The quantiles need ascending values. Sorting in place does no harm, as `x` is filled again
    // for the next parameter.
    std::sort(x.begin(), x.end());
    std::printf("%-32s %14.6g %14.6g %14.6g %14.6g %14.6g %8.4f %9.0f\n", what.names[j].c_str(), mean,
                sd, engine::quantile_of_sorted(x, 0.05), engine::quantile_of_sorted(x, 0.5),
                engine::quantile_of_sorted(x, 0.95), d.rhat[j], d.ess_bulk[j]);
  }
  std::fflush(stdout);
}

}  // namespace

// Loads or starts a sampler state, runs it to its stopping rule with checkpoints on the way, then
// saves, prints the table and reports. The exit status is settled last, so the summary appears
// even when the run misses its target or cannot be saved.
int sample_posterior(const engine::sampling_target& target, const sampled_posterior& what,
                     const sampler_request& request) {
  const std::string& command = what.command;
  engine::sampler_settings settings;
  engine::sampler_state state;
  if (request.resume) {
    auto file = read_posterior(request.output);
    if (!file) return refuse(command, exit_bad_input, "--resume: " + file.error);
    posterior_record& r = *file.value;
    // Old draws may be continued only if they are of the same posterior. Names must match in
    // order, because the points are stored by position; labels are compared by number alone.
    if (r.problem_digest != what.problem_digest || r.parameters != what.names ||
        r.observation_labels.size() != what.observation_labels.size()) {
      return refuse(command, exit_bad_input,
                    "--resume: " + request.output +
                        " holds draws of another posterior (its inputs, free names or error "
                        "model differ)");
    }
    if (const auto mismatch = resume_mismatch(request, r.settings)) {
      return refuse(command, exit_bad_input, "--resume: " + *mismatch);
    }
    settings = r.settings;
    // The thread count is not kept in the file, so it comes from the present request.
    settings.threads = request.threads;
    settings = engine::resolved_settings(target, settings);
    state = engine::resume_sampler(target, settings, std::move(r.draws));
  } else {
    if (request.chains) settings.chains = *request.chains;
    if (request.thin) settings.thin = *request.thin;
    if (request.seed) settings.seed = *request.seed;
    settings.threads = request.threads;
    settings = engine::resolved_settings(target, settings);
    try {
      state = engine::start_sampler(target, settings);
    } catch (const std::runtime_error& e) {
      return refuse(command, exit_bad_input,
                    std::string(e.what()) + ": every model run of the prior's first points failed");
    }
  }

  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  const clock_type::time_point start = clock_type::now();
  clock_type::time_point last_save = start;
  // Draws loaded from the file are subtracted later, so that the rate and the count of new
  // proposals cover this run alone.
  const std::size_t first_draws = state.stored();
  std::string save_error;
  const auto save = [&](const engine::sampler_state& s, const engine::draw_diagnostics& d) {
    // After a failed save no further one is tried. Sampling continues, and the kept message
    // becomes the exit reason at the end.
    if (!save_error.empty()) return;
    if (!write_posterior(request.output, record_of(what, settings, s, d), save_error)) return;
    last_save = clock_type::now();
  };
  engine::stopping_rule rule;
  rule.ess = request.ess;
  rule.max_draws = request.max_draws;
  rule.max_seconds = request.max_seconds;
  rule.check_every = 50;
  engine::draw_diagnostics last;
  const engine::stop_reason reason = engine::sample_until(
      target, settings, state, rule, [&](const engine::sampler_state& s, const engine::draw_diagnostics& d) {
        // The diagnostics are kept because sample_until returns just the reason for stopping,
        // while the final save, the table and the summary all need them.
        last = d;
        if (seconds_since(last_save) >= request.checkpoint_seconds) save(s, d);
        if (terminal) {
          const double seconds = seconds_since(start);
          // A stored draw stands for `thin` proposals in each chain: 100 new draws of 4 chains
          // with thin 10 count as 4000 evaluations. The test on `seconds` avoids dividing by zero.
          const double rate = seconds > 0.0 ? static_cast<double>((s.stored() - first_draws) * s.chains * settings.thin) / seconds : 0.0;
          // The carriage return goes back to the start of the line, and the closing escape
          // sequence clears what a longer earlier text left behind.
          std::fprintf(stderr,
                       "\rquillmoss %s: %zu draws x %zu chains, %.0f evaluations/s, least bulk ESS "
                       "%.0f, largest R-hat %.4f, %.0f s\x1b[K",
                       command.c_str(), s.stored(), s.chains, rate, smallest(d.ess_bulk), largest(d.rhat),
                       seconds);
          std::fflush(stderr);
        }
      });
  if (terminal) std::fputc('\n', stderr);
  // Saved whatever the checkpoint interval says, so that the draws since the last checkpoint reach
  // the file too.
  save(state, last);
  print_table(what, state, last);
  const double seconds = seconds_since(start);
  const bool reached = request.ess > 0.0 && last.reached(request.ess, rule.rhat);
  char line[512];
  std::snprintf(line, sizeof line,
                "%zu chains x %zu draws (thin %zu, the first %zu warm-up), %zu new proposals in "
                "%.1f s; least bulk ESS %.0f, largest R-hat %.4f",
                state.chains, state.stored(), settings.thin, last.warmup,
                (state.stored() - first_draws) * state.chains * settings.thin, seconds,
                smallest(last.ess_bulk), largest(last.rhat));
  report(command, line);
  // A failed save is reported ahead of a missed target, because the message for the latter tells
  // the user that the file is saved.
  if (!save_error.empty()) return refuse(command, exit_output_not_saved, save_error);
  // A requested ESS of 0 means no target, so such a run completes normally when its budget ends.
  if (request.ess > 0.0 && !reached) {
    return refuse(command, exit_not_converged,
                  std::string("stopped by the ") +
                      (reason == engine::stop_reason::time_budget ? "time" : "draw") +
                      " budget before every bulk ESS reached " + std::to_string(std::lround(request.ess)) +
                      " with R-hat below 1.01; " + request.output + " is saved: go on with --resume");
  }
  return exit_completed;
}

}  // namespace quillmoss::cli
