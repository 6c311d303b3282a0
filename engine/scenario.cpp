// The scenario reader, a pure parser over the file's text, and the changed forcing of a run.
#include "engine/scenario.hpp"

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <optional>
#include <sstream>
#include <utility>

#include "engine/text_fields.hpp"
#include "engine/toml_document.hpp"
#include "shared/line_format.hpp"

namespace quillmoss::engine {

namespace {

// Only the error is set; the value stays as a default-constructed result leaves it.
loaded<scenario> failure(std::string message) {
  loaded<scenario> result;
  result.error = std::move(message);
  return result;
}

// The position is the start of the region, so a message about a key points at its first character
// and one about a value at where the value begins.
std::string at(const std::string& file, const toml::source_region& where) {
  return file + ":" + std::to_string(where.begin.line) + ":" + std::to_string(where.begin.column) +
         ": ";
}

// Numbers are shown as they were read, so that a number of the right type but out of range is
// visible in the message: `from_year = 0` ends in "found 0". Any other node is named by its type
// only.
std::string found_text(const toml::node& node) {
  if (const auto* i = node.as_integer()) return std::to_string(i->get());
  if (const auto* f = node.as_floating_point()) {
    std::ostringstream s;
    // 17 significant digits tell any two doubles apart; the stream's default of 6 could print a
    // refused value as a different, rounded one.
    s.precision(17);
    s << f->get();
    return s.str();
  }
  return type_name(node.type());
}

// A name or value as an error line shows it: control characters written as \n, \t or \xNN,
// so that the error stays one line.
std::string shown(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Where char is signed, the bytes of a UTF-8 character are negative and would pass the `<
    // 0x20` test below; as unsigned they are 0x80 or more and are copied unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      // An escape takes four characters and the terminating null, so it fits.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", u);
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

// The one of `names` nearest to a misspelt `name`, or "" when none is near.
std::string_view nearest(std::string_view name, std::initializer_list<std::string_view> names) {
  std::string_view best_name;
  // The search starts one above half the name's length and accepts only smaller distances, so a
  // candidate may differ by at most half the name. For "ofset" the limit is 2 and "offset" at
  // distance 1 is offered; for "temp" it is also 2, and "temperature" at distance 7 is not.
  std::size_t best = name.size() / 2 + 1;
  for (const std::string_view candidate : names) {
    const std::size_t d = edit_distance(name, candidate);
    // The comparison is strict, so of two equally near candidates the one listed first is kept.
    if (d < best) {
      best = d;
      best_name = candidate;
    }
  }
  return best_name;
}

// Gives an empty string when nothing is near, so callers can append the result without a test.
std::string suggestion(std::string_view name, std::initializer_list<std::string_view> names) {
  const std::string_view near = nearest(name, names);
  return near.empty() ? std::string() : " (did you mean '" + std::string(near) + "'?)";
}

// A table's keys in file order (toml++ keeps them sorted by name).
std::vector<std::pair<const toml::key*, const toml::node*>> in_file_order(const toml::table& t) {
  // The pointers refer into `t`, which must outlive the returned vector.
  std::vector<std::pair<const toml::key*, const toml::node*>> keys;
  for (auto&& [key, node] : t) keys.emplace_back(&key, &node);
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    // The column decides between keys of one line, as in an inline table `{ variable = "moisture",
    // scale = 1.1 }`.
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return keys;
}

// Reads one `[[change]]`, the `number`-th of the file, or says what is wrong with it.
std::optional<std::string> read_change(const toml::table& t, std::size_t number,
                                       const std::string& file_name, forcing_change& change) {
  // Keys are checked in file order and the first wrong one ends the reading, so the error is the
  // topmost in the file. `change` is filled along the way and may be half set when an error comes
  // back; the caller then drops it. An empty optional means success.
  const std::string which = "change " + std::to_string(number);
  // One slot serves offset and scale together. TOML forbids the same key twice in a table, so
  // finding the slot taken means that the other of the two came earlier.
  const toml::key* amount_key = nullptr;
  bool has_variable = false;
  for (const auto& [key, node] : in_file_order(t)) {
    const std::string_view name = key->str();
    const std::string where = at(file_name, node->source());
    if (name == "variable") {
      const auto* text = node->as_string();
      if (text == nullptr) {
        return where + "expected a string for 'variable' of " + which + ", found " +
               type_name(node->type());
      }
      const std::string_view value = text->get();
      if (value == "temperature") {
        change.variable = forcing_variable::temperature;
      } else if (value == "moisture") {
        change.variable = forcing_variable::moisture;
      } else if (value == "carbon_input") {
        change.variable = forcing_variable::carbon_input;
      } else {
        return where + "unknown variable '" + shown(value) + "'" +
               suggestion(value, {"temperature", "moisture", "carbon_input"}) +
               ": expected temperature, moisture or carbon_input";
      }
      has_variable = true;
    } else if (name == "offset" || name == "scale") {
      if (amount_key != nullptr) {
        return at(file_name, key->source()) + which + " has both offset and scale: give one " +
               "(a change is v + offset or v * scale)";
      }
      amount_key = key;
      change.kind = name == "offset" ? change_kind::offset : change_kind::scale;
      if (const auto* f = node->as_floating_point()) {
        change.amount = f->get();
      } else if (const auto* i = node->as_integer()) {
        // Whole numbers are accepted too, so `offset = 2` and `offset = 2.0` mean the same.
        change.amount = static_cast<double>(i->get());
      } else {
        return where + "expected a number for '" + std::string(name) + "' of " + which +
               ", found " + type_name(node->type());
      }
      // TOML has literals for inf and nan, which arrive here as ordinary floating-point nodes;
      // either would spread into the forcing of the days it changes.
      if (!std::isfinite(change.amount)) {
        return where + "expected a finite number for '" + std::string(name) + "' of " + which +
               ", found " + found_text(*node);
      }
    } else if (name == "from_year" || name == "ramp_years") {
      // Years count from 1, while a ramp of 0 years is allowed because it stands for a step.
      const std::int64_t least = name == "from_year" ? 1 : 0;
      const auto* i = node->as_integer();
      if (i == nullptr || i->get() < least) {
        return where + "expected a whole number of at least " + std::to_string(least) + " for '" +
               std::string(name) + "' of " + which + ", found " + found_text(*node);
      }
      (name == "from_year" ? change.from_year : change.ramp_years) = i->get();
    } else {
      return at(file_name, key->source()) + "unknown key '" + shown(name) + "' in " + which +
             suggestion(name, {"variable", "offset", "scale", "from_year", "ramp_years"}) +
             ": expected variable, offset or scale, from_year, ramp_years";
    }
  }
  // What is missing can be known only after all keys were seen. Such an error has no key to point
  // at, so it names the start of the table.
  if (!has_variable) {
    return at(file_name, t.source()) + which +
           " has no variable: expected variable = \"temperature\", \"moisture\" or "
           "\"carbon_input\"";
  }
  if (amount_key == nullptr) {
    return at(file_name, t.source()) + which + " has neither offset nor scale: give one";
  }
  return std::nullopt;
}

}  // namespace

std::string_view variable_name(forcing_variable variable) {
  // There is no default case, so a compiler can warn when an enumerator is added without a name
  // here; the empty return is reached only by a value outside the enumeration.
  switch (variable) {
    case forcing_variable::temperature: return "temperature";
    case forcing_variable::moisture: return "moisture";
    case forcing_variable::carbon_input: return "carbon_input";
  }
  return "";
}

double change_fraction(const forcing_change& change, std::int64_t year) {
  // This test comes first so that the year count below is at least 1 and the share of a started
  // ramp is above 0.
  if (year < change.from_year) return 0.0;
  // A step has to leave here, before the division by ramp_years.
  if (change.ramp_years == 0) return 1.0;
  // The + 1 lets the first year already carry one part of the ramp: from year 11 over 4 years,
  // year 13 is the third part, 3 / 4 = 0.75. From year 15 on the quotient exceeds 1 and is cut to
  // 1.
  const double f = static_cast<double>(year - change.from_year + 1) /
                   static_cast<double>(change.ramp_years);
  return std::min(1.0, f);
}

double changed_value(const forcing_change& change, double f, double v) {
  if (f == 0.0) return v;
  if (change.kind == change_kind::offset) return f == 1.0 ? v + change.amount : v + change.amount * f;
  // The full scale is multiplied directly because the ramp formula can round differently: for a
  // scale of 0.1, 1 + (0.1 - 1) gives 0.09999999999999998.
  if (f == 1.0) return v * change.amount;
  // The ramp runs from factor 1 to the scale, not from 0: a scale of 1.2 at f = 0.5 has the share
  // 0.1, and a value of 10 becomes 11.
  const double share = (change.amount - 1.0) * f;
  return v * (1.0 + share);
}

day_forcing changed_day(const scenario& s, day_forcing day, std::int64_t year) {
  // `day` is the function's own copy and each change works on what the one before left, so order
  // matters: 10 degrees with offset 2 and then scale 1.5 gives 18, in the other order 17.
  for (const forcing_change& c : s.changes) {
    const double f = change_fraction(c, year);
    switch (c.variable) {
      case forcing_variable::temperature: day.temperature = changed_value(c, f, day.temperature); break;
      case forcing_variable::moisture: day.moisture = changed_value(c, f, day.moisture); break;
      case forcing_variable::carbon_input: day.carbon_input = changed_value(c, f, day.carbon_input); break;
    }
  }
  return day;
}

forcing_series apply_scenario(const scenario& s, const forcing_series& forcing,
                              const run_span& span) {
  forcing_series changed;
  changed.days.reserve(static_cast<std::size_t>(span.days));
  for (std::int64_t d = 0; d < span.days; ++d) {
    // The run year comes from d, the day since the start of the run, and not from the day's place
    // in the forcing. The division is whole: days 0 to 364 are year 1, day 365 opens year 2.
    changed.days.push_back(
        changed_day(s, forcing.on_day(span.first_day + d), d / days_per_model_year + 1));
  }
  return changed;
}

forcing_table changed_forcing_table(const scenario& s, const forcing_table& forcing,
                                    const run_span& span) {
  forcing_table changed;
  changed.series = apply_scenario(s, forcing.series, span);
  changed.repeats_by_design = forcing.repeats_by_design;
  changed.day_lines.reserve(changed.series.days.size());
  for (std::int64_t d = 0; d < span.days; ++d) {
    // The line is looked up through the same record that on_day is asked for, by the day's place
    // in the original forcing. The result has one entry per day of the run, so several entries may
    // name one line.
    const std::size_t record = forcing.series.record_of(span.first_day + d);
    // A record without a known line gets 0, so day_lines stays as long as the days.
    changed.day_lines.push_back(record < forcing.day_lines.size() ? forcing.day_lines[record] : 0);
  }
  return changed;
}

std::string scenario_json(const scenario& s) {
  std::string j = "[";
  // append_real puts one character before the number, for which the buffer has one extra place;
  // the text is taken from number + 1 to leave it out.
  char number[1 + max_real_chars];
  for (std::size_t k = 0; k < s.changes.size(); ++k) {
    const forcing_change& c = s.changes[k];
    char* end = append_real(number, c.amount);
    // The names come from fixed strings of this program and need no JSON escaping. A scenario
    // without changes gives "[]".
    j += std::string(k == 0 ? "" : ", ") + "{\"variable\": \"" + std::string(variable_name(c.variable)) +
         "\", \"" + (c.kind == change_kind::offset ? "offset" : "scale") + "\": " +
         std::string(number + 1, end) + ", \"from_year\": " + std::to_string(c.from_year) +
         ", \"ramp_years\": " + std::to_string(c.ramp_years) + "}";
  }
  return j + "]";
}

loaded<scenario> parse_scenario(std::string_view text, const std::string& file_name) {
  const toml_document document = read_toml(text, file_name);
  // This position is where reading the document stopped, and only the two failures below use it;
  // later errors take theirs from the node or key concerned.
  const std::string place = file_name + ":" + std::to_string(document.line) + ":" +
                            std::to_string(document.column) + ": ";
  // Excessive nesting is tested first because its reason is a full message, whereas the reason of
  // another failed read is wrapped in a hint of what was expected.
  if (document.too_deep) return failure(place + document.reason);
  if (!document.table) {
    return failure(place + "expected [[change]] tables of `name = value` lines (" +
                   document.reason + ")");
  }
  scenario result;
  for (const auto& [key, node] : in_file_order(*document.table)) {
    if (key->str() != "change") {
      return failure(at(file_name, key->source()) + "unknown key '" + shown(key->str()) +
                     "'" + suggestion(key->str(), {"change"}) +
                     ": a scenario holds [[change]] tables only");
    }
    const toml::array* changes = node->as_array();
    // This has to precede the next test, since toml++ does not count an empty array as an array of
    // tables.
    if (changes != nullptr && changes->empty()) continue;  // `change = []`: nothing changes
    if (changes == nullptr || !changes->is_array_of_tables()) {
      return failure(at(file_name, node->source()) + "expected [[change]] tables, found " +
                     (changes != nullptr ? std::string("an array of other values")
                                         : type_name(node->type())));
    }
    for (const toml::node& element : *changes) {
      forcing_change change;
      // The table pointer can be used without a test because every element was found to be a table
      // above. The number counts changes already accepted, so the second table is "change 2" in
      // messages.
      if (auto error = read_change(*element.as_table(), result.changes.size() + 1, file_name,
                                   change)) {
        return failure(std::move(*error));
      }
      // Only a change read without error gets here; one bad table makes the whole file fail.
      result.changes.push_back(change);
    }
  }
  loaded<scenario> loaded_result;
  loaded_result.value = std::move(result);
  return loaded_result;
}

loaded<scenario> load_scenario(const std::string& path) {
  auto text = read_whole_file(path, input_kind::scenario);
  if (!text) return failure(std::move(text.error));
  loaded<scenario> parsed = parse_scenario(*text.value, path);
  // The parser sees only text, so the digest of the file is added here, also to a result that
  // carries an error.
  parsed.sha256 = text.sha256;
  return parsed;
}

}  // namespace quillmoss::engine
