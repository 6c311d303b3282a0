// The checks of a run's inputs, over each model's own saturation comparison.
#include "engine/check_run.hpp"

#include <algorithm>
#include <type_traits>

#include "engine/run.hpp"

namespace quillmoss::engine {

bool whole_model_years(std::size_t days) {
  // Zero needs its own test, since 0 % 365 is 0 and would pass as whole.
  return days != 0 && days % static_cast<std::size_t>(days_per_model_year) == 0;
}

std::optional<run_problem> check_run(const run_inputs& inputs) {
  if (inputs.spinup_cycle && !whole_model_years(inputs.forcing.size())) {
    run_problem p;
    p.kind = run_problem_kind::partial_year_cycle;
    p.cycle_days = inputs.forcing.size();
    return p;
  }
  // Clamped while still signed, so negative days become 0 and not a huge count; 500 days over 365
  // records check 365, each record once.
  const std::size_t used = static_cast<std::size_t>(std::clamp<std::int64_t>(
      inputs.days, 0, static_cast<std::int64_t>(inputs.forcing.size())));
  if (used == 0) return std::nullopt;
  const model_description& d = describe(inputs.model);
  run_problem p;
  p.effect = d.saturation.effect;
  p.limit_name = d.saturation.parameter;
  p.limit = inputs.parameters[index_of(d.parameters, d.saturation.parameter)];
  p.checked = used;
  with_model(inputs.model, [&]<class Model>(std::type_identity<Model>) {
    const Model m = Model::from_parameters(inputs.parameters);
    for (std::size_t k = 0; k < used; ++k) {
      const day_forcing& day = inputs.forcing[k];
      if (!m.saturated(day)) continue;
      // Only the first record found sets day and value; later ones raise count and peak. Moistures
      // 0.6, 0.4, 0.7 against 0.5 give day 0, value 0.6, count 2, peak 0.7.
      if (p.count++ == 0) {
        p.day = k;
        p.value = p.peak = day.moisture;
      }
      p.peak = std::max(p.peak, day.moisture);
    }
  });
  if (p.count == 0) return std::nullopt;
  return p;
}

}  // namespace quillmoss::engine
