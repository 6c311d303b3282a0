// The posterior's diagnostics for Python: split R-hat and bulk ESS of (chain, draw) arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/calibration.hpp"
#include "engine/calibration_posterior.hpp"
#include "engine/convergence.hpp"
#include "engine/population_sampler.hpp"

namespace py = pybind11;

namespace quillmoss::python {
namespace {

using input_array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Passes a span over the array's own buffer, so nothing is copied here and the array must outlive
// the result. The c_style flag of input_array makes the values row-major, one whole chain after
// another: for shape (4, 1000), draw 2 of chain 1 is element 1002.
engine::chain_values chains_of(const input_array& draws) {
  if (draws.ndim() != 2) throw py::value_error("draws: expected an array over (chain, draw)");
  const auto chains = static_cast<std::size_t>(draws.shape(0));
  const auto count = static_cast<std::size_t>(draws.shape(1));
  return {std::span<const double>(draws.data(), chains * count), chains, count};
}

using output_array = py::array_t<double, py::array::c_style>;

// The posterior of a calibration, sampled as quillmoss calibrate sample samples it, as arrays:
// points (draw, chain, input), lp and acceptance (draw, chain), pointwise (draw, chain,
// observation), and the names, labels, diagnostics and settings.
py::dict calibrate_sample(const std::string& model, const std::string& parameters,
                          const std::string& forcing, const std::string& initial,
                          const std::string& observations, const std::string& ranges,
                          const std::string& sites, std::int64_t days, bool repeat_forcing,
                          bool ar1, std::size_t chains, std::size_t thin, std::uint64_t seed,
                          double ess, std::size_t max_draws, double max_seconds, unsigned threads) {
  engine::calibration_files files;
  if (!engine::generation_from_name(model, files.model)) {
    throw py::value_error("model: expected 'gen2' or 'gen1', found '" + model + "'");
  }
  files.parameters = parameters;
  files.forcing = forcing;
  files.initial = initial;
  files.observations = observations;
  files.ranges = ranges;
  files.sites = sites;
  files.days = days;
  files.repeat_forcing = repeat_forcing;
  // 0 passes this check and goes on to resolved_settings; 1 and 2 are refused.
  if (chains != 0 && chains < 3) throw py::value_error("chains: expected at least 3 chains");
  // Written as negated comparisons so that a NaN counts as no limit given, just as 0 or a negative
  // number does.
  if (!(ess > 0.0) && max_draws == 0 && !(max_seconds > 0.0)) {
    throw py::value_error("ess 0 needs a budget to stop at: give max_draws or max_seconds");
  }
  // Declared outside the block below because they are filled without the GIL and read once it is
  // held again.
  std::optional<engine::loaded<engine::calibration_problem>> problem;
  std::optional<engine::calibration_posterior> posterior;
  engine::sampler_settings settings;
  engine::sampler_state state;
  engine::draw_diagnostics diagnostics;
  {
    // Other Python threads run while this block loads and samples, so nothing in it may touch a
    // Python object. A load failure stays in `problem` and is raised after the block.
    py::gil_scoped_release released;
    problem = engine::load_calibration(files);
    if (*problem) {
      posterior = engine::make_calibration_posterior(*problem->value, ar1);
      settings.chains = chains;
      settings.thin = thin;
      settings.seed = seed;
      settings.threads = threads;
      // The resolved settings replace the requested ones, since the start, the sampling and the
      // returned dict must all use the same values.
      settings = engine::resolved_settings(posterior->target, settings);
      state = engine::start_sampler(posterior->target, settings);
      // The stopping values are matched by position, so their order must follow the engine's type.
      // Each report overwrites `diagnostics`, which leaves the last one for the dict.
      engine::sample_until(posterior->target, settings, state, {ess, 1.01, max_draws, max_seconds, 50},
                           [&](const engine::sampler_state&, const engine::draw_diagnostics& d) { diagnostics = d; });
    }
  }
  if (!*problem) throw py::value_error(problem->error);
  const std::size_t stored = state.stored();
  const std::size_t k = posterior->names.size();
  const std::size_t n = posterior->observation_labels.size();
  // Draws come before chains here, while split_rhat and bulk_ess take (chain, draw): a caller
  // passes them points[:, :, j].T for input j.
  output_array points({stored, state.chains, k});
  output_array lp({stored, state.chains});
  output_array acceptance({stored, state.chains});
  output_array pointwise({stored, state.chains, n});
  // The flat index i is used for all four arrays, which relies on state.draws holding every chain
  // of one draw before the next draw, and no more than stored * chains entries. With 4 chains, i =
  // 9 is draw 2 of chain 1; with k = 3 its inputs fill elements 27 to 29 of points.
  for (std::size_t i = 0; i < state.draws.size(); ++i) {
    const engine::chain_draw& d = state.draws[i];
    for (std::size_t j = 0; j < k; ++j) points.mutable_data()[i * k + j] = d.point[j];
    for (std::size_t j = 0; j < n; ++j) pointwise.mutable_data()[i * n + j] = d.density.pointwise[j];
    lp.mutable_data()[i] = d.density.log_density;
    acceptance.mutable_data()[i] = d.acceptance;
  }
  py::dict out;
  out["names"] = posterior->names;
  out["labels"] = posterior->observation_labels;
  out["points"] = points;
  out["lp"] = lp;
  out["acceptance"] = acceptance;
  out["pointwise"] = pointwise;
  out["warmup"] = diagnostics.warmup;
  out["rhat"] = diagnostics.rhat;
  out["ess_bulk"] = diagnostics.ess_bulk;
  // Taken from the resolved settings, so a caller who passed chains 0 sees what it became.
  out["chains"] = settings.chains;
  out["thin"] = settings.thin;
  out["seed"] = settings.seed;
  out["digest"] = posterior->digest;
  return out;
}

}  // namespace

void add_posterior_bindings(py::module_& module) {
  // Names are tied to parameters by position: swapping two of one type would still compile but
  // misroute keyword arguments. None has a default, so Python must pass them all.
  module.def("calibrate_sample", &calibrate_sample, py::arg("model"), py::arg("parameters"),
             py::arg("forcing"), py::arg("initial"), py::arg("observations"), py::arg("ranges"),
             py::arg("sites"), py::arg("days"), py::arg("repeat_forcing"), py::arg("ar1"),
             py::arg("chains"), py::arg("thin"), py::arg("seed"), py::arg("ess"),
             py::arg("max_draws"), py::arg("max_seconds"), py::arg("threads"),
             "The posterior of a calibration sampled as quillmoss calibrate sample does, as arrays.");
  // The GIL stays held during the computation, and `draws` keeps the viewed buffer alive until it
  // returns. Integer input is converted to double first.
  module.def("split_rhat", [](const input_array& draws) { return engine::split_rhat(chains_of(draws)); },
             py::arg("draws"),
             "Rank-normalised split R-hat of an array over (chain, draw); NaN with fewer than 4 "
             "draws per chain.");
  module.def("bulk_ess", [](const input_array& draws) { return engine::bulk_ess(chains_of(draws)); },
             py::arg("draws"),
             "Bulk effective sample size of an array over (chain, draw), rank-normalised over "
             "split chains.");
}

}  // namespace quillmoss::python
