// quillmoss calibrate predict: an ensemble over posterior draws, written as quantile bands.
#include <netcdf.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "cli/cf_metadata.hpp"
#include "cli/math_provenance.hpp"
#include "cli/netcdf_output.hpp"
#include "cli/options.hpp"
#include "cli/posterior_file.hpp"
#include "engine/calibration.hpp"
#include "engine/ensemble.hpp"
#include "engine/quantile_bands.hpp"
#include "shared/atomic_output.hpp"

namespace quillmoss::cli {
namespace {

// Runs the model once for each chosen posterior draw and reduces the runs to quantiles for every
// output and time step, stored in a NetCDF file. Options are checked first, then the inputs are
// read and each posterior coordinate is matched to a parameter or pool. The ensemble hook copies
// each member's series into one row of a shared matrix, failed rows are dropped, and quantiles are
// taken down the columns. Several flat arrays carry the results between these steps, so their
// index order must agree wherever they are filled and read.
constexpr const char* command = "calibrate predict";
// The name of the coordinate a posterior may hold for the AR(1) error model: not an input of
// the model, so a prediction leaves it out.
constexpr std::string_view error_model_name = "ar1_coefficient";
constexpr std::string_view total_carbon = "total_carbon";

// Empty pieces are kept: "0.5," gives "0.5" and "", and an empty text gives one empty piece.
// Callers thus see a stray comma as a bad entry instead of having it silently ignored.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// A quantity the bands hold: a day output, or the sum of the pools.
struct band_variable {
  std::string name;
  std::string units;
  std::string long_name;
  std::size_t output = 0;   // day output index; unused for total_carbon
  bool total = false;
};

// Where each posterior coordinate goes in a member: a parameter, a pool, or nowhere.
struct placement {
  std::size_t parameter = SIZE_MAX;
  std::size_t pool = SIZE_MAX;
};

using netcdf::put_text;
using netcdf::ready_hdf5;

// Everything write_bands needs, gathered so that writing does no model work. The variables and
// instants vectors run in parallel, as do the four observed_ vectors, and values must hold
// variables × quantiles × lines numbers, since the writer takes its block sizes from those counts.
struct bands_file {
  std::vector<double> quantiles;
  std::vector<band_variable> variables;
  std::size_t lines = 0;
  bool annual = false;
  std::vector<double> values;   // [variable][quantile][line]
  std::size_t members = 0;
  std::size_t members_failed = 0;
  std::string posterior;
  std::string model;
  calendar_day origin;          // the first day of the time axis
  std::vector<bool> instants;   // of each variable: a pool (or their total) at the end of a day
  // The observations beside the bands: the band each belongs to (a `mean:` prefix dropped),
  // its year or day, value and sigma.
  std::vector<std::string> observed_variable;
  std::vector<double> observed_at;
  std::vector<double> observed_value;
  std::vector<double> observed_sigma;
};

// Adds the observations to a file whose bands are already written, so it must go back into define
// mode before adding a dimension and leave it again before storing data. With no observations the
// file gets neither the dimension nor the variables. The first error is kept in status and every
// later NetCDF call is skipped.
int put_observations(int ncid, const bands_file& b) {
  if (b.observed_variable.empty()) return NC_NOERR;
  int dim = -1;
  int status = nc_redef(ncid);
  if (status == NC_NOERR) status = nc_def_dim(ncid, "observation", b.observed_variable.size(), &dim);
  int vars[4] = {-1, -1, -1, -1};
  if (status == NC_NOERR) status = nc_def_var(ncid, "observed_variable", NC_STRING, 1, &dim, &vars[0]);
  const char* names[] = {"observed_at", "observed_value", "observed_sigma"};
  for (int k = 0; k < 3 && status == NC_NOERR; ++k) status = nc_def_var(ncid, names[k], NC_DOUBLE, 1, &dim, &vars[k + 1]);
  if (status == NC_NOERR) status = put_text(ncid, vars[1], "long_name", b.annual ? "year of the observation" : "day of the observation (the last of a period)");
  if (status == NC_NOERR) status = nc_enddef(ncid);
  // These pointers borrow the strings held in b, which must stay unchanged until nc_put_var_string
  // has returned.
  std::vector<const char*> texts;
  for (const std::string& t : b.observed_variable) texts.push_back(t.c_str());
  if (status == NC_NOERR) status = nc_put_var_string(ncid, vars[0], texts.data());
  if (status == NC_NOERR) status = nc_put_var_double(ncid, vars[1], b.observed_at.data());
  if (status == NC_NOERR) status = nc_put_var_double(ncid, vars[2], b.observed_value.data());
  if (status == NC_NOERR) status = nc_put_var_double(ncid, vars[3], b.observed_sigma.data());
  return status;
}

// Returns false with a message in error, or true once the file has been committed under path. The
// NetCDF library writes to the replacement's own path, and commit is reached only after every
// write and the close have succeeded. Once the file is open, errors do not return at once: status
// holds the first one and the remaining calls are skipped, so that the single nc_close below is
// still reached.
bool write_bands(const std::string& path, const bands_file& b, std::string& error) {
  ready_hdf5();
  file_replacement out;
  std::string why;
  if (!out.begin(path, why)) {
    error = path + ": cannot create (" + why + ")";
    return false;
  }
  int ncid = -1;
  int status = nc_create(out.reopen_path().c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid);
  if (status != NC_NOERR) {
    error = path + ": cannot create (" + nc_strerror(status) + ")";
    return false;
  }
  // The time axis of the project's other files: day d spans [d - 1, d] and is stored at
  // d - 0.5; year y spans [365 (y - 1), 365 y], stored at its middle, with `year` beside it.
  int q_dim = -1;
  int step_dim = -1;
  int bounds_dim = -1;
  int q_var = -1;
  int step_var = -1;
  int bounds_var = -1;
  int year_var = -1;
  status = nc_def_dim(ncid, "quantile", b.quantiles.size(), &q_dim);
  if (status == NC_NOERR) status = nc_def_dim(ncid, "time", b.lines, &step_dim);
  if (status == NC_NOERR) status = nc_def_dim(ncid, "nv", 2, &bounds_dim);
  if (status == NC_NOERR) status = nc_def_var(ncid, "quantile", NC_DOUBLE, 1, &q_dim, &q_var);
  if (status == NC_NOERR) status = put_text(ncid, q_var, "long_name", "probability of the quantile across the posterior draws");
  if (status == NC_NOERR) status = nc_def_var(ncid, "time", NC_DOUBLE, 1, &step_dim, &step_var);
  if (status == NC_NOERR) status = put_text(ncid, step_var, "units", time_units(b.origin));
  if (status == NC_NOERR) status = put_text(ncid, step_var, "calendar", "noleap");
  if (status == NC_NOERR) status = put_text(ncid, step_var, "standard_name", "time");
  if (status == NC_NOERR) status = put_text(ncid, step_var, "axis", "T");
  if (status == NC_NOERR) status = put_text(ncid, step_var, "bounds", "time_bnds");
  if (status == NC_NOERR) {
    status = put_text(ncid, step_var, "long_name", b.annual ? "middle of the model year of 365 days" : "middle of the model day");
  }
  // Time comes first and the pair second, so the two bounds of a step lie next to each other,
  // which is how the bounds vector is filled further down.
  const int bounds_dims[] = {step_dim, bounds_dim};
  if (status == NC_NOERR) status = nc_def_var(ncid, "time_bnds", NC_DOUBLE, 2, bounds_dims, &bounds_var);
  if (b.annual) {
    if (status == NC_NOERR) status = nc_def_var(ncid, "year", NC_INT64, 1, &step_dim, &year_var);
    if (status == NC_NOERR) status = put_text(ncid, year_var, "units", "1");
    if (status == NC_NOERR) status = put_text(ncid, year_var, "long_name", "model year of 365 days");
  }
  std::vector<int> vars;
  // The quantile dimension varies slowest, matching the order of b.values, so each variable can be
  // written as one contiguous block.
  const int dims[] = {q_dim, step_dim};
  for (const band_variable& v : b.variables) {
    int var = -1;
    if (status == NC_NOERR) status = nc_def_var(ncid, v.name.c_str(), NC_DOUBLE, 2, dims, &var);
    if (status == NC_NOERR) status = define_fill_and_compression(ncid, var, nullptr, 0);
    if (status == NC_NOERR) status = put_text(ncid, var, "units", v.units);
    // vars.size() is the index of the current variable because exactly one id is pushed per pass,
    // even after an error. Yearly bands are of means, so there even a pool is not an instant
    // value.
    const bool instant = !b.annual && b.instants[vars.size()];
    if (status == NC_NOERR && !instant) status = put_text(ncid, var, "cell_methods", "time: mean");
    if (status == NC_NOERR && instant) status = put_text(ncid, var, "comment", "the value at the end of the day");
    if (status == NC_NOERR && b.annual) status = put_text(ncid, var, "coordinates", "year");
    if (status == NC_NOERR) {
      status = put_text(ncid, var, "long_name",
                        "quantiles across posterior draws of " + std::string(b.annual ? "the yearly mean of " : "") + v.long_name);
    }
    vars.push_back(var);
  }
  const math_provenance& math = this_process_math();
  if (status == NC_NOERR) status = put_text(ncid, NC_GLOBAL, "title", "posterior predictive bands of " + b.model);
  if (status == NC_NOERR) status = put_text(ncid, NC_GLOBAL, "Conventions", "CF-1.8");
  if (status == NC_NOERR) status = put_text(ncid, NC_GLOBAL, "history", history_line());
  if (status == NC_NOERR) status = put_text(ncid, NC_GLOBAL, "source", "quillmoss calibrate predict " QUILLMOSS_VERSION);
  if (status == NC_NOERR) status = put_text(ncid, NC_GLOBAL, "model", b.model);
  if (status == NC_NOERR) status = put_text(ncid, NC_GLOBAL, "posterior", b.posterior);
  // Copied into this type because the attribute call takes a pointer to unsigned long long, which
  // need not be the same type as size_t.
  const unsigned long long members = b.members;
  const unsigned long long failed = b.members_failed;
  if (status == NC_NOERR) status = nc_put_att_ulonglong(ncid, NC_GLOBAL, "draws", NC_UINT64, 1, &members);
  if (status == NC_NOERR) status = nc_put_att_ulonglong(ncid, NC_GLOBAL, "draws_failed", NC_UINT64, 1, &failed);
  if (status == NC_NOERR) status = put_text(ncid, NC_GLOBAL, "c_library", math.c_library);
  if (status == NC_NOERR) status = put_text(ncid, NC_GLOBAL, "cpu_level", math.cpu_level);
  if (status == NC_NOERR) status = put_text(ncid, NC_GLOBAL, "cpu_features", math.cpu_features);
  if (status == NC_NOERR) status = nc_enddef(ncid);
  if (status == NC_NOERR) status = nc_put_var_double(ncid, q_var, b.quantiles.data());
  if (status == NC_NOERR && b.lines > 0) {
    const double step_days = b.annual ? 365.0 : 1.0;
    std::vector<double> middles(b.lines);
    std::vector<double> bounds(2 * b.lines);
    // Bounds count days from the origin, starting at 0. For i = 1 a daily file gets bounds 1 and 2
    // with middle 1.5, and an annual file gets 365 and 730 with middle 547.5.
    for (std::size_t i = 0; i < b.lines; ++i) {
      bounds[2 * i] = static_cast<double>(i) * step_days;
      bounds[2 * i + 1] = static_cast<double>(i + 1) * step_days;
      middles[i] = bounds[2 * i] + step_days / 2.0;
    }
    status = nc_put_var_double(ncid, step_var, middles.data());
    if (status == NC_NOERR) status = nc_put_var_double(ncid, bounds_var, bounds.data());
    if (status == NC_NOERR && b.annual) {
      std::vector<long long> years(b.lines);
      for (std::size_t i = 0; i < b.lines; ++i) years[i] = static_cast<long long>(i + 1);
      status = nc_put_var_longlong(ncid, year_var, years.data());
    }
  }
  const std::size_t per_variable = b.quantiles.size() * b.lines;
  // Variable k starts at k * per_variable: with 3 quantiles and 10 lines, variable 2 starts at 60.
  // The test for a non-zero block keeps the loop from taking the address of an element in an empty
  // vector.
  for (std::size_t k = 0; k < vars.size() && status == NC_NOERR && per_variable > 0; ++k) {
    status = nc_put_var_double(ncid, vars[k], &b.values[k * per_variable]);
  }
  if (status == NC_NOERR) status = put_observations(ncid, b);
  // Closed whatever status holds, so the handle is released after an error too. The result of the
  // close counts as well, because the library may still write buffered data at that point; an
  // earlier error takes precedence in the message.
  const int closed = nc_close(ncid);
  if (status == NC_NOERR) status = closed;
  if (status != NC_NOERR) {
    error = path + ": cannot write (" + nc_strerror(status) + ")";
    return false;
  }
  if (!out.commit(why)) {
    error = path + ": cannot save (" + why + ")";
    return false;
  }
  return true;
}

}  // namespace

// Returns exit_completed only if every draw ran and the bands were saved. When some draws fail,
// the file is still written from the others and the status is exit_members_failed; when all fail,
// nothing is written.
int calibrate_predict_command(const calibrate_predict_options& o) {
  const std::optional<engine::generation> chosen = model_of(command, o.model, model_files(o));
  if (!chosen) return exit_bad_input;
  const engine::model_description& model = engine::describe(*chosen);
  const std::optional<long long> length =
      days_of(command, o, o.annual ? engine::days_per_model_year : 1,
              o.annual ? "at least 365 days (--annual bands are of whole years)" : "a positive number of days");
  if (!length) return exit_bad_input;
  const long long days = *length;

  // What is asked, checked before anything is read.
  std::vector<double> quantiles;
  for (const std::string& part : split_commas(o.quantiles)) {
    double q = NAN;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), q);
    // The end pointer must reach the end of the piece, so "0.5x" is refused although it starts
    // with a number. The range test is written as a negation so that "nan", which from_chars
    // accepts, is refused too.
    if (ec != std::errc() || end != part.data() + part.size() || !(q >= 0.0 && q <= 1.0)) {
      return refuse(command, exit_bad_input,
                    "--quantiles: expected probabilities from 0 to 1 separated by commas, found '" + part + "'");
    }
    quantiles.push_back(q);
  }
  std::vector<band_variable> variables;
  const std::vector<std::string> wanted =
      o.variables.empty() ? std::vector<std::string>{} : split_commas(o.variables);
  if (wanted.empty()) {
    // The default set is the total and one band per pool. The loop takes the first day outputs to
    // be the pools in their own order, and the total borrows the units of the first pool, so the
    // pools must share one unit.
    variables.push_back({std::string(total_carbon), std::string(model.pools[0].units), "total carbon of the pools", 0, true});
    for (std::size_t k = 0; k < model.pools.size(); ++k) {
      const engine::quantity& q = model.day_outputs[k];
      variables.push_back({std::string(q.name), std::string(q.units), std::string(q.long_name), k, false});
    }
  }
  for (const std::string& name : wanted) {
    // Handled before the lookup because the total is computed here from the pools; its output
    // index of 0 is only a filler that the total flag overrides.
    if (name == total_carbon) {
      variables.push_back({name, std::string(model.pools[0].units), "total carbon of the pools", 0, true});
      continue;
    }
    const std::size_t k = engine::index_of(model.day_outputs, name);
    if (k == model.day_outputs.size()) {
      return refuse(command, exit_bad_input,
                    "--variables: '" + name + "' is neither a day output of " + std::string(model.name) +
                        " nor total_carbon");
    }
    const engine::quantity& q = model.day_outputs[k];
    variables.push_back({name, std::string(q.units), std::string(q.long_name), k, false});
  }
  if (o.draws == 0) return refuse(command, exit_bad_input, "--draws: expected a positive number of draws, found 0");
  {
    // "spinup" is a keyword and not a file, so an empty path is passed in its place.
    const named_input inputs[] = {{"posterior", o.posterior}, {"parameter", o.parameters},
                                  {"forcing", o.forcing},
                                  {"initial-state", o.initial == "spinup" ? std::string() : o.initial}};
    const named_output outputs[] = {{"--output", o.output}};
    if (const int status = refuse_output_over_input(command, "prediction", inputs, outputs);
        status != exit_completed) {
      return status;
    }
  }

  auto posterior = read_posterior(o.posterior);
  if (!posterior) return refuse_input(posterior.error);
  const posterior_record& post = *posterior.value;
  // Coordinates are matched by name further down, so draws of another model are stopped here,
  // before a shared name could let them through.
  if (post.model != model.name) {
    return refuse(command, exit_bad_input,
                  o.posterior + ": draws of " + post.model + ", but the prediction runs " + std::string(model.name));
  }
  auto parameters = engine::load_parameters(model, o.parameters);
  if (!parameters) return refuse_input(parameters.error);
  const bool spun_up = o.initial == "spinup";
  // Stays at zero under spinup, when no initial-state file is read, but still has one value per
  // pool so that every member has a state of the right length.
  std::vector<double> initial(model.pools.size(), 0.0);
  if (!spun_up) {
    auto loaded = engine::load_initial_state(model, o.initial);
    if (!loaded) return refuse_input(loaded.error);
    initial = *loaded.value;
  }
  auto forcing = engine::load_forcing(o.forcing);
  if (!forcing) return refuse_input(forcing.error);
  const calendar_day_parse start = time_axis_start("", o.forcing, &*forcing.value, 0);
  if (!start.day) return refuse_input(start.problem);
  const calendar_day origin = *start.day;
  // A run of 730 days over 365 days of forcing is refused unless the forcing repeats by design or
  // repetition was asked for. Forcing longer than the run is accepted.
  if (!forcing.value->repeats_by_design && !o.repeat_forcing &&
      forcing.value->series.days.size() < static_cast<std::size_t>(days)) {
    return refuse(command, exit_bad_input,
                  o.forcing + ": " + std::to_string(forcing.value->series.days.size()) +
                      " days of forcing for a run of " + std::to_string(days) + " (give --repeat-forcing to repeat it)");
  }

  // Observations are only parsed and carried into the output beside the bands; they change neither
  // the members nor the quantiles. The parser is given a single site built from this prediction's
  // own inputs.
  std::vector<engine::observation> observed;
  if (!o.observations.empty()) {
    auto text = engine::read_whole_file(o.observations, engine::input_kind::observations);
    if (!text) return refuse_input(text.error);
    engine::calibration_site site;
    site.forcing_path = o.forcing;
    site.forcing = forcing.value->series;
    site.parameters = *parameters.value;
    site.spinup = spun_up;
    if (!spun_up) site.initial = initial;
    const std::vector<engine::calibration_site> sites = {site};
    auto parsed = engine::parse_observations({*chosen, days, sites}, *text.value, o.observations);
    if (!parsed) return refuse_input(parsed.error);
    observed = std::move(*parsed.value);
  }

  // places[j] belongs to coordinate j of every draw's point. A name is looked up among the
  // parameters before the pools, and one found in neither is refused, so no free input is dropped
  // unnoticed.
  std::vector<placement> places(post.parameters.size());
  for (std::size_t j = 0; j < post.parameters.size(); ++j) {
    const std::string& name = post.parameters[j];
    if (name == error_model_name) continue;
    const std::size_t p = engine::index_of(model.parameters, name);
    const std::size_t s = engine::index_of(model.pools, name);
    if (p < model.parameters.size()) {
      places[j].parameter = p;
    } else if (s < model.pools.size()) {
      if (spun_up) {
        return refuse(command, exit_bad_input,
                      o.posterior + ": the pool " + name + " is free, but --initial spinup replaces every pool by the equilibrium; give an initial-state file");
      }
      places[j].pool = s;
    } else {
      return refuse(command, exit_bad_input,
                    o.posterior + ": free input '" + name + "' is neither a parameter nor a pool of " + std::string(model.name));
    }
  }

  // Draws spread evenly over the post-warm-up draws, draw by draw and chain by chain.
  const std::size_t first = post.warmup_draws * post.chains();
  const std::size_t available = post.draws.size() - first;
  if (available == 0) return refuse(command, exit_bad_input, o.posterior + ": no draws after the warm-up");
  const std::size_t count = std::min(o.draws, available);
  std::vector<engine::ensemble_member> members(count);
  for (std::size_t m = 0; m < count; ++m) {
    // Multiplying before dividing spreads the picks over the whole range, and count never exceeds
    // available, so no draw is picked twice. With 2 chains, 5 warm-up draws and 10 entries after
    // them, 3 members take entries 10, 13 and 16, labelled chain0-draw5, chain1-draw6 and
    // chain0-draw8. The draw number in a label therefore counts the warm-up draws.
    const std::size_t index = first + m * available / count;
    const engine::chain_draw& d = post.draws[index];
    engine::ensemble_member& member = members[m];
    member.label = "chain" + std::to_string((index - first) % post.chains()) + "-draw" +
                   std::to_string(index / post.chains());
    // The files supply every value first and the draw then overwrites only its own coordinates, so
    // inputs that were not free in the calibration keep their file values.
    member.parameters = *parameters.value;
    member.initial_state = initial;
    for (std::size_t j = 0; j < places.size(); ++j) {
      if (places[j].parameter != SIZE_MAX) member.parameters[places[j].parameter] = d.point[j];
      if (places[j].pool != SIZE_MAX) member.initial_state[places[j].pool] = d.point[j];
    }
  }

  // Integer division drops an incomplete last year: 800 days give 2 annual lines.
  const std::size_t lines = static_cast<std::size_t>(o.annual ? days / engine::days_per_model_year : days);
  const std::size_t width = variables.size() * lines;
  // One row per member and, within a row, one run of lines per variable. The size is fixed up
  // front so that the hook can place a row by member number, whatever order the members arrive in.
  std::vector<double> kept(count * width, NAN);
  std::vector<bool> ran(count, false);
  engine::ensemble_hooks hooks;
  // The incoming values are ordered by output and then line, with series.lines as the stride. The
  // total is the sum of the first pools.size() outputs on that line, which again relies on the
  // pools leading the day outputs.
  hooks.series = [&](std::size_t member, const engine::member_series& series) {
    ran[member] = true;
    for (std::size_t v = 0; v < variables.size(); ++v) {
      for (std::size_t i = 0; i < lines; ++i) {
        double value = 0.0;
        if (variables[v].total) {
          for (std::size_t k = 0; k < model.pools.size(); ++k) value += series.values[k * series.lines + i];
        } else {
          value = series.values[variables[v].output * series.lines + i];
        }
        kept[member * width + v * lines + i] = value;
      }
    }
  };
  engine::ensemble_settings settings{{days, o.annual, 0}, o.threads};
  if (spun_up) settings.spinup = engine::spinup_settings{};
  const std::vector<engine::forcing_series> forcings = {forcing.value->series};
  const std::vector<engine::member_summary> summaries =
      engine::run_ensemble(*chosen, members, forcings, settings, hooks);

  // Only the members that ran to a finite end count.
  std::vector<double> good;
  std::size_t failed = 0;
  for (std::size_t m = 0; m < count; ++m) {
    // Both conditions are needed: a member may have delivered a series and still be reported as
    // failed, or have no series at all, which would leave its row full of NaN. Rows that pass are
    // packed together, so good holds a whole number of rows of the given width.
    if (!summaries[m].ok() || !ran[m]) {
      ++failed;
      continue;
    }
    good.insert(good.end(), kept.begin() + static_cast<std::ptrdiff_t>(m * width),
                kept.begin() + static_cast<std::ptrdiff_t>((m + 1) * width));
  }
  if (good.empty()) {
    return refuse(command, exit_members_failed, "every one of the " + std::to_string(count) +
                                                    " draws failed (first: " + summaries[0].failure + ")");
  }
  const std::vector<double> q = engine::column_quantiles(good, width, quantiles);
  bands_file b;
  b.quantiles = quantiles;
  b.variables = variables;
  b.lines = lines;
  b.annual = o.annual;
  // Counts every draw tried, the failed ones included; the number that shaped the bands is members
  // minus members_failed.
  b.members = count;
  b.members_failed = failed;
  b.posterior = o.posterior;
  b.model = std::string(model.name);
  b.origin = origin;
  for (const band_variable& v : variables) b.instants.push_back(v.total || is_pool(model, v.name));
  b.values.resize(variables.size() * quantiles.size() * lines);
  // Reorders from quantile, variable, line to variable, quantile, line, the order the file needs.
  // With 2 variables, 3 quantiles and 10 lines, the element v = 1, k = 0, i = 4 moves from q[14]
  // to b.values[34].
  for (std::size_t v = 0; v < variables.size(); ++v) {
    for (std::size_t k = 0; k < quantiles.size(); ++k) {
      for (std::size_t i = 0; i < lines; ++i) {
        b.values[(v * quantiles.size() + k) * lines + i] = q[k * width + v * lines + i];
      }
    }
  }
  // Observations are kept even when their variable is not among the bands.
  for (const engine::observation& ob : observed) {
    std::string name = ob.variable;
    if (name.rfind("mean:", 0) == 0) name = name.substr(5);
    b.observed_variable.push_back(name);
    // Puts both kinds of observation on the axis of the bands. In annual bands day 730 becomes
    // year 2.0; in daily bands an observation of year 2 is placed on day 730, the last day of that
    // year.
    const double year = ob.at == engine::observed_at::year ? static_cast<double>(ob.year)
                                                           : static_cast<double>(ob.day) / 365.0;
    b.observed_at.push_back(o.annual ? year
                                     : (ob.at == engine::observed_at::year ? static_cast<double>(ob.year * 365)
                                                                           : static_cast<double>(ob.day)));
    b.observed_value.push_back(ob.value);
    b.observed_sigma.push_back(ob.sigma);
  }
  std::string error;
  if (!write_bands(o.output, b, error)) return refuse(command, exit_output_not_saved, error);
  report(command, "wrote " + o.output + ": " + std::to_string(variables.size()) + " outputs, " +
                      std::to_string(quantiles.size()) + " quantiles over " + std::to_string(count - failed) +
                      " draws");
  // Reported after the file is saved, so the bands stay usable while the status still shows that
  // draws are missing from them.
  if (failed > 0) {
    return refuse(command, exit_members_failed,
                  std::to_string(failed) + " of " + std::to_string(count) + " draws failed; the bands are of the others");
  }
  return exit_completed;
}

}  // namespace quillmoss::cli
