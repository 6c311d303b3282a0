// The checks of negative inputs and of results that are not finite, worded once.
#include "engine/finite_values.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "shared/line_format.hpp"

namespace quillmoss::engine {

namespace {

// Inputs are checked by value and results by running the model. check_values returns the kind and
// position of the first negative input, which negative_value_text turns into a message for the
// same model. first_non_finite steps through the run and words its own reason.
std::string value_text(double v) {
  char buf[1 + max_real_chars];
  return std::string(buf + 1, append_real(buf, v));
}

}  // namespace

std::optional<negative_value> check_values(generation model, std::span<const double> parameters,
                                           std::span<const double> state) {
  const model_description& d = describe(model);
  // Parameters are searched before pools, so a negative rate is reported first. Both bounds keep a
  // list of the wrong length from reading past either end. NaN passes, since it does not compare
  // below zero.
  for (std::size_t k = 0; k < parameters.size() && k < d.parameters.size(); ++k) {
    if (d.parameters[k].not_negative && parameters[k] < 0.0) {
      return negative_value{false, k, parameters[k]};
    }
  }
  for (std::size_t p = 0; p < state.size(); ++p) {
    if (state[p] < 0.0) return negative_value{true, p, state[p]};
  }
  return std::nullopt;
}

std::string negative_value_text(generation model, const negative_value& found) {
  const model_description& d = describe(model);
  if (found.pool) {
    // The index counts pools or parameters depending on this flag.
    return "pool " + std::string(d.pools[found.index].name) + " = " + value_text(found.value) +
           ": the model takes no negative pool";
  }
  return std::string(d.parameters[found.index].name) + " = " + value_text(found.value) +
         ": the model takes no negative rate";
}

std::string non_finite_text(double value) {
  // Expects a value already known not to be finite; 5.0 would read as +infinity.
  return std::isnan(value) ? "NaN" : (value > 0 ? "+infinity" : "-infinity");
}

std::optional<std::string> first_non_finite(generation g, std::span<const double> parameters,
                                            std::span<const double> state_values,
                                            const forcing_series& forcing, const run_span& span) {
  if (!std::all_of(state_values.begin(), state_values.end(),
                   [](double v) { return std::isfinite(v); })) {
    return "the initial state is not finite";
  }
  return with_model(g, [&]<class Model>(std::type_identity<Model>) -> std::optional<std::string> {
    Model model = Model::from_parameters(parameters);
    typename Model::state state{};
    // The caller must pass no more values than the model has pools, or the copy overruns the
    // state.
    std::copy(state_values.begin(), state_values.end(), state.begin());
    std::optional<std::string> reason;
    run_span daily = span;
    // Daily lines are needed even for an annual span, because the reason names a day and a day
    // output.
    daily.annual = false;
    run(model, state, forcing, daily, [&](std::int64_t day, std::span<const double> values) {
      // The callback has no return value to stop the run with, so later days are skipped here and
      // the earliest reason stands.
      if (reason) return;
      for (std::size_t k = 0; k < values.size(); ++k) {
        if (!std::isfinite(values[k])) {
          reason = std::string(Model::description().day_outputs[k].name) +
                   " is not finite on day " + std::to_string(day) + " (" +
                   non_finite_text(values[k]) + ")";
          return;
        }
      }
    });
    return reason;
  });
}

}  // namespace quillmoss::engine
