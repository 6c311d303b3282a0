// quillmoss parameters: the labelled TOML form of a model's parameters.
#include <cstdio>
#include <string>

#include "cli/number_text.hpp"
#include "cli/options.hpp"
#include "engine/inputs.hpp"
#include "engine/model.hpp"

namespace quillmoss::cli {

namespace {

// The commented TOML of `values`, one parameter per line in positional order.
//   # share of the carbon input added to pom; the rest goes to lmwc [1]
//   input_to_pom_fraction = 0.6
std::string parameters_toml(const engine::model_description& model,
                            const std::vector<double>& values, const std::string& source) {
  std::string text = "# Parameters of " + std::string(model.program) + " (--model " +
                     std::string(model.name) + "): " + std::string(model.title) + "\n";
  text += "# " + source + "\n";
  text += "# One `name = value` per parameter, in the order of the positional parameter file;\n"
          "# the unit of each is in brackets. Each value is written in the fewest digits that\n"
          "# read back to the same number.\n";
  // The model's name is written as a quoted TOML string ahead of the values, under the engine's
  // own key constant instead of a literal, so the spelling is kept in one place.
  text += "\n" + std::string(engine::model_key) + " = \"" + std::string(model.name) + "\"\n";
  for (std::size_t k = 0; k < model.parameters.size(); ++k) {
    const engine::parameter_info& p = model.parameters[k];
    // Numbering is one-based while `k` is zero-based: `values[0]` is labelled "# 1.".
    text += "\n# " + std::to_string(k + 1) + ". " + std::string(p.meaning) + " [" +
            std::string(p.units) + "]";
    if (!p.has_effect) text += " (may be left out: it changes nothing)";
    // The loop is bounded by the model's parameter count, not by `values`, so the caller must pass
    // at least that many values in the model's order.
    text += "\n" + std::string(p.name) + " = " + shortest_real_text(values[k]) + "\n";
  }
  return text;
}

// The commented TOML of the initial pools, in state order.
//   # low-molecular-weight carbon [g m-2]
//   lmwc = 10.0
std::string initial_state_toml(const engine::model_description& model,
                               const std::vector<double>& pools, const std::string& source) {
  std::string text = "# Initial pools of " + std::string(model.program) + " (--model " +
                     std::string(model.name) + "): " + std::string(model.title) + "\n";
  text += "# " + source + "\n";
  text += "# One `pool = value` per pool, in the model's pool order; the unit in brackets.\n";
  text += "\n" + std::string(engine::model_key) + " = \"" + std::string(model.name) + "\"\n";
  // Pools are matched to their names by position alone: `pools[p]` belongs to `model.pools[p]`,
  // and the vector must be at least as long as the model's pool list.
  for (std::size_t p = 0; p < model.pools.size(); ++p) {
    text += "\n# " + std::string(model.pools[p].long_name) + " [" +
            std::string(model.pools[p].units) + "]\n" + std::string(model.pools[p].name) +
            " = " + shortest_real_text(pools[p]) + "\n";
  }
  return text;
}

}  // namespace

// Prints one of three texts: the converted initial pools, the shipped example values, or a
// converted parameter file. The text is built completely before the first byte goes out, so a
// refused input leaves standard output empty.
int parameters_command(const parameters_options& o) {
  const model_file files[] = {{"parameter", o.from, engine::named_kind::parameters},
                              {"initial-state", o.initial, engine::named_kind::pools}};
  const std::optional<engine::generation> chosen = model_of("parameters", o.model, files);
  if (!chosen) return exit_bad_input;
  const engine::generation generation = *chosen;
  const engine::model_description& model = engine::describe(generation);
  std::vector<double> values;
  std::string source;
  std::string text;
  // The initial state is tested first, so when both paths are set it is the pools that are
  // printed.
  if (!o.initial.empty()) {
    auto loaded = engine::load_initial_state(model, o.initial);
    if (!loaded) return refuse_input(loaded.error);
    text = initial_state_toml(model, *loaded.value,
                              "Converted from " + o.initial + " by `quillmoss parameters --model " +
                                  std::string(model.name) + " --initial " + o.initial + "`.");
  } else if (o.from.empty()) {
    // Values are appended in the order of `model.parameters`, which is what lets parameters_toml
    // pair them up by index.
    for (const engine::parameter_info& p : model.parameters) values.push_back(p.example_value);
    source = "The shipped example values; made by `quillmoss parameters --model " +
             std::string(model.name) + "`.";
  } else {
    auto loaded = engine::load_parameters(model, o.from);
    if (!loaded) return refuse_input(loaded.error);
    values = std::move(*loaded.value);
    source = "Converted from " + o.from + " by `quillmoss parameters --model " +
             std::string(model.name) + " --from " + o.from + "`.";
  }
  // An empty `text` means that no pools were converted: initial_state_toml returns at least its
  // heading, so its result cannot be mistaken for this case.
  if (text.empty()) text = parameters_toml(model, values, source);
  // fwrite may succeed by filling the stdio buffer alone. The flush makes a full disk or a closed
  // pipe show up here, while the exit status can still report it.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return refuse("parameters", exit_output_not_saved, "cannot write to standard output");
  }
  return exit_completed;
}

}  // namespace quillmoss::cli
