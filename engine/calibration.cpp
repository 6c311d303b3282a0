// The calibration problem: its readers (observations, sites, priors) and its evaluation.
#include "engine/calibration.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <numbers>
#include <optional>
#include <type_traits>

#include "engine/check_run.hpp"
#include "engine/derivative_model.hpp"
#include "engine/dual.hpp"
#include "engine/finite_values.hpp"
#include "engine/run_table.hpp"
#include "engine/spinup.hpp"
#include "engine/text_fields.hpp"
#include "shared/free_form.hpp"

namespace quillmoss::engine {

namespace {

// Callers put their message straight after this text, with no separator of their own.
std::string place(const std::string& file, std::size_t line, std::size_t column) {
  return place_text(file, {line, column});
}

// The name of `names` nearest to `name`, for a hint, or "".
template <class Names>
std::string nearest_name(std::string_view name, const Names& names) {
  std::string_view nearest;
  // The limit grows with the length of the name, so that unrelated names are not suggested: for 4
  // letters it is 3, and since the test is d < best, up to 2 edits are accepted. Among equally
  // near names the first one stays.
  std::size_t best = name.size() / 2 + 1;
  for (const auto& candidate : names) {
    const std::size_t d = edit_distance(name, candidate.name);
    if (d < best) {
      best = d;
      nearest = candidate.name;
    }
  }
  // The hint brings its own leading blank, so callers can append it whether or not it is empty.
  return nearest.empty() ? std::string() : " (did you mean '" + std::string(nearest) + "'?)";
}

// A whole number in decimal, or nothing.
std::optional<std::int64_t> whole_number(std::string_view text) {
  std::int64_t value = 0;
  const char* first = text.data();
  // std::from_chars does not accept a leading plus, so it is stepped over here. A minus is read,
  // and callers test the range themselves. Demanding that the number ends where the text ends
  // refuses "12x" and "3.0".
  if (!text.empty() && text.front() == '+') ++first;
  const auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The columns an observation file may have.
enum class obs_column { variable, value, sigma, sigma_relative, day, first_day, date, year, site };
// The names stand in the order of obs_column, because a name's position is cast to the enum and
// back. A new column needs an entry at the same place in both.
constexpr std::array<std::string_view, 9> obs_column_names = {
    "variable", "value", "sigma", "sigma_relative", "day", "first_day", "date", "year", "site"};

// Reads a variable cell into `o` (terms and form); returns the located error or "".
std::string read_variable(const model_description& model, std::string_view text,
                          const std::string& at_cell, observation& o, bool& is_mean,
                          bool& is_sum, bool& is_equilibrium) {
  // The whole cell is kept for messages, while `rest` is eaten from the front. For "sum:pom+agg"
  // the flag is_sum is set, rest becomes "pom+agg", and terms receives the day-output positions of
  // pom and agg.
  o.variable = std::string(text);
  std::string_view rest = text;
  is_mean = rest.starts_with("mean:");
  is_sum = rest.starts_with("sum:");
  is_equilibrium = rest.starts_with("equilibrium:");
  if (is_mean || is_sum || is_equilibrium) rest.remove_prefix(rest.find(':') + 1);
  if (rest.empty()) return at_cell + "expected an output after '" + std::string(text) + "'";
  while (true) {
    const std::size_t plus = rest.find('+');
    const std::string_view name = rest.substr(0, plus);
    if (name == "total_carbon") {
      // Uses pool positions as day-output positions, which holds because the pools come first
      // among the day outputs. Terms are not made unique, so "total_carbon+pom" counts pom twice.
      for (std::size_t p = 0; p < model.pools.size(); ++p) o.terms.push_back(p);
    } else {
      const std::size_t k = index_of(model.day_outputs, name);
      // Equilibrium terms later index the array of pools and not the day's outputs, so an output
      // that is not a pool must be refused here even though it is a valid day output.
      if (is_equilibrium && index_of(model.pools, name) == model.pools.size()) {
        return at_cell + "expected a pool of " + std::string(model.name) +
               " or total_carbon after 'equilibrium:', found '" + std::string(name) + "'" +
               nearest_name(name, model.pools);
      }
      if (k == model.day_outputs.size()) {
        return at_cell + "unknown output '" + std::string(name) + "' of " +
               std::string(model.name) + nearest_name(name, model.day_outputs) +
               ": expected a day output or pool, total_carbon, a sum such as pom+agg, "
               "mean:<output>, sum:<output> or equilibrium:<pool>";
      }
      o.terms.push_back(k);
    }
    if (plus == std::string_view::npos) break;
    // After a trailing plus, as in "pom+", rest is empty and the next turn looks up an empty name,
    // which ends in the unknown-output error.
    rest.remove_prefix(plus + 1);
  }
  return {};
}

}  // namespace

// Reads the header, then turns each row into an observation with its site, terms, time and sigma,
// stopping at the first error with its place in the file. context.sites must hold at least one
// site, and its order matters: observations refer to sites by position.
loaded<std::vector<observation>> parse_observations(const observation_context& context,
                                                    std::string_view text,
                                                    const std::string& file_name) {
  using result = std::vector<observation>;
  const model_description& model = describe(context.model);
  text = without_byte_order_mark(text);
  text_lines lines(text);
  std::string_view line;
  std::vector<int> column_of;  // field -> obs_column
  // Maps each known column to its field in the file, with the largest size_t for a column that is
  // absent. For the header "date,variable,value,sigma" the entry of date is 0 and that of variable
  // is 1, so the columns may come in any order.
  std::array<std::size_t, obs_column_names.size()> field_of;
  field_of.fill(static_cast<std::size_t>(-1));
  std::size_t header_line = 0;
  while (lines.next(line)) {
    if (is_blank_line(line)) continue;
    header_line = lines.number();
    const std::vector<csv_field> fields = split_csv_line(line);
    for (std::size_t f = 0; f < fields.size(); ++f) {
      const auto known = std::find(obs_column_names.begin(), obs_column_names.end(), fields[f].text);
      const std::string at = place(file_name, header_line, fields[f].column);
      if (known == obs_column_names.end()) {
        return failure<result>(at + "unknown column '" + std::string(fields[f].text) +
                               "': expected variable, value, sigma or sigma_relative, and day, "
                               "first_day, date, year or site");
      }
      const auto c = static_cast<std::size_t>(known - obs_column_names.begin());
      if (field_of[c] != static_cast<std::size_t>(-1)) {
        return failure<result>(at + "repeated column '" + std::string(fields[f].text) + "'");
      }
      field_of[c] = f;
      column_of.push_back(static_cast<int>(c));
    }
    // Stops right after the header, so the second loop over the same `lines` goes on with the
    // first row of data.
    break;
  }
  if (header_line == 0) {
    return failure<result>(place(file_name, 1, 1) +
                           "expected a header naming variable, value and sigma or sigma_relative");
  }
  const auto has = [&](obs_column c) { return field_of[static_cast<std::size_t>(c)] != static_cast<std::size_t>(-1); };
  for (const obs_column needed : {obs_column::variable, obs_column::value}) {
    if (!has(needed)) {
      return failure<result>(place(file_name, header_line, 1) + "the header has no column '" +
                             std::string(obs_column_names[static_cast<std::size_t>(needed)]) +
                             "'");
    }
  }
  if (!has(obs_column::sigma) && !has(obs_column::sigma_relative)) {
    return failure<result>(place(file_name, header_line, 1) +
                           "the header has no column 'sigma' or 'sigma_relative'");
  }
  // One site without a name is how load_calibration stands for a calibration that has no sites
  // table.
  const bool with_sites = !(context.sites.size() == 1 && context.sites[0].name.empty());
  // Integer division drops a part year: a run of 800 days has 2 complete years, and an observation
  // of year 3 is refused.
  const std::int64_t years = context.days / days_per_model_year;
  result observations;
  while (lines.next(line)) {
    if (is_blank_line(line)) continue;
    const std::size_t n = lines.number();
    const std::vector<csv_field> fields = split_csv_line(line);
    if (fields.size() != column_of.size()) {
      // Points at the fault itself: just past the end of the line when cells are missing, at the
      // first surplus cell when there are too many.
      const std::size_t column = fields.size() < column_of.size() ? line.size() + 1
                                                                  : fields[column_of.size()].column;
      return failure<result>(place(file_name, n, column) + "expected " +
                             std::to_string(column_of.size()) + " cells as the header has, found " +
                             std::to_string(fields.size()));
    }
    // Gives null both for a column that the file lacks and for a cell left empty, so the checks
    // below treat the two alike. The pointer goes into this row's `fields` and must not outlive
    // the turn.
    const auto cell = [&](obs_column c) -> const csv_field* {
      const std::size_t f = field_of[static_cast<std::size_t>(c)];
      return f == static_cast<std::size_t>(-1) || fields[f].text.empty() ? nullptr : &fields[f];
    };
    const auto at = [&](const csv_field& f) { return place(file_name, n, f.column); };
    const auto first_cell = [&] { return place(file_name, n, fields.front().column); };
    observation o;
    o.line = n;
    // The site first: dates and spin-ups are its own.
    if (const csv_field* s = cell(obs_column::site)) {
      if (!with_sites) {
        return failure<result>(at(*s) + "site '" + std::string(s->text) +
                               "' but no sites table was given (--sites)");
      }
      const auto found = std::find_if(context.sites.begin(), context.sites.end(),
                                      [&](const calibration_site& x) { return x.name == s->text; });
      if (found == context.sites.end()) {
        return failure<result>(at(*s) + "unknown site '" + std::string(s->text) +
                               "': expected a site of the sites table" +
                               nearest_name(s->text, context.sites));
      }
      o.site = static_cast<std::size_t>(found - context.sites.begin());
    } else if (with_sites) {
      return failure<result>(first_cell() + "expected a site: the calibration has a sites table");
    }
    const calibration_site& site = context.sites[o.site];
    const csv_field* v = cell(obs_column::variable);
    if (v == nullptr) return failure<result>(first_cell() + "expected a variable");
    bool is_mean = false, is_sum = false, is_equilibrium = false;
    if (std::string error = read_variable(model, v->text, at(*v), o, is_mean, is_sum, is_equilibrium);
        !error.empty()) {
      return failure<result>(std::move(error));
    }
    const csv_field* day = cell(obs_column::day);
    const csv_field* first_day = cell(obs_column::first_day);
    const csv_field* date = cell(obs_column::date);
    const csv_field* year = cell(obs_column::year);
    // first_day is left out of the count because it accompanies day in a sum and does not fix a
    // time by itself.
    const int filled = (day != nullptr) + (date != nullptr) + (year != nullptr);
    const auto day_number = [&](const csv_field& f, std::int64_t& out) -> std::string {
      const std::optional<std::int64_t> d = whole_number(f.text);
      if (!d || *d < 1) {
        return at(f) + "expected a day from 1 to " + std::to_string(context.days) + ", found '" +
               std::string(f.text) + "'";
      }
      if (*d > context.days) {
        return at(f) + "day " + std::string(f.text) + " is outside the run of " +
               std::to_string(context.days) + " days";
      }
      out = *d;
      return {};
    };
    // The order of these branches carries the logic. An equilibrium has no time; after that the
    // test for exactly one time cell lets the later branches assume that the other two are empty,
    // and the branch for sums must come before the one that refuses first_day.
    if (is_equilibrium) {
      const csv_field* extra = day != nullptr ? day : date != nullptr ? date : year != nullptr ? year : first_day;
      if (extra != nullptr) {
        return failure<result>(at(*extra) + "an equilibrium value has no time: leave day, "
                                            "first_day, date and year empty");
      }
      if (!site.spinup) {
        return failure<result>(at(*v) + "an equilibrium value, but the site's start is not "
                                        "spun up (--initial spinup or the sites table's initial)");
      }
      o.at = observed_at::equilibrium;
    } else if (filled != 1) {
      // The second filled cell, or the variable when none is.
      const csv_field* second = year != nullptr ? year : date;
      return failure<result>((filled == 0 ? at(*v) : at(*second)) +
                             "expected exactly one of day, date and year, found " +
                             std::to_string(filled));
    } else if (is_sum) {
      if (day == nullptr || first_day == nullptr) {
        return failure<result>(at(*v) + "a sum over days needs first_day and day");
      }
      if (std::string e = day_number(*first_day, o.first_day); !e.empty()) return failure<result>(e);
      if (std::string e = day_number(*day, o.day); !e.empty()) return failure<result>(e);
      // Equal days are accepted and give a sum over a single day.
      if (o.first_day > o.day) {
        return failure<result>(at(*first_day) + "first_day " + std::string(first_day->text) +
                               " is after day " + std::string(day->text));
      }
      o.at = observed_at::period;
    } else if (first_day != nullptr) {
      return failure<result>(at(*first_day) + "first_day belongs to a sum: write sum:" +
                             o.variable);
    } else if (year != nullptr) {
      const std::optional<std::int64_t> y = whole_number(year->text);
      if (!y || *y < 1) {
        return failure<result>(at(*year) + "expected a year from 1, found '" +
                               std::string(year->text) + "'");
      }
      if (*y > years) {
        return failure<result>(at(*year) + "year " + std::string(year->text) +
                               " is outside the run of " + std::to_string(years) +
                               " complete years");
      }
      o.year = *y;
      // A year makes the observation a yearly mean with or without the "mean:" prefix; the prefix
      // without a year is refused in the next branch.
      o.at = observed_at::year;
    } else if (is_mean) {
      return failure<result>(at(*v) + "a yearly mean needs year");
    } else if (day != nullptr) {
      if (std::string e = day_number(*day, o.day); !e.empty()) return failure<result>(e);
      o.at = observed_at::day;
    } else {
      if (site.forcing_dates.empty()) {
        return failure<result>(at(*date) + "a date, but the forcing '" + site.forcing_path +
                               "' has no date column");
      }
      // Takes the first record with this text, so a date that occurs twice stands for its earliest
      // day. The first record is day 1, hence the + 1. The forcing can be longer than the run,
      // which is why the day is still compared with context.days.
      const auto found = std::find(site.forcing_dates.begin(), site.forcing_dates.end(), date->text);
      if (found == site.forcing_dates.end()) {
        return failure<result>(at(*date) + "date '" + std::string(date->text) +
                               "' is not in the forcing '" + site.forcing_path + "'");
      }
      o.day = static_cast<std::int64_t>(found - site.forcing_dates.begin()) + 1;
      if (o.day > context.days) {
        return failure<result>(at(*date) + "date '" + std::string(date->text) + "' (day " +
                               std::to_string(o.day) + ") is outside the run of " +
                               std::to_string(context.days) + " days");
      }
      o.at = observed_at::day;
    }
    const csv_field* value = cell(obs_column::value);
    const std::optional<double> parsed = value == nullptr ? std::nullopt : parse_real(value->text);
    if (!parsed || !std::isfinite(*parsed)) {
      return failure<result>((value == nullptr ? first_cell() : at(*value)) +
                             "expected a finite number for value, found '" +
                             std::string(value == nullptr ? "" : value->text) + "'");
    }
    o.value = *parsed;
    const csv_field* sigma = cell(obs_column::sigma);
    const csv_field* relative = cell(obs_column::sigma_relative);
    // The two sides are equal when both cells are filled or both are empty, and either case is
    // refused.
    if ((sigma == nullptr) == (relative == nullptr)) {
      return failure<result>((sigma != nullptr ? at(*relative) : first_cell()) +
                             "expected exactly one of sigma and sigma_relative");
    }
    const csv_field& given = sigma != nullptr ? *sigma : *relative;
    const std::optional<double> s = parse_real(given.text);
    if (!s || !std::isfinite(*s) || !(*s > 0.0)) {
      return failure<result>(at(given) + "expected a finite number above 0 for " +
                             (sigma != nullptr ? "sigma" : "sigma_relative") + ", found '" +
                             std::string(given.text) + "'");
    }
    // A relative sigma is scaled by the size of the value, so that a negative value still gives a
    // positive sigma: -20 with 0.1 gives 2. A value of 0 would give 0, by which evaluate could not
    // divide the residual.
    o.sigma = sigma != nullptr ? *s : std::fabs(o.value) * *s;
    if (!(o.sigma > 0.0) || !std::isfinite(o.sigma)) {
      return failure<result>(at(given) + "sigma_relative of a value of 0 is 0: give sigma");
    }
    observations.push_back(std::move(o));
  }
  if (observations.empty()) {
    return failure<result>(place(file_name, header_line, 1) + "expected at least one observation");
  }
  loaded<result> done;
  done.value = std::move(observations);
  return done;
}

namespace {

// A path of a sites table, relative to the table's folder.
std::string beside(const std::string& table, std::string_view path) {
  const std::filesystem::path p{std::string(path)};
  // An absolute path is kept. Otherwise "f.csv" in the table "data/sites.csv" means "data/f.csv",
  // wherever the command was started; a table without a folder leaves the path as it is.
  if (p.is_absolute()) return p.string();
  return (std::filesystem::path(table).parent_path() / p).string();
}

// Loads the forcing of a site: its series and, when it has one, its date column.
std::string load_site_forcing(const std::string& path, calibration_site& site) {
  auto forcing = load_forcing(path);
  if (!forcing) return forcing.error;
  // The site is touched only after the file has loaded. The repeat flag is kept beside the series
  // because check_site lets such a forcing be shorter than the run.
  site.forcing_path = path;
  site.forcing_repeats = forcing.value->repeats_by_design;
  site.forcing = std::move(forcing.value->series);
  const auto& names = forcing.value->carried_names;
  if (const auto d = std::find(names.begin(), names.end(), "date"); d != names.end()) {
    site.forcing_dates = std::move(forcing.value->carried_values[static_cast<std::size_t>(d - names.begin())]);
  }
  return {};
}

// Reads the sites table: `site`, `forcing`, `initial` (a file or spinup) and parameter or pool
// columns, each cell empty to keep the command's own input.
std::string read_sites(const model_description& model, const std::string& path,
                       const calibration_site& base, std::span<const free_input> free,
                       std::vector<calibration_site>& sites) {
  auto text = read_whole_file(path, input_kind::sites);
  if (!text) return text.error;
  text_lines lines(without_byte_order_mark(*text.value));
  std::string_view line;
  struct column {
    enum { site, forcing, initial, parameter, pool } kind;
    std::size_t index;
    // A view into the file's text, which `text` holds until read_sites returns; a column must not
    // be kept beyond that.
    std::string_view name;
  };
  std::vector<column> columns;
  bool has_site = false;
  while (lines.next(line)) {
    if (is_blank_line(line)) continue;
    const std::size_t n = lines.number();
    const std::vector<csv_field> fields = split_csv_line(line);
    // The first line that is not blank is the header, and every later one is a site.
    if (columns.empty()) {
      for (const csv_field& f : fields) {
        const std::string at = place(path, n, f.column);
        for (const column& c : columns) {
          if (c.name == f.text) return at + "repeated column '" + std::string(f.text) + "'";
        }
        const std::size_t p = index_of(model.parameters, f.text);
        const std::size_t q = index_of(model.pools, f.text);
        if (f.text == "site") {
          columns.push_back({column::site, 0, f.text});
          has_site = true;
        } else if (f.text == "forcing") {
          columns.push_back({column::forcing, 0, f.text});
        } else if (f.text == "initial") {
          columns.push_back({column::initial, 0, f.text});
        } else if (p < model.parameters.size() || q < model.pools.size()) {
          const bool pool = p == model.parameters.size();
          // inputs_at writes the free value over the site's own on each evaluation, so a per-site
          // value for a free input would have no effect; it is refused instead.
          for (const free_input& x : free) {
            if (x.name == f.text) {
              return at + "'" + std::string(f.text) +
                     "' is free in the ranges and cannot be set per site";
            }
          }
          // A name found among the parameters is taken as a parameter; the pools count only when
          // that lookup fails.
          columns.push_back({pool ? column::pool : column::parameter, pool ? q : p, f.text});
        } else {
          return at + "unknown column '" + std::string(f.text) +
                 "': expected site, forcing, initial, or a parameter or pool of " +
                 std::string(model.name) + nearest_name(f.text, model.parameters);
        }
      }
      if (!has_site) return place(path, n, 1) + "the header has no column 'site'";
      continue;
    }
    if (fields.size() != columns.size()) {
      return place(path, n, 1) + "expected " + std::to_string(columns.size()) +
             " cells as the header has, found " + std::to_string(fields.size());
    }
    // Each row starts as a copy of the command's own input, which is what an empty cell then
    // keeps.
    calibration_site s = base;
    // Pool values wait here until the row is read, because `initial` may stand to the right of
    // them. With the columns "site,pom,initial", setting pom at once would be undone when the
    // initial file replaces the whole state.
    std::vector<std::pair<std::size_t, double>> pools;
    for (std::size_t f = 0; f < fields.size(); ++f) {
      const csv_field& cell = fields[f];
      const std::string at = place(path, n, cell.column);
      const column& c = columns[f];
      if (c.kind == column::site) {
        if (cell.text.empty()) return at + "expected a site name";
        for (const calibration_site& other : sites) {
          if (other.name == cell.text) return at + "repeated site '" + std::string(cell.text) + "'";
        }
        s.name = std::string(cell.text);
        continue;
      }
      if (cell.text.empty()) continue;
      if (c.kind == column::forcing) {
        if (std::string e = load_site_forcing(beside(path, cell.text), s); !e.empty()) return e;
      } else if (c.kind == column::initial) {
        if (cell.text == "spinup") {
          s.spinup = true;
          // A spun-up site has no pools until spun_up computes them at each evaluation.
          s.initial.clear();
        } else {
          auto initial = load_initial_state(model, beside(path, cell.text));
          if (!initial) return initial.error;
          s.spinup = false;
          s.initial = std::move(*initial.value);
        }
      } else {
        const std::optional<double> value = parse_real(cell.text);
        if (!value || !std::isfinite(*value)) {
          return at + "expected a finite number for '" + std::string(c.name) + "', found '" +
                 std::string(cell.text) + "'";
        }
        if (c.kind == column::parameter) {
          s.parameters[c.index] = *value;
        } else {
          pools.emplace_back(c.index, *value);
        }
      }
    }
    for (const auto& [pool, value] : pools) {
      // Besides being contradictory, a pool value has no place to go here: the initial state of a
      // spun-up site is empty, so s.initial[pool] would lie outside it.
      if (s.spinup) {
        return place(path, n, 1) + "site '" + s.name + "' is spun up: its pools cannot be set";
      }
      s.initial[pool] = value;
    }
    sites.push_back(std::move(s));
  }
  if (columns.empty() || sites.empty()) return place(path, 1, 1) + "expected a header and at least one site";
  return {};
}

// Checks what the model asks of a site's inputs before any run.
std::string check_site(const calibration_files& files, const calibration_site& s,
                       std::int64_t days) {
  const std::string who = s.name.empty() ? std::string() : "site '" + s.name + "': ";
  // For a spun-up site s.initial is empty, so the parameters alone are checked.
  if (const auto negative = check_values(files.model, s.parameters, s.initial)) {
    return (files.sites.empty() ? files.parameters : files.sites) + ": " + who +
           negative_value_text(files.model, *negative);
  }
  // A short forcing is refused unless the user or the file itself says that it repeats. A forcing
  // of 365 days with a run of 730 needs one of the two.
  if (static_cast<std::int64_t>(s.forcing.days.size()) < days && !s.forcing_repeats &&
      !files.repeat_forcing) {
    return s.forcing_path + ": " + who + "holds " + std::to_string(s.forcing.days.size()) +
           " days of forcing, fewer than the " + std::to_string(days) +
           " days of the run (give --repeat-forcing to repeat it)";
  }
  if (const auto problem = check_run({files.model, s.parameters, s.forcing.days, days, s.spinup})) {
    if (problem->kind == run_problem_kind::partial_year_cycle) {
      return s.forcing_path + ": " + who + "holds " + std::to_string(problem->cycle_days) +
             " days of forcing; a spun-up start needs a whole number of 365-day years";
    }
    if (problem->refuses()) {
      // The problem's day counts from 0, the message from 1 as the observations do.
      return s.forcing_path + ": " + who + "day " + std::to_string(problem->day + 1) +
             " has moisture above the saturation " + std::string(problem->limit_name) +
             " of the parameters";
    }
  }
  return {};
}

}  // namespace

// Loads in the order of dependence and stops at the first error. The command's own inputs form the
// base site, the ranges must be known before the sites table can refuse free columns, and the
// observations come last because their dates, equilibria and site names are resolved against the
// finished sites.
loaded<calibration_problem> load_calibration(const calibration_files& files) {
  using result = calibration_problem;
  const model_description& model = describe(files.model);
  calibration_problem problem;
  problem.model = files.model;
  problem.days = files.days;
  auto parameters = load_parameters(model, files.parameters);
  if (!parameters) return failure<result>(parameters.error);
  calibration_site base;
  base.parameters = std::move(*parameters.value);
  // The word is compared before any file is looked for, so a file of this name has to be given
  // with a path, such as "./spinup".
  base.spinup = files.initial == "spinup";
  if (!base.spinup) {
    auto initial = load_initial_state(model, files.initial);
    if (!initial) return failure<result>(initial.error);
    base.initial = std::move(*initial.value);
  }
  if (std::string e = load_site_forcing(files.forcing, base); !e.empty()) return failure<result>(e);
  auto ranges = load_ranges(model, files.ranges, ranges_use::calibration);
  if (!ranges) return failure<result>(ranges.error);
  // evaluate gives each free input a slot in a dual number, and the widest one it uses has
  // max_free_inputs slots. More inputs would have no place for their derivatives.
  if (ranges.value->size() > max_free_inputs) {
    return failure<result>(files.ranges + ": " + std::to_string(ranges.value->size()) +
                           " free inputs, more than the " + std::to_string(max_free_inputs) +
                           " a calibration takes");
  }
  for (const named_range& r : *ranges.value) {
    free_input f;
    f.name = r.name;
    const std::size_t p = index_of(model.parameters, r.name);
    f.is_pool = p == model.parameters.size();
    // The index counts within the parameters or within the pools, as is_pool says; the two must be
    // used together. The position of the input in problem.free is its position in theta and in
    // each row of the Jacobian.
    f.index = f.is_pool ? index_of(model.pools, r.name) : p;
    f.belief = {r.prior, r.low, r.high, r.mean, r.sd};
    problem.free.push_back(std::move(f));
  }
  if (files.sites.empty()) {
    // The base has no name here, which is the sign parse_observations reads as "no sites table".
    problem.sites.push_back(std::move(base));
  } else if (std::string e = read_sites(model, files.sites, base, problem.free, problem.sites);
             !e.empty()) {
    return failure<result>(e);
  }
  for (const free_input& f : problem.free) {
    if (!f.is_pool) continue;
    for (const calibration_site& s : problem.sites) {
      if (s.spinup) {
        return failure<result>(files.ranges + ": the pool '" + f.name + "' is free, but " +
                               (s.name.empty() ? std::string("the start") : "site '" + s.name + "'") +
                               " is spun up, whose equilibrium does not depend on its start");
      }
    }
  }
  for (const calibration_site& s : problem.sites) {
    if (std::string e = check_site(files, s, files.days); !e.empty()) return failure<result>(e);
  }
  auto text = read_whole_file(files.observations, input_kind::observations);
  if (!text) return failure<result>(text.error);
  // Each observation stores its site as a position in problem.sites, so that vector must not be
  // reordered or shortened afterwards.
  auto observations = parse_observations({files.model, files.days, problem.sites}, *text.value,
                                         files.observations);
  if (!observations) return failure<result>(observations.error);
  problem.observations = std::move(*observations.value);
  loaded<result> done;
  done.value = std::move(problem);
  return done;
}

// Adds the log densities of the free inputs, which are taken as independent. theta must follow the
// order of problem.free and have at least as many entries.
double log_prior(const calibration_problem& problem, std::span<const double> theta) {
  double sum = 0.0;
  for (std::size_t j = 0; j < problem.free.size(); ++j) {
    const prior& b = problem.free[j].belief;
    const double x = theta[j];
    // One value outside its range makes the whole point impossible, and the bounds themselves
    // belong to the range. The negated form also catches a NaN, which would pass a test for x <
    // low or x > high.
    if (!(x >= b.low && x <= b.high)) return -std::numeric_limits<double>::infinity();
    switch (b.shape) {
      case prior_kind::uniform: sum += -std::log(b.high - b.low); break;
      // The density is 1 / (x ln(high / low)), so low must be above 0. For a range of 1 to 100 and
      // x = 10 this adds -2.303 - 1.527 = -3.830.
      case prior_kind::log_uniform: sum += -std::log(x) - std::log(std::log(b.high / b.low)); break;
      case prior_kind::normal: {
        const double z = (x - b.mean) / b.sd;
        // This is the density over the whole line, not rescaled for the part that low and high cut
        // off. The difference does not depend on theta, so comparisons between points are
        // unaffected.
        sum += -0.5 * z * z - std::log(b.sd) - 0.5 * std::log(2.0 * std::numbers::pi);
        break;
      }
    }
  }
  return sum;
}

std::vector<double> point_in_box(const calibration_problem& problem, std::span<const double> u) {
  std::vector<double> theta;
  for (std::size_t j = 0; j < problem.free.size(); ++j) {
    const prior& b = problem.free[j].belief;
    // A normal prior is treated as uniform here: u[j] picks a place between low and high, and mean
    // and sd have no part in it. The points therefore cover the box and are not draws from such a
    // prior.
    named_range r{problem.free[j].name, b.low, b.high,
                  b.shape == prior_kind::log_uniform ? prior_kind::log_uniform : prior_kind::uniform};
    theta.push_back(value_at(r, u[j]));
  }
  return theta;
}

// Gives one term per observation and leaves the summing to the caller. Needs an evaluation whose
// ok is true, since a failed one need not have a residual for each observation.
std::vector<double> gaussian_log_likelihood(const calibration_problem& problem,
                                            const evaluation& e) {
  std::vector<double> l;
  const double half_log_two_pi = 0.5 * std::log(2.0 * std::numbers::pi);
  for (std::size_t i = 0; i < problem.observations.size(); ++i) {
    const double r = e.residuals[i];
    // The residual is already divided by sigma, so sigma enters here just through the normalising
    // term. With r = 2 and sigma = 0.5 the result is -2 + 0.693 - 0.919 = -2.226.
    l.push_back(-0.5 * r * r - std::log(problem.observations[i].sigma) - half_log_two_pi);
  }
  return l;
}

namespace {

// The observations of one site, gathered as a run of Real numbers goes by. `day_outputs` are
// the day's outputs; each observation's value is left in `predicted`.
template <class R, std::size_t Outputs>
class site_tally {
 public:
  // Sorts the site's observations by time once, so that day() needs just a cursor into each list
  // instead of a search. It stores positions into p.observations and references to p and
  // `predicted`, so both must outlive the tally, and `predicted` must already have an entry per
  // observation.
  site_tally(const calibration_problem& p, std::size_t site, std::vector<R>& predicted)
      : p_(p), predicted_(predicted) {
    for (std::size_t i = 0; i < p.observations.size(); ++i) {
      const observation& o = p.observations[i];
      if (o.site != site) continue;
      switch (o.at) {
        case observed_at::equilibrium: equilibria_.push_back(i); break;
        case observed_at::day: days_.push_back(i); last_ = std::max(last_, o.day); break;
        case observed_at::period:
          periods_.push_back(i);
          last_ = std::max(last_, o.day);
          break;
        case observed_at::year:
          years_.push_back(i);
          // A yearly mean needs the year to its end, so an observation of year 2 asks for a run of
          // 730 days.
          last_ = std::max(last_, o.year * days_per_model_year);
          break;
      }
    }
    const auto by = [&](auto key) {
      return [&, key](std::size_t a, std::size_t b) { return key(p_.observations[a]) < key(p_.observations[b]); };
    };
    std::sort(days_.begin(), days_.end(), by([](const observation& o) { return o.day; }));
    std::sort(years_.begin(), years_.end(), by([](const observation& o) { return o.year; }));
    // Periods are sorted by their first day because that is when they open. Their ends may come in
    // any order and are found by scanning active_.
    std::sort(periods_.begin(), periods_.end(), by([](const observation& o) { return o.first_day; }));
  }

  // The last day the site's observations need.
  std::int64_t last_day() const { return last_; }

  // Must be given the pools before the first step, because the steps change them in place.
  template <class State>
  void start(const State& pools) {
    for (const std::size_t i : equilibria_) predicted_[i] = sum(p_.observations[i].terms, pools);
  }

  // Day `day` (1-based) has ended with outputs `out`.
  template <class Out>
  void day(std::int64_t day, const Out& out) {
    // The cursor moves only on an exact match, so day() must be called for 1, 2, 3 and so on
    // without gaps; a skipped day would hold back every later observation. The loop handles
    // several observations of one day.
    while (next_day_ < days_.size() && p_.observations[days_[next_day_]].day == day) {
      const std::size_t i = days_[next_day_++];
      predicted_[i] = sum(p_.observations[i].terms, out);
    }
    // Opens the periods before the summing below, so that the first day is counted. A period from
    // day 3 to day 5 adds the outputs of days 3, 4 and 5.
    while (next_period_ < periods_.size() && p_.observations[periods_[next_period_]].first_day == day) {
      const std::size_t i = periods_[next_period_++];
      active_.push_back({i, std::vector<R>(p_.observations[i].terms.size(), R(0.0))});
    }
    for (std::size_t a = 0; a < active_.size();) {
      const observation& o = p_.observations[active_[a].index];
      for (std::size_t t = 0; t < o.terms.size(); ++t) active_[a].sums[t] = active_[a].sums[t] + out[o.terms[t]];
      if (o.day == day) {
        predicted_[active_[a].index] = sum_of(active_[a].sums);
        // The next running period slides into place a, so a is not advanced after an erase; doing
        // so would skip that period's sum for today.
        active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(a));
      } else {
        ++a;
      }
    }
    if (years_.empty()) return;
    // Sums every output and not just the observed ones, so that one set of means serves all yearly
    // observations whatever their terms are.
    for (std::size_t c = 0; c < Outputs; ++c) year_sums_[c] = year_sums_[c] + out[c];
    if (day % days_per_model_year != 0) return;
    const std::int64_t year = day / days_per_model_year;
    std::array<R, Outputs> means;
    for (std::size_t c = 0; c < Outputs; ++c) means[c] = year_sums_[c] / 365.0;
    while (next_year_ < years_.size() && p_.observations[years_[next_year_]].year == year) {
      const std::size_t i = years_[next_year_++];
      predicted_[i] = sum(p_.observations[i].terms, means);
    }
    // Cleared at the end of each year, observed or not; otherwise the next mean would include the
    // days of the year before.
    year_sums_ = std::array<R, Outputs>{};
  }

 private:
  struct running {
    std::size_t index;
    std::vector<R> sums;
  };

  template <class Values>
  static R sum(const std::vector<std::size_t>& terms, const Values& values) {
    // Starts from the first term, so the list must not be empty. The same sum serves pools, day
    // outputs and yearly means, as long as the terms are valid positions in what is passed.
    R s = values[terms.front()];
    for (std::size_t t = 1; t < terms.size(); ++t) s = s + values[terms[t]];
    return s;
  }
  static R sum_of(const std::vector<R>& values) {
    R s = values.front();
    for (std::size_t t = 1; t < values.size(); ++t) s = s + values[t];
    return s;
  }

  const calibration_problem& p_;
  std::vector<R>& predicted_;
  std::vector<std::size_t> equilibria_, days_, years_, periods_;
  std::size_t next_day_ = 0, next_year_ = 0, next_period_ = 0;
  std::vector<running> active_;
  std::array<R, Outputs> year_sums_{};
  std::int64_t last_ = 0;
};

// The site's parameters and start with the free inputs of theta set.
struct site_inputs {
  std::vector<double> parameters;
  std::vector<double> initial;
};

site_inputs inputs_at(const calibration_problem& p, const calibration_site& s,
                      std::span<const double> theta) {
  // Works on copies, so the sites stay as loaded and one problem can be evaluated at many points.
  // For a spun-up site the initial state is still empty; load_calibration has refused free pools
  // there, so no write goes into it.
  site_inputs in{s.parameters, s.initial};
  for (std::size_t j = 0; j < p.free.size(); ++j) {
    const free_input& f = p.free[j];
    (f.is_pool ? in.initial : in.parameters)[f.index] = theta[j];
  }
  return in;
}

// Spins a site up; returns why it cannot be trusted, or "".
std::string spun_up(const calibration_problem& p, const calibration_site& s,
                    site_inputs& in) {
  // Starts from an empty state with default settings, so the answer depends on the parameters and
  // the forcing. The parameters must already contain theta, and in.initial is replaced only on
  // success.
  const spinup_result r = spinup(p.model, in.parameters, {}, s.forcing, {});
  if (!r.failure.empty() || !r.converged) {
    return (s.name.empty() ? std::string() : "site '" + s.name + "': ") + "spin-up " +
           (r.failure.empty() ? std::string("did not converge") : r.failure);
  }
  in.initial = r.state;
  return {};
}

// Runs every site with plain numbers.
template <class Model>
void evaluate_values(const calibration_problem& p, std::span<const double> theta, evaluation& e) {
  for (std::size_t k = 0; k < p.sites.size(); ++k) {
    const calibration_site& s = p.sites[k];
    // Each site gets its own tally, but all write to the same vector. They do not collide, because
    // a tally fills just the entries of its own site's observations.
    site_tally<double, Model::output_count> tally(p, k, e.predicted);
    site_inputs in = inputs_at(p, s, theta);
    if (s.spinup) {
      if (std::string why = spun_up(p, s, in); !why.empty()) {
        e.why = std::move(why);
        return;
      }
    }
    typename Model::state pools{};
    // Copies as many values as the model has pools, so the initial state must have been loaded or
    // spun up by now.
    std::copy_n(in.initial.begin(), pools.size(), pools.begin());
    tally.start(pools);
    // The run stops at the last observed day rather than at problem.days, since later days could
    // not change a prediction. A site with equilibrium observations alone runs for 0 days.
    const run_span span{tally.last_day(), false, 0};
    auto model = prepared(Model::from_parameters(in.parameters), s.forcing, span);
    typename Model::day_outputs out{};
    for (std::int64_t d = 0; d < span.days; ++d) {
      const std::size_t record = s.forcing.record_of(d);
      // Chosen at compile time: a model that offers step_record is also told which forcing record
      // the day uses, the others get the record's values alone.
      if constexpr (requires { model.step_record(record, s.forcing.days[record], pools, out); }) {
        model.step_record(record, s.forcing.days[record], pools, out);
      } else {
        model.step(s.forcing.days[record], pools, out);
      }
      // The loop counts days from 0 and the tally from 1.
      tally.day(d + 1, out);
    }
  }
  // Set after the last site, so a return on the way leaves ok as it was and the reason in `why`.
  e.ok = true;
}

// Runs every site over dual numbers of N slots, free input j in slot j.
template <class Model, std::size_t N>
void evaluate_derivatives(const calibration_problem& p, std::span<const double> theta,
                          evaluation& e, std::vector<forward::dual<N>>& predicted) {
  using number = forward::dual<N>;
  using derivatives =
      std::conditional_t<std::is_same_v<Model, gen2::model>, gen2::derivative_model<number, number>,
                         gen1::derivative_model<number, number>>;
  // The three lists run in parallel over the free parameters and skip the free pools. If the free
  // inputs are a parameter, a pool and a parameter, parameter_slots is {0, 2}, which leads back to
  // the positions in theta.
  std::vector<std::size_t> free_parameters, parameter_slots;
  std::vector<std::string> free_names;
  for (std::size_t j = 0; j < p.free.size(); ++j) {
    if (p.free[j].is_pool) continue;
    free_parameters.push_back(p.free[j].index);
    parameter_slots.push_back(j);
    free_names.push_back(p.free[j].name);
  }
  for (std::size_t k = 0; k < p.sites.size(); ++k) {
    const calibration_site& s = p.sites[k];
    site_tally<number, Model::output_count> tally(p, k, predicted);
    site_inputs in = inputs_at(p, s, theta);
    typename derivatives::state pools{};
    for (std::size_t i = 0; i < pools.size(); ++i) pools[i] = number(0.0);
    if (s.spinup) {
      if (std::string why = spun_up(p, s, in); !why.empty()) {
        e.why = std::move(why);
        return;
      }
      // The start of a spun-up site depends on the parameters too. Without these slopes the
      // derivatives would hold the start fixed and miss that part of the effect.
      const equilibrium_sensitivity sens =
          spinup_sensitivity(p.model, in.parameters, in.initial, s.forcing, free_names);
      if (!sens.failure.empty()) {
        e.why = (s.name.empty() ? std::string() : "site '" + s.name + "': ") + sens.failure;
        return;
      }
      for (std::size_t i = 0; i < pools.size(); ++i) {
        std::array<double, N> slope{};
        for (std::size_t q = 0; q < free_names.size(); ++q) {
          // The sensitivities have a column per free parameter, the dual numbers a slot per free
          // input. With parameter_slots {0, 2}, column 1 goes to slot 2, and slots of other inputs
          // stay 0.
          slope[parameter_slots[q]] = sens.values[i * free_names.size() + q];
        }
        pools[i] = number::with_derivatives(in.initial[i], slope);
      }
    } else {
      for (std::size_t i = 0; i < pools.size(); ++i) pools[i] = number(in.initial[i]);
      for (std::size_t j = 0; j < p.free.size(); ++j) {
        // A free pool begins with slope 1 in its own slot, while the other pools are constants
        // with slope 0.
        if (p.free[j].is_pool) pools[p.free[j].index] = number::variable(in.initial[p.free[j].index], j);
      }
    }
    std::vector<number> values(in.parameters.begin(), in.parameters.end());
    for (std::size_t q = 0; q < free_parameters.size(); ++q) {
      // All parameters were copied as constants first; the free ones are replaced here by
      // variables in their slots, so that each step carries their derivatives along.
      values[free_parameters[q]] = number::variable(in.parameters[free_parameters[q]], parameter_slots[q]);
    }
    // Called after the slopes are set, so that equilibrium observations receive their derivatives
    // as well as their values.
    tally.start(pools);
    // The two models' derivative versions are constructed differently: gen2 also takes the forcing
    // days. The branch has to be resolved at compile time, since neither call need compile for the
    // other type.
    auto model = [&] {
      if constexpr (std::is_same_v<Model, gen2::model>) {
        return derivatives(std::span<const number>(values), s.forcing.days);
      } else {
        return derivatives(std::span<const number>(values));
      }
    }();
    forward::branch_log log;
    typename derivatives::day_outputs out{};
    const std::int64_t last = tally.last_day();
    for (std::int64_t day = 0; day < last; ++day) {
      const std::size_t record = s.forcing.record_of(day);
      if constexpr (std::is_same_v<Model, gen2::model>) {
        model.step_record(record, s.forcing.days[record], pools, out, log);
      } else {
        model.step(s.forcing.days[record], pools, out, log);
      }
      tally.day(day + 1, out);
    }
  }
  e.ok = true;
}

// N is the number of slots and must be at least the number of free inputs; slots beyond that are
// carried along but not read. On failure it returns before the Jacobian is filled.
template <class Model, std::size_t N>
void evaluate_with_jacobian(const calibration_problem& p, std::span<const double> theta,
                            evaluation& e) {
  std::vector<forward::dual<N>> predicted(p.observations.size());
  evaluate_derivatives<Model, N>(p, theta, e, predicted);
  if (!e.ok) return;
  const std::size_t k = p.free.size();
  e.jacobian.assign(p.observations.size() * k, 0.0);
  for (std::size_t i = 0; i < predicted.size(); ++i) {
    e.predicted[i] = predicted[i].value();
    for (std::size_t j = 0; j < k; ++j) {
      // Dividing by sigma makes this the derivative of the residual and not of the prediction: a
      // slope of 3 with sigma 0.5 is stored as 6. Rows are observations, columns free inputs in
      // the order of problem.free.
      e.jacobian[i * k + j] = predicted[i].derivative(j) / p.observations[i].sigma;
    }
  }
}

}  // namespace

// Runs the model at theta and turns the predictions into residuals. Without with_jacobian plain
// numbers are used and the Jacobian stays empty. Callers must look at `ok` first; when it is
// false, `why` has the reason and the predictions and Jacobian are empty.
evaluation evaluate(const calibration_problem& problem, std::span<const double> theta,
                    bool with_jacobian) {
  evaluation e;
  e.predicted.assign(problem.observations.size(), 0.0);
  with_model(problem.model, [&]<class Model>(std::type_identity<Model>) {
    if (!with_jacobian) {
      evaluate_values<Model>(problem, theta, e);
    } else if (problem.free.size() <= 8) {
      evaluate_with_jacobian<Model, 8>(problem, theta, e);
    } else {
      evaluate_with_jacobian<Model, max_free_inputs>(problem, theta, e);
    }
  });
  if (!e.ok) {
    e.predicted.clear();
    e.jacobian.clear();
    return e;
  }
  for (std::size_t i = 0; i < problem.observations.size(); ++i) {
    const observation& o = problem.observations[i];
    // Positive when the model predicts too much. The Jacobian relies on this sign: with
    // observation minus prediction its entries would have to be negated.
    const double r = (e.predicted[i] - o.value) / o.sigma;
    if (!std::isfinite(r)) {
      e.ok = false;
      e.why = "the prediction of observation line " + std::to_string(o.line) + " (" + o.variable +
              ") is not finite";
      e.predicted.clear();
      e.jacobian.clear();
      return e;
    }
    e.residuals.push_back(r);
  }
  // Checked separately, because a finite prediction can still have an infinite or NaN slope.
  // Without a Jacobian the loop has nothing to visit.
  for (const double j : e.jacobian) {
    if (!std::isfinite(j)) {
      e.ok = false;
      e.why = "a derivative of the predictions is not finite";
      e.predicted.clear();
      e.jacobian.clear();
      return e;
    }
  }
  return e;
}

}  // namespace quillmoss::engine
