// quillmoss calibrate sample: the posterior of a calibration problem, to a target ESS.
#include <string>
#include <vector>

#include "cli/options.hpp"
#include "cli/posterior_sampling.hpp"
#include "engine/calibration.hpp"
#include "engine/calibration_posterior.hpp"

namespace quillmoss::cli {

// Runs one sampling command from checked options to exit status. It settles the model and the run
// length, refuses option values the sampler could not work with, loads the calibration problem,
// and builds a posterior from it. Names, labels and digest of that posterior go into a
// description, the options into a request, and sample_posterior does the rest. Problems found on
// the way return early, before sampling starts.
int calibrate_sample_command(const calibrate_sample_options& o) {
  const std::string command = "calibrate sample";
  const std::optional<engine::generation> chosen = model_of(command, o.model, model_files(o));
  if (!chosen) return exit_bad_input;
  const std::optional<long long> length = days_of(command, o, 1, "a positive number of days");
  if (!length) return exit_bad_input;
  if (o.ess < 0.0) {
    return refuse(command, exit_bad_input, "--ess: expected a positive target, or 0 for none");
  }
  // Without an ESS target, only a draw or time budget can end the run. Writing !(x > 0.0) also
  // counts a NaN as not given.
  if (!(o.ess > 0.0) && o.max_draws == 0 && !(o.max_seconds > 0.0)) {
    return refuse(command, exit_bad_input,
                  "--ess 0 needs a budget to stop at: give --max-draws N or --max-seconds S");
  }
  // 0 passes because it means no choice; 1 and 2 are refused.
  if (o.chains != 0 && o.chains < 3) {
    return refuse(command, exit_bad_input,
                  "--chains: expected at least 3 chains (the jumps take differences of past "
                  "states), found " + std::to_string(o.chains));
  }

  const named_output outputs[] = {{"--output", o.output}};
  int status = exit_completed;
  const std::optional<engine::calibration_problem> problem =
      load_calibration_inputs(command, o, *chosen, *length, outputs, status);
  if (!problem) return status;

  const engine::calibration_posterior posterior = engine::make_calibration_posterior(*problem, o.ar1);
  sampled_posterior what;
  what.command = command;
  what.model = std::string(engine::describe(*chosen).name);
  what.names = posterior.names;
  what.observation_labels = posterior.observation_labels;
  what.problem_digest = posterior.digest;
  what.text_attributes = {{"parameters_file", o.parameters}, {"forcing_file", o.forcing},
                          {"initial", o.initial}, {"observations_file", o.observations},
                          {"ranges_file", o.ranges}, {"sites_file", o.sites},
                          {"error_model", o.ar1 ? "AR(1) along each series" : "independent Gaussian"},
                          {"run_days", std::to_string(*length)}};
  sampler_request request;
  // A 0 for chains or thin leaves the default that sampler_request holds.
  if (o.chains != 0) request.chains = o.chains;
  if (o.thin != 0) request.thin = o.thin;
  // A new run takes o.seed even when it was not given. A resumed run takes it only when given,
  // otherwise request.seed stays untouched.
  if (o.seed_given || !o.resume) request.seed = o.seed;
  request.threads = o.threads;
  request.ess = o.ess;
  request.max_draws = o.max_draws;
  request.max_seconds = o.max_seconds;
  request.output = o.output;
  request.resume = o.resume;
  return sample_posterior(posterior.target, what, request);
}

}  // namespace quillmoss::cli
