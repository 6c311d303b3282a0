// quillmoss._core: the engine's descriptions and runs for Python, numpy arrays in and out.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/calibration.hpp"
#include "engine/calibration_fit.hpp"
#include "engine/check_run.hpp"
#include "engine/column_lanes.hpp"
#include "engine/column_selection.hpp"
#include "engine/cores.hpp"
#include "engine/ensemble.hpp"
#include "engine/finite_values.hpp"
#include "engine/inputs.hpp"
#include "engine/model.hpp"
#include "engine/run.hpp"
#include "engine/run_sensitivity.hpp"
#include "engine/scenario.hpp"
#include "engine/sensitivity.hpp"
#include "engine/spinup.hpp"

namespace py = pybind11;

namespace quillmoss::python {
namespace {

using engine::generation;

// A read-only float64 array in C order; other dtypes and layouts are converted on the way in.
using input_array = py::array_t<double, py::array::c_style | py::array::forcecast>;
using output_array = py::array_t<double, py::array::c_style>;

// The array functions below call this before they look at their arrays, so a wrong model name is
// reported ahead of a wrong shape. The starting value of `g` is not returned for an unknown name,
// because the throw comes first. pybind11 raises `py::value_error` as Python's ValueError.
generation generation_named(const std::string& name) {
  generation g = generation::gen2;
  if (!engine::generation_from_name(name, g)) {
    throw py::value_error("unknown model '" + name + "' (expected 'gen2' or 'gen1')");
  }
  return g;
}

// The texts are copied into Python strings, so the list does not depend on how long the engine's
// tables live. The order of `items` is kept, since Python finds a pool or output column by its
// position in this list.
py::list quantities(std::span<const engine::quantity> items) {
  py::list list;
  for (const engine::quantity& q : items) {
    py::dict d;
    d["name"] = std::string(q.name);
    d["units"] = std::string(q.units);
    d["long_name"] = std::string(q.long_name);
    list.append(d);
  }
  return list;
}

// The description of a generation as plain Python values.
//   describe("gen2")["pools"][2]["name"] == "mic"
py::dict describe(const std::string& name) {
  const engine::model_description& m = engine::describe(generation_named(name));
  py::dict d;
  d["name"] = std::string(m.name);
  d["title"] = std::string(m.title);
  d["program"] = std::string(m.program);
  d["pools"] = quantities(m.pools);
  d["day_outputs"] = quantities(m.day_outputs);
  py::list parameters;
  for (const engine::parameter_info& p : m.parameters) {
    py::dict item;
    item["name"] = std::string(p.name);
    item["units"] = std::string(p.units);
    item["meaning"] = std::string(p.meaning);
    item["example_value"] = p.example_value;
    item["has_effect"] = p.has_effect;
    parameters.append(item);
  }
  d["parameters"] = parameters;
  py::list order;
  // Entry k is the state index that takes value k of the initial-state file. An order of 1, 0, 4,
  // 2, 3 means that the file starts with state pool 1 and then gives pool 0.
  for (const std::size_t k : m.initial_file_order) order.append(k);
  d["initial_file_order"] = order;
  py::list example;
  for (const double v : m.example_initial_state) example.append(v);
  d["example_initial_state"] = example;
  d["microbial_pool"] = m.microbial_pool;
  // Python gets the engine's own year length, so that it can work out row counts with the same
  // division as `run_columns`.
  d["days_per_year"] = engine::days_per_model_year;
  return d;
}

// Turns numpy's signed extent into the unsigned type of the engine's sizes, so the comparisons
// below do not mix signs. pybind11 throws an index error for an axis that the array does not have.
std::size_t extent(const input_array& a, py::ssize_t axis) {
  return static_cast<std::size_t>(a.shape(axis));
}

// The dimension count is tested first, so that the two `extent` calls ask for axes that exist.
// Callers often pass the array's own row count as `rows`; the test then bears on the width, and
// the row count serves the message and the arrays that follow.
void require_shape(const input_array& a, const char* what, std::size_t rows, std::size_t cols) {
  if (a.ndim() != 2 || extent(a, 0) != rows || extent(a, 1) != cols) {
    throw py::value_error(std::string(what) + ": expected an array of shape (" +
                          std::to_string(rows) + ", " + std::to_string(cols) + ")");
  }
}

// The ensemble's series hook that copies member m's lines, output by output, into values[m, i, k]
// of a C-order array of shape (members, lines, outputs).
std::function<void(std::size_t, const engine::member_series&)> series_into(double* values,
                                                                           std::size_t lines,
                                                                           std::size_t outputs) {
  return [=](std::size_t member, const engine::member_series& s) {
    for (std::size_t i = 0; i < s.lines; ++i) {
      for (std::size_t k = 0; k < outputs; ++k) {
        // Source and destination are laid out the other way round: the series keeps an output's
        // lines together, with a stride of `s.lines`, while the numpy array keeps a line's outputs
        // together, with a stride of `outputs`.
        values[(member * lines + i) * outputs + k] = s.values[k * s.lines + i];
      }
    }
  };
}

// Runs independent columns, each from its own parameters, initial pools and forcing, on one
// thread: side by side in lockstep lanes, or as members of the engine's ensemble driver. Arrays: parameters (C, P), initial (C, 5) in state order, each forcing (C, T);
// day d of a run takes forcing day d mod T. Returns (values, end_state, budget): values (C, n,
// O) with n = days (daily) or days // 365 (annual), the pools at the end (C, 5), and the run's
// budget (C, 6): start_stock, end_stock, input, leached, respired, removed_twice.
//   run_columns("gen2", p, s0, st, sw, npp, 730, True)[0].shape == (C, 2, 21)
py::tuple run_columns(const std::string& name, const input_array& parameters,
                      const input_array& initial, const input_array& temperature,
                      const input_array& moisture, const input_array& carbon_input,
                      std::int64_t days, bool annual) {
  const generation g = generation_named(name);
  const engine::model_description& m = engine::describe(g);
  if (parameters.ndim() != 2) throw py::value_error("parameters: expected a 2-d array");
  const std::size_t columns = extent(parameters, 0);
  // `columns` was read from this same array, so this call tests the number of parameters per
  // column. The calls after it hold the other arrays to that number of columns.
  require_shape(parameters, "parameters", columns, m.parameters.size());
  require_shape(initial, "initial", columns, m.pools.size());
  if (temperature.ndim() != 2) throw py::value_error("temperature: expected a 2-d array");
  const std::size_t forcing_days = extent(temperature, 1);
  require_shape(temperature, "temperature", columns, forcing_days);
  require_shape(moisture, "moisture", columns, forcing_days);
  require_shape(carbon_input, "carbon_input", columns, forcing_days);
  // Must come before the row count is computed: cast to an unsigned size, a negative count would
  // become a huge one.
  if (days < 0) throw py::value_error("days: expected a count of at least 0");
  // Day d reads record d mod T, which has no meaning for T = 0. A run of no days reads no record
  // and is let through.
  if (forcing_days == 0 && days > 0) throw py::value_error("forcing: no day of forcing");

  // Integer division drops an unfinished year: with 365-day years, 730 and 800 days both give 2
  // annual rows, and 364 days give none.
  const std::size_t rows = static_cast<std::size_t>(
      annual ? days / engine::days_per_model_year : days);
  const std::size_t outputs = m.day_outputs.size();
  const std::size_t pools = m.pools.size();
  // The three arrays are created here while the GIL is held. The run itself fills `values` through
  // a plain pointer after the GIL has been released.
  output_array values({columns, rows, outputs});
  output_array end_state({columns, pools});
  output_array budget({columns, std::size_t{6}});
  // Both ways of running below store their budgets through this lambda, so the order of the six
  // columns that Python reads is fixed in one place for them. Column c begins at c * 6, so column
  // 2 fills places 12 to 17.
  const auto keep_budget = [&](std::size_t c, const engine::carbon_budget& b) {
    const std::array<double, 6> terms = {b.start_stock, b.end_stock, b.input,
                                         b.leached,     b.respired,  b.removed_twice};
    std::copy(terms.begin(), terms.end(), budget.mutable_data() + c * 6);
  };

  // Where the CPU has a vector unit, the columns go side by side in its lanes, each reading
  // its own forcing, with the bits of the one-by-one run below. A lone column's yearly means
  // are quicker one by one: its vector's chain of divisions is longer than the scalar chain,
  // and it has no daily lines to write, which lanes write faster.
  if (forcing_days > 0 && (columns > 1 || !annual) && engine::columns_in_lanes_available()) {
    // The spans view the numpy buffers without copying them. That works because `input_array`
    // forces C order, which puts the values of one column side by side: the parameters of column c
    // start at c times the parameter count.
    const engine::column_inputs in{
        columns,
        {parameters.data(), columns * m.parameters.size()},
        {initial.data(), columns * pools},
        forcing_days,
        {temperature.data(), columns * forcing_days},
        {moisture.data(), columns * forcing_days},
        {carbon_input.data(), columns * forcing_days}};
    // The lanes write straight into the arrays that are returned, so the span lengths must equal
    // the shapes they were created with.
    const engine::column_outputs out{{values.mutable_data(), columns * rows * outputs},
                                     {end_state.mutable_data(), columns * pools}};
    // Declared outside the block below because the budgets are read again after the GIL is back.
    std::vector<engine::carbon_budget> budgets;
    {
      // Other Python threads may run until the block ends, so nothing in it may create or change a
      // Python object. The inputs are views of the caller's arrays, where no conversion was
      // needed, and must not be changed meanwhile.
      py::gil_scoped_release released;
      budgets = engine::run_columns_in_lanes(g, in, {days, annual, 0}, out);
    }
    for (std::size_t c = 0; c < columns; ++c) keep_budget(c, budgets[c]);
    return py::make_tuple(values, end_state, budget);
  }

  // Column c is member c, driven by forcing c; an empty forcing (allowed for a run of no days)
  // is given one day that no step reads, as the driver wants every forcing to have days.
  const double* st = temperature.data();
  const double* sw = moisture.data();
  const double* npp = carbon_input.data();
  // `members` refers to these series by index and the driver reads them during the run, so both
  // vectors are filled completely before it starts.
  std::vector<engine::forcing_series> forcings(columns);
  std::vector<engine::ensemble_member> members(columns);
  for (std::size_t c = 0; c < columns; ++c) {
    forcings[c].days.resize(std::max<std::size_t>(forcing_days, 1));
    for (std::size_t t = 0; t < forcing_days; ++t) {
      // The flat index of record t of column c in a (C, T) array: with T = 365, record 10 of
      // column 2 is at 2 * 365 + 10 = 740.
      const std::size_t k = c * forcing_days + t;
      forcings[c].days[t] = {st[k], sw[k], npp[k]};
    }
    members[c].label = std::to_string(c);
    // The values are copied into the member, from the first of column c up to, but not including,
    // the first of column c + 1.
    members[c].parameters.assign(parameters.data() + c * m.parameters.size(),
                                 parameters.data() + (c + 1) * m.parameters.size());
    members[c].initial_state.assign(initial.data() + c * pools, initial.data() + (c + 1) * pools);
    members[c].forcing = c;
  }
  engine::ensemble_hooks hooks;
  // The hook runs while the GIL is released, which is allowed because it writes plain doubles
  // through a pointer and touches no Python object.
  hooks.series = series_into(values.mutable_data(), rows, outputs);
  std::vector<engine::member_summary> summaries;
  {
    py::gil_scoped_release released;
    // One thread: a caller that wants more runs blocks of columns side by side (dask).
    summaries = engine::run_ensemble(g, members, forcings,
                                     engine::ensemble_settings{{days, annual, 0}, 1}, hooks);
  }
  for (std::size_t c = 0; c < columns; ++c) {
    const engine::member_summary& s = summaries[c];
    // A column that could not run at all has no end state; one that ran into values that are
    // not finite keeps them, as the model gave them.
    if (s.end_state.size() != pools) {
      // One column without an end state ends the whole call with a RuntimeError, and the results
      // of the others are dropped. `ensemble_columns` instead fills such a row with NaN and hands
      // back the reason.
      throw std::runtime_error("column " + std::to_string(c) + ": " + s.failure);
    }
    std::copy(s.end_state.begin(), s.end_state.end(), end_state.mutable_data() + c * pools);
    keep_budget(c, s.budget);
  }
  return py::make_tuple(values, end_state, budget);
}

// The budget terms of each day of a series of day outputs (n, O) and carbon inputs (n), as the
// model's own budget gives them: (n, 4) of input, leached, respired, removed_twice.
output_array day_budgets(const std::string& name, const input_array& outputs,
                         const input_array& carbon_input) {
  const generation g = generation_named(name);
  // The width comes from the description and must equal the size of the model's own day record,
  // since that many values are copied into a fixed array below.
  const std::size_t width = engine::describe(g).day_outputs.size();
  if (outputs.ndim() != 2) throw py::value_error("outputs: expected a 2-d array");
  const std::size_t rows = extent(outputs, 0);
  require_shape(outputs, "outputs", rows, width);
  if (carbon_input.ndim() != 1 || extent(carbon_input, 0) != rows) {
    throw py::value_error("carbon_input: expected one value per row of outputs");
  }
  output_array terms({rows, std::size_t{4}});
  double* t = terms.mutable_data();
  // Turns the generation chosen at run time into a type: the lambda's body is compiled for a model
  // type, whose `day_outputs` and `budget` it uses. The type arrives as an empty tag because no
  // model object is needed.
  engine::with_model(g, [&]<class Model>(std::type_identity<Model>) {
    typename Model::day_outputs out{};
    for (std::size_t r = 0; r < rows; ++r) {
      std::copy_n(outputs.data() + r * width, width, out.begin());
      // The zeros stand where temperature and moisture go. The budget is formed from the carbon
      // input and the day's reported outputs, so the caller need not supply the other two.
      const engine::day_budget b = Model::budget({0.0, 0.0, carbon_input.data()[r]}, out);
      // Row r starts at r * 4, so respired of row 2 is at 2 * 4 + 2 = 10. The order is that of the
      // last four columns of a run's budget, which puts two stocks ahead of them.
      t[r * 4 + 0] = b.input;
      t[r * 4 + 1] = b.leached;
      t[r * 4 + 2] = b.respired;
      t[r * 4 + 3] = b.removed_twice;
    }
  });
  return terms;
}

// Why a run of one column is not finite, in the ensemble's words: None when every day output
// of `days` days is finite.
//   first_non_finite("gen2", p, s with mic 1e308, st, sw, npp, 3) -> "lmwc is not finite on
//   day 1 (+infinity)"
py::object first_non_finite(const std::string& name, const input_array& parameters,
                            const input_array& state, const input_array& temperature,
                            const input_array& moisture, const input_array& carbon_input,
                            std::int64_t days) {
  const generation g = generation_named(name);
  engine::forcing_series forcing;
  const std::size_t n = extent(temperature, 0);
  // Equal lengths keep the index t inside all three arrays in the loop below, and at least one day
  // is needed because the run repeats the forcing.
  if (extent(moisture, 0) != n || extent(carbon_input, 0) != n || n == 0) {
    throw py::value_error("forcing: expected three arrays of one value per day");
  }
  for (std::size_t t = 0; t < n; ++t) {
    forcing.days.push_back({temperature.data()[t], moisture.data()[t], carbon_input.data()[t]});
  }
  // The run is daily (`annual` is false), because the answer names the day on which a value
  // stopped being finite.
  const auto reason = engine::first_non_finite(
      g, std::span<const double>(parameters.data(), static_cast<std::size_t>(parameters.size())),
      std::span<const double>(state.data(), static_cast<std::size_t>(state.size())), forcing,
      {days, false, 0});
  if (!reason) return py::none();
  return py::str(*reason);
}

// The engine's check of values the model cannot take: None, or the first negative rate of
// `parameters` (P) or pool of `state` (S, or empty) in the words of every front end.
//   check_values("gen2", p with lmwc_leaching_rate -0.5, []) ->
//     "lmwc_leaching_rate = -5.0000000000000000e-01: the model takes no negative rate"
py::object check_values(const std::string& name, const input_array& parameters,
                        const input_array& state) {
  const generation g = generation_named(name);
  const auto found = engine::check_values(
      g, std::span<const double>(parameters.data(), static_cast<std::size_t>(parameters.size())),
      std::span<const double>(state.data(), static_cast<std::size_t>(state.size())));
  if (!found) return py::none();
  // The engine words the message itself, so that Python, like the other front ends, shows the same
  // text for the same value.
  return py::str(engine::negative_value_text(g, *found));
}

// The engine's check of one column's inputs: parameters (P) and forcing (T each), of which a
// run reads `days` days; `spinup_cycle` for a spin-up's cycle. Returns None or the problem as
// a dict: kind ("partial_year_cycle", "above_saturation"), refuses, and the problem's figures.
//   check_run("gen2", p, st, sw, npp, 365)["day"] == 211
py::object check_run(const std::string& name, const input_array& parameters,
                     const input_array& temperature, const input_array& moisture,
                     const input_array& carbon_input, std::int64_t days, bool spinup_cycle) {
  const generation g = generation_named(name);
  const std::size_t forcing_days = extent(temperature, 0);
  if (parameters.ndim() != 1 || extent(parameters, 0) != engine::describe(g).parameters.size()) {
    throw py::value_error("parameters: expected one value per parameter");
  }
  // The list holds pointers, so no array handle is copied. Temperature is in it although its
  // length is the yardstick: its own pass through the loop is what checks that it has one
  // dimension.
  for (const input_array* a : {&temperature, &moisture, &carbon_input}) {
    if (a->ndim() != 1 || extent(*a, 0) != forcing_days) {
      throw py::value_error("forcing: expected three arrays of one value per day");
    }
  }
  // Gathers the three separate arrays into one record per day, the form the engine reads. The
  // vector has to outlive the check, which sees it through the request.
  std::vector<engine::day_forcing> forcing(forcing_days);
  for (std::size_t t = 0; t < forcing_days; ++t) {
    forcing[t] = {temperature.data()[t], moisture.data()[t], carbon_input.data()[t]};
  }
  const auto problem = engine::check_run(
      {g, std::span<const double>(parameters.data(), extent(parameters, 0)), forcing, days,
       spinup_cycle});
  if (!problem) return py::none();
  py::dict d;
  // Any kind other than `partial_year_cycle` is reported as "above_saturation", so a new kind in
  // the engine needs its own text here.
  d["kind"] = problem->kind == engine::run_problem_kind::partial_year_cycle ? "partial_year_cycle"
                                                                             : "above_saturation";
  d["refuses"] = problem->refuses();
  d["cycle_days"] = problem->cycle_days;
  d["day"] = problem->day;
  d["value"] = problem->value;
  d["limit"] = problem->limit;
  d["limit_name"] = std::string(problem->limit_name);
  d["count"] = problem->count;
  d["checked"] = problem->checked;
  d["peak"] = problem->peak;
  return d;
}

// The readers return (value, "") or (None, the one-line error), so that Python raises the
// engine's own message.
template <class T, class Convert>
py::tuple loaded_tuple(const engine::loaded<T>& result, Convert&& convert) {
  // The test must come before `convert`, which is handed the dereferenced value. A failure is
  // returned rather than raised, with None in the first place, so the caller looks at the text to
  // tell the two cases apart.
  if (!result) return py::make_tuple(py::none(), result.error);
  return py::make_tuple(convert(*result.value), std::string());
}

py::tuple load_parameters(const std::string& name, const std::string& path) {
  // The lambda bounds the time without the GIL: the guard ends when it returns, so `loaded_tuple`
  // builds its Python objects with the GIL held again.
  auto result = [&] {
    py::gil_scoped_release released;
    // An unknown model name throws from here, while the GIL is released. The guard's destructor
    // takes it back as the stack unwinds, before pybind11 builds the Python exception.
    return engine::load_parameters(engine::describe(generation_named(name)), path);
  }();
  return loaded_tuple(result, [](const std::vector<double>& v) { return py::cast(v); });
}

// Works as `load_parameters` does: the file is read without the GIL, and the list is made once it
// is held again. An unknown model raises, while a problem with the file comes back as text.
py::tuple load_initial_state(const std::string& name, const std::string& path) {
  auto result = [&] {
    py::gil_scoped_release released;
    return engine::load_initial_state(engine::describe(generation_named(name)), path);
  }();
  return loaded_tuple(result, [](const std::vector<double>& v) { return py::cast(v); });
}

// Forcing as (days (T, 3), repeats_by_design, {carried name: [texts]}).
py::tuple load_forcing(const std::string& path, const std::string& select) {
  // With an empty `select` this stays as default-constructed, and the reader gets it as a
  // selection that names nothing.
  engine::column_selection selection;
  if (!select.empty()) {
    engine::parsed_selection parsed = engine::parse_column_selection(select);
    // A selection that does not parse is answered before the file is opened. It takes the same
    // (None, text) form as a reader's error, with a prefix that points to the argument instead of
    // the file.
    if (!parsed.value) return py::make_tuple(py::none(), "select: " + parsed.error);
    selection = std::move(*parsed.value);
  }
  auto result = [&] {
    py::gil_scoped_release released;
    return engine::load_forcing(path, selection);
  }();
  return loaded_tuple(result, [](const engine::forcing_table& table) {
    const std::size_t days = table.series.days.size();
    // Three values per day in the order temperature, moisture, carbon input, so day 2 fills places
    // 6 to 8. A caller that splits the array into run inputs relies on this order.
    output_array values({days, std::size_t{3}});
    double* v = values.mutable_data();
    for (std::size_t t = 0; t < days; ++t) {
      const engine::day_forcing& day = table.series.days[t];
      v[t * 3 + 0] = day.temperature;
      v[t * 3 + 1] = day.moisture;
      v[t * 3 + 2] = day.carbon_input;
    }
    py::dict carried;
    // Names and values are parallel lists matched by position. In a dict a repeated name would
    // keep the values of its last entry.
    for (std::size_t c = 0; c < table.carried_names.size(); ++c) {
      carried[py::str(table.carried_names[c])] = py::cast(table.carried_values[c]);
    }
    return py::make_tuple(values, table.repeats_by_design, carried);
  });
}

// A scenario file as (changes, json): each change a tuple (variable, kind, amount, from_year,
// ramp_years) that apply_scenario takes back, and the JSON the sidecar records.
py::tuple load_scenario(const std::string& path) {
  auto result = [&] {
    py::gil_scoped_release released;
    return engine::load_scenario(path);
  }();
  return loaded_tuple(result, [](const engine::scenario& s) {
    py::list changes;
    for (const engine::forcing_change& c : s.changes) {
      // The two enumerations cross into Python as plain integers and `apply_scenario` casts them
      // back. The order of the five items must therefore stay the same in both functions.
      changes.append(py::make_tuple(static_cast<int>(c.variable), static_cast<int>(c.kind),
                                    c.amount, c.from_year, c.ramp_years));
    }
    return py::make_tuple(changes, engine::scenario_json(s));
  });
}

// The forcing of `days` run days of each column (C, T) changed by a scenario's changes (as
// load_scenario gives them): three arrays (C, days), day d of the run taking record d mod T.
py::tuple apply_scenario(const py::list& changes, const input_array& temperature,
                         const input_array& moisture, const input_array& carbon_input,
                         std::int64_t days) {
  // The changes are copied out of the Python list here, while the GIL is held, because the loop
  // over the columns runs without it.
  engine::scenario s;
  for (const py::handle item : changes) {
    const auto t = py::cast<py::tuple>(item);
    // Items 0 to 4 are read in the order in which `load_scenario` wrote them. An item that cannot
    // be converted to its type makes `py::cast` throw, so nothing is run with a half-read change.
    s.changes.push_back({static_cast<engine::forcing_variable>(py::cast<int>(t[0])),
                         static_cast<engine::change_kind>(py::cast<int>(t[1])),
                         py::cast<double>(t[2]), py::cast<std::int64_t>(t[3]),
                         py::cast<std::int64_t>(t[4])});
  }
  if (temperature.ndim() != 2 || days < 0) throw py::value_error("forcing: expected (C, T) arrays");
  const std::size_t columns = extent(temperature, 0);
  const std::size_t forcing_days = extent(temperature, 1);
  require_shape(moisture, "moisture", columns, forcing_days);
  require_shape(carbon_input, "carbon_input", columns, forcing_days);
  if (forcing_days == 0 && days > 0) throw py::value_error("forcing: no day of forcing");
  // Cast only after the check above has ruled out a negative count.
  const auto n = static_cast<std::size_t>(days);
  // The width is the number of run days, not of forcing records: 730 days over a 365-day forcing
  // give 730 values per column. A change with a start year or a ramp can treat the same record
  // differently in two passes, so one cycle would not hold the result.
  output_array st({columns, n}), sw({columns, n}), npp({columns, n});
  {
    py::gil_scoped_release released;
    for (std::size_t c = 0; c < columns; ++c) {
      // Built afresh from the unchanged inputs for each column, so no column sees the changes made
      // to another.
      engine::forcing_series forcing;
      forcing.days.resize(forcing_days);
      for (std::size_t t = 0; t < forcing_days; ++t) {
        const std::size_t k = c * forcing_days + t;
        forcing.days[t] = {temperature.data()[k], moisture.data()[k], carbon_input.data()[k]};
      }
      // `forcing` is indexed by record, up to T, and `changed` by run day, up to `n`; the wrapping
      // from day to record happens inside this call.
      const engine::forcing_series changed = engine::apply_scenario(s, forcing, {days, false, 0});
      for (std::size_t d = 0; d < n; ++d) {
        st.mutable_data()[c * n + d] = changed.days[d].temperature;
        sw.mutable_data()[c * n + d] = changed.days[d].moisture;
        npp.mutable_data()[c * n + d] = changed.days[d].carbon_input;
      }
    }
  }
  return py::make_tuple(st, sw, npp);
}

// Runs many members of one generation on `threads` worker threads (0: one per core) through
// the engine's ensemble driver: parameters (R, P), initial (R, 5), forcings a list of (T, 3)
// arrays and forcing_index (R) the one each member takes. Returns a dict: end_state (R, 5),
// last_year_means (R, O) (NaN for runs shorter than a year), budget (R, 6), failure (R texts),
// and with `series` the lines (R, n, O), daily or yearly as `annual` says.
py::dict ensemble_columns(const std::string& name, const input_array& parameters,
                          const input_array& initial, const py::list& forcings,
                          const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& forcing_index,
                          std::int64_t days, bool annual, unsigned threads, bool series) {
  const generation g = generation_named(name);
  const engine::model_description& m = engine::describe(g);
  if (parameters.ndim() != 2) throw py::value_error("parameters: expected a 2-d array");
  const std::size_t runs = extent(parameters, 0);
  const std::size_t pools = m.pools.size();
  const std::size_t outputs = m.day_outputs.size();
  require_shape(parameters, "parameters", runs, m.parameters.size());
  require_shape(initial, "initial", runs, pools);
  if (forcing_index.ndim() != 1 || static_cast<std::size_t>(forcing_index.shape(0)) != runs) {
    throw py::value_error("forcing_index: expected one index per run");
  }
  if (days < 0) throw py::value_error("days: expected a count of at least 0");
  // The forcings are copied out of the Python list before the run, since worker threads may not
  // touch Python objects without the GIL.
  std::vector<engine::forcing_series> series_of(forcings.size());
  for (std::size_t f = 0; f < forcings.size(); ++f) {
    // The cast converts another dtype or layout to a C-order float64 array, so a list entry need
    // not be float64 already. Entries may differ in length, as each is read up to its own number
    // of rows.
    const input_array table = py::cast<input_array>(forcings[f]);
    if (table.ndim() != 2 || extent(table, 1) != 3) {
      throw py::value_error("forcings: expected arrays of shape (days, 3)");
    }
    for (std::size_t t = 0; t < extent(table, 0); ++t) {
      series_of[f].days.push_back({table.at(t, 0), table.at(t, 1), table.at(t, 2)});
    }
  }
  std::vector<engine::ensemble_member> members(runs);
  for (std::size_t r = 0; r < runs; ++r) {
    // Read as a signed number so that -1 is seen as negative and refused, instead of turning into
    // a huge index or counting from the end as in Python. With two forcings, 0 and 1 are valid.
    const std::int64_t index = forcing_index.at(r);
    if (index < 0 || static_cast<std::size_t>(index) >= series_of.size()) {
      throw py::value_error("forcing_index: run " + std::to_string(r) + " takes forcing " +
                            std::to_string(index) + " of " + std::to_string(series_of.size()));
    }
    members[r].label = std::to_string(r);
    members[r].parameters.assign(parameters.data() + r * m.parameters.size(),
                                 parameters.data() + (r + 1) * m.parameters.size());
    members[r].initial_state.assign(initial.data() + r * pools, initial.data() + (r + 1) * pools);
    members[r].forcing = static_cast<std::size_t>(index);
  }
  // As in `run_columns`, an unfinished last year gives no line: 800 days make 2 annual lines.
  const std::size_t lines = static_cast<std::size_t>(annual ? days / engine::days_per_model_year : days);
  // Without `series` the array has no elements, so a large study does not pay for lines that
  // nobody asked for: 1000 runs of 730 days with 21 outputs would be 15,330,000 doubles.
  output_array values(series ? std::vector<std::size_t>{runs, lines, outputs}
                             : std::vector<std::size_t>{0, 0, outputs});
  engine::ensemble_hooks hooks;
  // Left unset otherwise, so the run copies no lines. `values` is held by this function until
  // after the run, which keeps the pointer in the hook valid.
  if (series) hooks.series = series_into(values.mutable_data(), lines, outputs);
  std::vector<engine::member_summary> summaries;
  std::string refused;
  {
    py::gil_scoped_release released;
    // Only `std::invalid_argument` is caught, and its text is carried out of the block so that the
    // ValueError is raised once the GIL is held. Other exceptions pass through, with the guard
    // taking the GIL back on the way.
    try {
      summaries = engine::run_ensemble(g, members, series_of,
                                       engine::ensemble_settings{{days, annual, 0}, threads}, hooks);
    } catch (const std::invalid_argument& e) {
      refused = e.what();
    }
  }
  if (!refused.empty()) throw py::value_error(refused);
  output_array end_state({runs, pools});
  output_array means({runs, outputs});
  output_array budget({runs, std::size_t{6}});
  py::list failures;
  for (std::size_t r = 0; r < runs; ++r) {
    const engine::member_summary& s = summaries[r];
    for (std::size_t i = 0; i < pools; ++i) {
      // A run that gave no end state, or a shorter one, gets NaN in the places left, so its row
      // still exists and the row number stays the run number. The reason is in the `failure` list
      // at the same index.
      end_state.mutable_at(r, i) = i < s.end_state.size() ? s.end_state[i] : std::nan("");
    }
    for (std::size_t k = 0; k < outputs; ++k) {
      means.mutable_at(r, k) = k < s.last_year_means.size() ? s.last_year_means[k] : std::nan("");
    }
    // The same six terms in the same order as the budget of `run_columns`; the two lists have to
    // be changed together.
    const std::array<double, 6> terms = {s.budget.start_stock, s.budget.end_stock, s.budget.input,
                                         s.budget.leached,     s.budget.respired,  s.budget.removed_twice};
    for (std::size_t k = 0; k < 6; ++k) budget.mutable_at(r, k) = terms[k];
    failures.append(s.failure);
  }
  py::dict out;
  out["end_state"] = end_state;
  out["last_year_means"] = means;
  out["budget"] = budget;
  out["failure"] = failures;
  // The key is absent when no series was asked for, so a caller must not look it up
  // unconditionally.
  if (series) out["series"] = values;
  return out;
}

// Spins independent columns up to their periodic equilibrium under their own forcing cycle
// (a whole number of 365-day years): parameters (C, P), start (C, 5) in state order or None for
// the engine's neutral start, each forcing (C, T). Returns a dict of per-column arrays: state
// (C, 5), the pool residuals and error estimates (C, 5), and one value per column of every
// other figure of the engine's report; `failure` and `warnings` are lists of texts.
// Reads a --sensitivity list of `model`, or raises ValueError with the command's refusal:
//   sensitivity_names("gen2", "mic, mic_turnover_rate") -> ["mic", "mic_turnover_rate"]
std::vector<std::string> sensitivity_names(const std::string& name, const std::string& list) {
  engine::sensitivity_names found =
      engine::parse_sensitivity_names(engine::describe(generation_named(name)), list);
  // The engine's refusal is raised here, so a list that is returned has passed its check of names
  // and can go to `run_sensitivity` as it is.
  if (!found.error.empty()) throw py::value_error("sensitivity: " + found.error);
  return found.names;
}

// One column run on dual numbers (engine::run_with_sensitivity) with `names` from
// sensitivity_names: a dict of values (rows, O), derivatives and elasticities (rows, O, K),
// end_state (5), end_derivatives (5, K), budget (6), branch_switches and their counts by site.
py::dict run_sensitivity(const std::string& name, const input_array& parameters,
                         const input_array& initial, const input_array& temperature,
                         const input_array& moisture, const input_array& carbon_input,
                         std::int64_t days, bool annual, const std::vector<std::string>& names) {
  const generation g = generation_named(name);
  const engine::model_description& m = engine::describe(g);
  if (parameters.ndim() != 1 || extent(parameters, 0) != m.parameters.size()) {
    throw py::value_error("parameters: expected " + std::to_string(m.parameters.size()) + " values");
  }
  if (initial.ndim() != 1 || extent(initial, 0) != m.pools.size()) {
    throw py::value_error("initial: expected " + std::to_string(m.pools.size()) + " pools");
  }
  const std::size_t forcing_days = extent(temperature, 0);
  if (temperature.ndim() != 1 || extent(moisture, 0) != forcing_days ||
      extent(carbon_input, 0) != forcing_days || forcing_days == 0) {
    throw py::value_error("forcing: expected three 1-d arrays of the same positive length");
  }
  // Unlike `run_columns`, which accepts a run of no days, this one needs at least one.
  if (days < 1) throw py::value_error("days: expected a positive count");
  if (names.empty()) throw py::value_error("sensitivity: expected parameter or pool names");
  engine::forcing_series forcing;
  forcing.days.resize(forcing_days);
  for (std::size_t t = 0; t < forcing_days; ++t) {
    forcing.days[t] = {temperature.data()[t], moisture.data()[t], carbon_input.data()[t]};
  }
  const std::size_t rows = static_cast<std::size_t>(annual ? days / engine::days_per_model_year : days);
  const std::size_t outputs = m.day_outputs.size();
  const std::size_t k = names.size();
  output_array values({rows, outputs});
  output_array derivatives({rows, outputs, k});
  output_array elasticities({rows, outputs, k});
  // Each name's value, the p of its elasticities; a name of another model runs nothing below.
  std::vector<double> inputs;
  for (const std::string& n : names) {
    // `index_of` gives the size of the list for a name it does not find, so a smaller result means
    // found. An unknown name gets 0.0 to keep `inputs` in step with `names`; the engine's failure
    // text then raises the error further down.
    const bool known = engine::index_of(m.parameters, n) < m.parameters.size() ||
                       engine::index_of(m.pools, n) < m.pools.size();
    inputs.push_back(known ? engine::sensitivity_input_value(
                                 m, std::span<const double>(parameters.data(), m.parameters.size()),
                                 std::span<const double>(initial.data(), m.pools.size()), n)
                           : 0.0);
  }
  // The three pointers are taken while the GIL is held, because the callback that writes through
  // them runs without it.
  double* v = values.mutable_data();
  double* d = derivatives.mutable_data();
  double* e = elasticities.mutable_data();
  engine::sensitivity_outcome outcome;
  {
    py::gil_scoped_release released;
    // The request holds views and a pointer to `forcing`, not copies, so the arrays, `forcing` and
    // `names` must stay unchanged until the run returns.
    const engine::sensitivity_request rq{
        g, std::span<const double>(parameters.data(), m.parameters.size()),
        std::span<const double>(initial.data(), m.pools.size()), &forcing, {days, annual, 0}, names};
    outcome = engine::run_with_sensitivity(
        rq, [&](std::int64_t number, std::span<const double> row, std::span<const double> slopes) {
          // The driver numbers its rows from 1, while the arrays start at 0.
          const std::size_t r = static_cast<std::size_t>(number - 1);
          for (std::size_t c = 0; c < outputs; ++c) {
            v[r * outputs + c] = row[c];
            for (std::size_t j = 0; j < k; ++j) {
              // The slopes of one output lie side by side, one per name. With 21 outputs and 2
              // names, the second name's slope of output 3 in row 1 is at (1 * 21 + 3) * 2 + 1 =
              // 49.
              const std::size_t at = (r * outputs + c) * k + j;
              d[at] = slopes[c * k + j];
              // An elasticity is the relative form of a slope and therefore needs the input's
              // value and the output's value of this same row. In the usual sense, a slope of 2 at
              // an input of 3 and an output of 12 is 2 * 3 / 12 = 0.5. `inputs` must be in the
              // order of `names`.
              e[at] = engine::elasticity(slopes[c * k + j], inputs[j], row[c]);
            }
          }
        });
  }
  // Tested before the result vectors are copied, so a failed run raises and its partly filled
  // arrays are not returned.
  if (!outcome.failure.empty()) throw py::value_error("sensitivity: " + outcome.failure);
  output_array end_state(static_cast<py::ssize_t>(m.pools.size()));
  output_array end_derivatives({m.pools.size(), k});
  std::copy(outcome.end_state.begin(), outcome.end_state.end(), end_state.mutable_data());
  // The vector is copied as it lies, so it has to be in the order of the array's shape: the K
  // slopes of the first pool, then those of the next.
  std::copy(outcome.end_derivatives.begin(), outcome.end_derivatives.end(),
            end_derivatives.mutable_data());
  const engine::carbon_budget& b = outcome.budget;
  py::dict by_site;
  for (const engine::branch_switch_count& s : outcome.switches_by_site) {
    by_site[py::str(std::string(s.site))] = s.switches;
  }
  py::dict out;
  out["values"] = values;
  out["derivatives"] = derivatives;
  out["elasticities"] = elasticities;
  out["end_state"] = end_state;
  out["end_derivatives"] = end_derivatives;
  // A vector becomes a Python list through pybind11/stl.h, so this budget is a plain list of six
  // numbers, not an array as in the functions for many columns.
  out["budget"] = std::vector<double>{b.start_stock, b.end_stock, b.input, b.leached, b.respired,
                                      b.removed_twice};
  out["branch_switches"] = outcome.branch_switches;
  out["branch_switches_by_site"] = by_site;
  return out;
}

// d equilibrium / d name for one column (engine::spinup_sensitivity): values (5, K), or
// raises ValueError with the engine's reason.
output_array equilibrium_sensitivity(const std::string& name, const input_array& parameters,
                                     const input_array& equilibrium, const input_array& temperature,
                                     const input_array& moisture, const input_array& carbon_input,
                                     const std::vector<std::string>& names) {
  const generation g = generation_named(name);
  const engine::model_description& m = engine::describe(g);
  if (extent(parameters, 0) != m.parameters.size() || extent(equilibrium, 0) != m.pools.size()) {
    throw py::value_error("parameters or equilibrium: expected one column");
  }
  // Must be the cycle for which `equilibrium` was found: the derivatives are those of that
  // periodic state, and another forcing has another equilibrium.
  engine::forcing_series cycle;
  for (py::ssize_t t = 0; t < temperature.shape(0); ++t) {
    cycle.days.push_back({temperature.data()[t], moisture.data()[t], carbon_input.data()[t]});
  }
  engine::equilibrium_sensitivity s;
  {
    py::gil_scoped_release released;
    s = engine::spinup_sensitivity(g, std::span<const double>(parameters.data(), m.parameters.size()),
                                   std::span<const double>(equilibrium.data(), m.pools.size()),
                                   cycle, names);
  }
  // The failure text decides whether `values` may be used, so it is tested before the copy. The
  // values lie pool by pool, with one number per name.
  if (!s.failure.empty()) throw py::value_error("sensitivity: " + s.failure);
  output_array values({m.pools.size(), names.size()});
  std::copy(s.values.begin(), s.values.end(), values.mutable_data());
  return values;
}

// Works in two stages. The columns are spun up one after another on the calling thread without the
// GIL, each leaving an engine result in a vector; then, with the GIL back, the results are spread
// over one array per figure. A column that fails does not stop the ones after it.
py::dict spinup_columns(const std::string& name, const input_array& parameters,
                        const std::optional<input_array>& initial, const input_array& temperature,
                        const input_array& moisture, const input_array& carbon_input,
                        double tolerance, std::int64_t max_year_maps, const std::string& method,
                        bool keep_zero_microbes) {
  const generation g = generation_named(name);
  const engine::model_description& m = engine::describe(g);
  if (parameters.ndim() != 2) throw py::value_error("parameters: expected a 2-d array");
  const std::size_t columns = extent(parameters, 0);
  const std::size_t pools = m.pools.size();
  require_shape(parameters, "parameters", columns, m.parameters.size());
  if (initial) require_shape(*initial, "initial", columns, pools);
  if (temperature.ndim() != 2) throw py::value_error("temperature: expected a 2-d array");
  const std::size_t forcing_days = extent(temperature, 1);
  require_shape(temperature, "temperature", columns, forcing_days);
  require_shape(moisture, "moisture", columns, forcing_days);
  require_shape(carbon_input, "carbon_input", columns, forcing_days);
  // Settings that are not assigned below keep the engine's defaults.
  engine::spinup_settings settings;
  settings.tolerance = tolerance;
  settings.max_year_maps = max_year_maps;
  settings.keep_zero_microbes = keep_zero_microbes;
  // The names are compared exactly, so "Anderson" with a capital is refused. The check comes
  // before the first column runs, so a misspelt method costs no computing time.
  if (method == "anderson") {
    settings.method = engine::spinup_method::anderson;
  } else if (method == "brute") {
    settings.method = engine::spinup_method::brute;
  } else {
    throw py::value_error("method: '" + method + "' (expected 'anderson' or 'brute')");
  }

  // Sized beforehand so that column c stores its result at index c.
  std::vector<engine::spinup_result> results(columns);
  const double* p = parameters.data();
  // The null pointer records that no start was given. The loop then passes an empty span, which
  // asks the engine for its neutral start.
  const double* s0 = initial ? initial->data() : nullptr;
  const double* st = temperature.data();
  const double* sw = moisture.data();
  const double* npp = carbon_input.data();
  {
    py::gil_scoped_release released;
    // One buffer serves all the columns: its length is the same for each, every record is
    // overwritten before the next call, and a result is complete when `spinup` returns.
    engine::forcing_series cycle;
    cycle.days.resize(forcing_days);
    for (std::size_t c = 0; c < columns; ++c) {
      for (std::size_t t = 0; t < forcing_days; ++t) {
        const std::size_t k = c * forcing_days + t;
        cycle.days[t] = {st[k], sw[k], npp[k]};
      }
      results[c] = engine::spinup(
          g, std::span<const double>(p + c * m.parameters.size(), m.parameters.size()),
          s0 != nullptr ? std::span<const double>(s0 + c * pools, pools) : std::span<const double>(),
          cycle, settings);
    }
  }

  output_array state({columns, pools});
  // The four arrays are constructed separately on purpose. Copying an `array_t` copies a reference
  // to the same numpy array, so four copies of one array would overwrite each other's figures.
  std::array<output_array, 4> per_pool{output_array({columns, pools}), output_array({columns, pools}),
                                       output_array({columns, pools}), output_array({columns, pools})};
  py::array_t<bool> converged(static_cast<py::ssize_t>(columns));
  py::array_t<bool> noise_floor(static_cast<py::ssize_t>(columns));
  py::array_t<std::int64_t> year_maps(static_cast<py::ssize_t>(columns));
  py::array_t<std::int64_t> jacobian_maps(static_cast<py::ssize_t>(columns));
  py::array_t<std::int64_t> lane_maps(static_cast<py::ssize_t>(columns));
  py::array_t<std::int64_t> answer_maps(static_cast<py::ssize_t>(columns));
  py::array_t<std::int64_t> restarts(static_cast<py::ssize_t>(columns));
  py::array_t<std::int64_t> fallbacks(static_cast<py::ssize_t>(columns));
  py::array_t<std::int64_t> verification_years(static_cast<py::ssize_t>(columns));
  constexpr std::size_t figure_count = 11;
  // Entry f names the figure at place f of `values` in the loop below. The two lists are tied by
  // position alone, so a figure added or moved in one must be added or moved in the other, and
  // `figure_count` adjusted.
  const char* figure_names[figure_count] = {
      "tolerance", "annual_input", "max_relative_residual", "max_relative_error",
      "spectral_radius", "e_folding_years", "noise_floor_value", "brute_force_years",
      "largest_yearly_change", "verification_drift", "wall_seconds"};
  std::vector<output_array> figures;
  // `emplace_back` makes a new array for each figure, so that no two figures share a buffer.
  for (std::size_t f = 0; f < figure_count; ++f) figures.emplace_back(std::vector<std::size_t>{columns});
  py::list verdicts, failures, warnings;
  for (std::size_t c = 0; c < columns; ++c) {
    const engine::spinup_result& r = results[c];
    for (std::size_t i = 0; i < pools; ++i) {
      // A result without a state gives NaN here, which keeps the row number equal to the column
      // number.
      state.mutable_at(c, i) = i < r.state.size() ? r.state[i] : std::nan("");
      // Tested apart from the state because the two vectors have their own lengths: a result may
      // hold a state and no pool figures, and then only the latter become NaN.
      const bool have = i < r.pools.size();
      per_pool[0].mutable_at(c, i) = have ? r.pools[i].residual : std::nan("");
      per_pool[1].mutable_at(c, i) = have ? r.pools[i].relative_residual : std::nan("");
      per_pool[2].mutable_at(c, i) = have ? r.pools[i].estimated_error : std::nan("");
      per_pool[3].mutable_at(c, i) = have ? r.pools[i].relative_estimated_error : std::nan("");
    }
    converged.mutable_at(c) = r.converged;
    noise_floor.mutable_at(c) = r.noise_floor;
    year_maps.mutable_at(c) = r.year_maps;
    jacobian_maps.mutable_at(c) = r.jacobian_maps;
    lane_maps.mutable_at(c) = r.lane_maps;
    answer_maps.mutable_at(c) = r.answer_maps;
    restarts.mutable_at(c) = r.restarts;
    fallbacks.mutable_at(c) = r.fallbacks;
    verification_years.mutable_at(c) = r.verification_years;
    const double values[figure_count] = {
        r.tolerance, r.annual_input, r.max_relative_residual, r.max_relative_error,
        r.spectral_radius, r.e_folding_years, r.noise_floor_value, r.brute_force_years,
        r.largest_yearly_change, r.verification_drift, r.wall_seconds};
    for (std::size_t f = 0; f < figure_count; ++f) figures[f].mutable_at(c) = values[f];
    verdicts.append(std::string(engine::verdict_name(r.verdict)));
    failures.append(r.failure);
    // A new list for each column: Python lists are held by reference, so one made outside the loop
    // would end up holding the warnings of all the columns and appear in each place.
    py::list notes;
    for (const std::string& w : r.warnings) notes.append(w);
    warnings.append(notes);
  }
  py::dict out;
  out["state"] = state;
  out["residual"] = per_pool[0];
  out["relative_residual"] = per_pool[1];
  out["estimated_error"] = per_pool[2];
  out["relative_estimated_error"] = per_pool[3];
  out["converged"] = converged;
  out["noise_floor"] = noise_floor;
  out["year_maps"] = year_maps;
  out["jacobian_maps"] = jacobian_maps;
  out["lane_maps"] = lane_maps;
  out["answer_maps"] = answer_maps;
  out["restarts"] = restarts;
  out["fallbacks"] = fallbacks;
  out["verification_years"] = verification_years;
  // The figures become keys of the dict under the names in the table above, so renaming an entry
  // there changes what Python sees.
  for (std::size_t f = 0; f < figure_count; ++f) out[figure_names[f]] = figures[f];
  out["verdict"] = verdicts;
  out["failure"] = failures;
  out["warnings"] = warnings;
  return out;
}

// The indices of a study from its run table's and summary's texts, as lists by column:
//   sensitivity_indices(runs_csv, "runs.csv", summary_csv, "summary.csv", 1000, 0.95, 1)
//     -> {"output": [...], "parameter": [...], "index": [...], "value": array, ...}
py::dict sensitivity_indices(const std::string& runs, const std::string& runs_name,
                             const std::string& summary, const std::string& summary_name,
                             std::size_t resamples, double confidence, std::uint64_t seed) {
  // Written as a negation so that NaN is refused too, as its comparisons are false. The level is a
  // fraction: 0.95 passes, while 95, 0 and 1 do not.
  if (!(confidence > 0.0 && confidence < 1.0)) {
    throw py::value_error("confidence: expected a level between 0 and 1");
  }
  // The two texts are parsed in turn and the first error ends the call, so a caller with faults in
  // both hears of the run table first. The names passed along with the texts let a message say
  // which table it means.
  const auto inputs = engine::parse_study_inputs(runs, runs_name);
  if (!inputs) throw py::value_error(inputs.error);
  const auto outputs = engine::parse_study_outputs(summary, summary_name);
  if (!outputs) throw py::value_error(outputs.error);
  const auto indices = engine::sensitivity_indices(*inputs.value, *outputs.value, {resamples, confidence, seed});
  if (!indices) throw py::value_error(indices.error);
  // A reference into `indices`, which must stay alive and unmoved until the dict has been filled.
  const std::vector<engine::index_estimate>& estimates = indices.value->estimates;
  const std::size_t n = estimates.size();
  py::list output, parameter, index;
  output_array value(static_cast<py::ssize_t>(n)), low(static_cast<py::ssize_t>(n)),
      high(static_cast<py::ssize_t>(n));
  py::array_t<std::int64_t> samples(static_cast<py::ssize_t>(n));
  // The lists and arrays are columns of one table: position i in each belongs to the same
  // estimate, so an item must be added to all of them in the same pass.
  for (std::size_t i = 0; i < n; ++i) {
    const engine::index_estimate& e = estimates[i];
    output.append(e.output);
    parameter.append(e.parameter);
    index.append(e.index);
    value.mutable_at(i) = e.value;
    low.mutable_at(i) = e.low;
    high.mutable_at(i) = e.high;
    samples.mutable_at(i) = static_cast<std::int64_t>(e.samples);
  }
  py::dict d;
  d["output"] = output;
  d["parameter"] = parameter;
  d["index"] = index;
  d["value"] = value;
  d["low"] = low;
  d["high"] = high;
  d["samples"] = samples;
  d["design"] = indices.value->design;
  d["units"] = indices.value->units;
  d["units_used"] = indices.value->units_used;
  return d;
}

// The fit of calibrate fit from its files, as plain Python values; a refused input raises
// ValueError with the reader's located line.
py::dict calibrate_fit(const std::string& model, const std::string& parameters,
                       const std::string& forcing, const std::string& initial,
                       const std::string& observations, const std::string& ranges,
                       const std::string& sites, std::int64_t days, bool repeat_forcing,
                       std::size_t starts, std::uint64_t seed, std::size_t threads,
                       const std::string& loss, std::int64_t max_jacobians) {
  // The loss, the starts and the limit on Jacobians are checked before any file is read, so a bad
  // setting is reported at once. The files are then loaded and fitted in one stretch without the
  // GIL.
  engine::calibration_files files;
  files.model = generation_named(model);
  files.parameters = parameters;
  files.forcing = forcing;
  files.initial = initial;
  files.observations = observations;
  files.ranges = ranges;
  files.sites = sites;
  files.days = days;
  files.repeat_forcing = repeat_forcing;
  engine::fit_settings settings;
  // Writes the loss into the settings as it recognises the name, so the call both checks and
  // assigns.
  if (!engine::robust_loss_from_name(loss, settings.loss)) {
    throw py::value_error("loss: expected 'none', 'soft_l1' or 'cauchy', found '" + loss + "'");
  }
  if (starts == 0) throw py::value_error("starts: expected at least 1 start, found 0");
  if (max_jacobians < 1) throw py::value_error("max_jacobians: expected at least 1");
  settings.starts = starts;
  settings.seed = seed;
  settings.threads = threads;
  settings.max_jacobians = max_jacobians;
  // Optional because the problem is made inside the block without the GIL but read after it. There
  // are two layers to unwrap: the optional, and the loaded result, which holds either a problem or
  // an error.
  std::optional<engine::loaded<engine::calibration_problem>> problem;
  engine::fit_result r;
  {
    py::gil_scoped_release released;
    problem = engine::load_calibration(files);
    // The fit runs only on a problem that loaded; otherwise `r` stays as constructed, and the
    // error test below ends the call before it is read.
    if (*problem) r = engine::fit(*problem->value, settings);
  }
  // The order of these two tests matters, since `r` means nothing without a problem. Input that
  // cannot be used raises ValueError, while a fit that fails on usable input raises RuntimeError,
  // so Python can tell them apart.
  if (!*problem) throw py::value_error(problem->error);
  if (!r.ok) throw std::runtime_error(r.failure);
  const engine::calibration_problem& p = *problem->value;
  py::dict d;
  d["names"] = r.names;
  std::vector<bool> pools;
  // One flag per free input, in the order of the problem's own list. It tells the initial pools
  // among the fitted values from the parameters.
  for (const engine::free_input& f : p.free) pools.push_back(f.is_pool);
  d["is_pool"] = pools;
  d["theta"] = r.theta;
  d["standard_errors"] = r.standard_errors;
  d["constrained"] = r.constrained;
  d["covariance"] = r.covariance;
  d["correlation"] = r.correlation;
  d["cost"] = r.cost;
  d["chi_square"] = r.chi_square;
  d["degrees_of_freedom"] = r.degrees_of_freedom;
  d["reduced_chi_square"] = r.reduced_chi_square;
  // The index is read only now that the fit is known to have succeeded. `converged` and `stopped`
  // describe this one start, not all of them.
  const engine::start_outcome& best = r.starts[r.best_start];
  d["converged"] = best.converged;
  d["stopped"] = best.stopped;
  d["starts_reaching_best"] = r.starts_reaching_best;
  std::vector<std::int64_t> jacobians, evaluations;
  std::vector<double> start_costs;
  // The three lists have one entry per start in the order of `r.starts`, so their entries at the
  // same position describe the same start.
  for (const engine::start_outcome& s : r.starts) {
    jacobians.push_back(s.jacobians);
    evaluations.push_back(s.evaluations);
    start_costs.push_back(s.cost);
  }
  d["start_jacobians"] = jacobians;
  d["start_evaluations"] = evaluations;
  d["start_costs"] = start_costs;
  py::list directions;
  for (const engine::identified_direction& x : r.directions) {
    py::dict item;
    item["eigenvalue"] = x.eigenvalue;
    item["relative_error"] = x.relative_error;
    item["vector"] = x.vector;
    item["verdict"] = x.verdict;
    item["words"] = x.words;
    directions.append(item);
  }
  d["identifiability"] = directions;
  std::vector<std::string> variable, site;
  std::vector<std::int64_t> line;
  std::vector<double> value, sigma;
  for (const engine::observation& o : p.observations) {
    variable.push_back(o.variable);
    // An observation holds its site as an index into the problem's site list; Python gets the name
    // instead, as it does not receive that list.
    site.push_back(p.sites[o.site].name);
    line.push_back(static_cast<std::int64_t>(o.line));
    value.push_back(o.value);
    sigma.push_back(o.sigma);
  }
  d["variable"] = variable;
  d["site"] = site;
  d["line"] = line;
  d["value"] = value;
  d["sigma"] = sigma;
  d["predicted"] = r.predicted;
  d["residuals"] = r.residuals;
  d["wall_seconds"] = r.wall_seconds;
  return d;
}

}  // namespace

// The bindings of python/src/posterior_bindings.cpp.
void add_posterior_bindings(py::module_& module);

}  // namespace quillmoss::python

// The name given here must be that of the built extension file, or Python's import does not find
// the entry point. The body runs when the module is first imported, and an exception in it makes
// the import fail.
PYBIND11_MODULE(_core, module) {
  using namespace quillmoss::python;
  module.doc() = "The quillmoss engine: model descriptions and column runs over numpy arrays.";
  module.attr("version") = QUILLMOSS_VERSION;   // the CMake project's version
  add_posterior_bindings(module);
  // The `py::arg` names are what Python callers use as keywords, and they need not match the C++
  // names: the first parameter is `name` there and "model" here. They are matched by position, so
  // their order must follow the function's parameters.
  module.def("describe", &describe, py::arg("model"),
             "The pools, parameters and day outputs of a model ('gen2' or 'gen1').");
  module.def("run_columns", &run_columns, py::arg("model"), py::arg("parameters"),
             py::arg("initial"), py::arg("temperature"), py::arg("moisture"),
             py::arg("carbon_input"), py::arg("days"), py::arg("annual"),
             "Runs independent columns; returns (values, end_state, budget).");
  module.def("day_budgets", &day_budgets, py::arg("model"), py::arg("outputs"),
             py::arg("carbon_input"),
             "Each day's input, leached, respired and removed_twice from its day outputs.");
  module.def("ensemble_columns", &ensemble_columns, py::arg("model"), py::arg("parameters"),
             py::arg("initial"), py::arg("forcings"), py::arg("forcing_index"), py::arg("days"),
             py::arg("annual"), py::arg("threads"), py::arg("series"),
             "Runs many members on worker threads through the engine's ensemble driver.");
  // `initial` has no default and must be passed, but None is accepted because the C++ parameter is
  // a `std::optional`, which pybind11/stl.h converts.
  module.def("spinup_columns", &spinup_columns, py::arg("model"), py::arg("parameters"),
             py::arg("initial"), py::arg("temperature"), py::arg("moisture"),
             py::arg("carbon_input"), py::arg("tolerance"), py::arg("max_year_maps"),
             py::arg("method"), py::arg("keep_zero_microbes"),
             "Spins independent columns up through the engine's spin-up driver.");
  module.def("sensitivity_names", &sensitivity_names, py::arg("model"), py::arg("names"),
             "The names of a --sensitivity list, each once; ValueError for an unknown one.");
  // `names` takes a sequence of strings. pybind11 does not convert a bare string to a vector, so a
  // single name has to be passed as ["mic"], which is the form that `sensitivity_names` returns.
  module.def("run_sensitivity", &run_sensitivity, py::arg("model"), py::arg("parameters"),
             py::arg("initial"), py::arg("temperature"), py::arg("moisture"),
             py::arg("carbon_input"), py::arg("days"), py::arg("annual"), py::arg("names"),
             "One column with derivatives by `names`: values, derivatives, elasticities, ...");
  module.def("equilibrium_sensitivity", &equilibrium_sensitivity, py::arg("model"),
             py::arg("parameters"), py::arg("equilibrium"), py::arg("temperature"),
             py::arg("moisture"), py::arg("carbon_input"), py::arg("names"),
             "d equilibrium / d name by implicit differentiation: (pools, names).");
  // With the default, the forcing is checked as that of an ordinary run; a caller about to spin up
  // has to pass True for the length of the cycle to be judged.
  module.def("check_run", &check_run, py::arg("model"), py::arg("parameters"),
             py::arg("temperature"), py::arg("moisture"), py::arg("carbon_input"),
             py::arg("days"), py::arg("spinup_cycle") = false,
             "The engine's check of one column's inputs: None or the first problem.");
  module.def("first_non_finite", &first_non_finite, py::arg("model"), py::arg("parameters"),
             py::arg("state"), py::arg("temperature"), py::arg("moisture"),
             py::arg("carbon_input"), py::arg("days"),
             "Why a run of one column is not finite (the ensemble's words), or None.");
  module.def("check_values", &check_values, py::arg("model"), py::arg("parameters"),
             py::arg("state"),
             "The engine's check of negative rates and pools: None or the line refusing one.");
  // The engine's function is bound directly, without a wrapper in this module, so its answer is
  // the one the engine itself works with.
  module.def("whole_model_years", &quillmoss::engine::whole_model_years, py::arg("days"),
             "True when a spin-up cycle of this many days is a whole number of model years.");
  module.def("usable_cores", &quillmoss::engine::usable_cores,
             "The cores this process may run on (its CPU affinity), as the engine counts them.");
  module.def("load_parameters", &load_parameters, py::arg("model"), py::arg("path"),
             "Reads a TOML or positional parameter file: (values, '') or (None, error).");
  module.def("load_initial_state", &load_initial_state, py::arg("model"), py::arg("path"),
             "Reads a TOML or positional initial-state file: (pools, '') or (None, error).");
  // The empty default of `select` takes the branch of `load_forcing` that parses no selection.
  module.def("load_forcing", &load_forcing, py::arg("path"), py::arg("select") = "",
             "Reads a forcing CSV, NetCDF (at the column `select` chooses, as --select) or the "
             "programs' one-year file: ((days, repeats, carried), '') or (None, error).");
  module.def("load_scenario", &load_scenario, py::arg("path"),
             "Reads a scenario TOML: ((changes, json), '') or (None, error).");
  module.def("apply_scenario", &apply_scenario, py::arg("changes"), py::arg("temperature"),
             py::arg("moisture"), py::arg("carbon_input"), py::arg("days"),
             "The forcing of `days` run days of each column (C, T) changed by the scenario: "
             "three arrays (C, days).");
  module.def("sensitivity_indices", &sensitivity_indices, py::arg("runs"), py::arg("runs_name"),
             py::arg("summary"), py::arg("summary_name"), py::arg("resamples"),
             py::arg("confidence"), py::arg("seed"),
             "The indices of a Saltelli or Morris study from its run table's and summary's CSV "
             "texts, as columns of the long layout.");
  // The first seven arguments are all strings, so two `py::arg` names in the wrong order would
  // compile and send one file's path to another's reader.
  module.def("calibrate_fit", &calibrate_fit, py::arg("model"), py::arg("parameters"),
             py::arg("forcing"), py::arg("initial"), py::arg("observations"), py::arg("ranges"),
             py::arg("sites"), py::arg("days"), py::arg("repeat_forcing"), py::arg("starts"),
             py::arg("seed"), py::arg("threads"), py::arg("loss"), py::arg("max_jacobians"),
             "The fit of quillmoss calibrate fit from its files, as plain values.");
}
