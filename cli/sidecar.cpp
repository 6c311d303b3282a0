// Sidecar JSON of a run, and the digest of the data file it describes.
#include "cli/sidecar.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>

#include "cli/math_provenance.hpp"
#include "cli/number_text.hpp"
#include "engine/digest.hpp"

namespace quillmoss::cli {

// Computes the digest of a file and renders the JSON sidecars of a single run and of an ensemble;
// the JSON is returned as text, not written here. Both sidecars are built by appending members to
// one string in a fixed order, so commas and braces are kept right by hand across the functions.
// Text passes through json_string and reals through json_number, while fields that already hold
// JSON are inserted as they are.
std::string sha256_of_file(const std::string& path, std::string& error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    error = path + ": cannot read (" + std::strerror(errno) + ")";
    return {};
  }
  engine::sha256_digest digest;
  // Reading in pieces of 64 KiB keeps memory use constant however large the output file is.
  char buffer[1 << 16];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) digest.update({buffer, n});
  // fread returns 0 both at the end of the file and on an error, so only ferror tells them apart.
  const bool read_failed = std::ferror(file) != 0;
  // fclose may change errno, so the cause of the read failure is saved before it.
  const int read_errno = errno;
  std::fclose(file);
  // After a read error the digest would cover only part of the file, so it is dropped. An empty
  // digest counts as a failure as well, so an empty return always comes with error set.
  std::string text = read_failed ? std::string() : digest.hex();
  if (text.empty()) {
    error = path + ": cannot read (" + (read_failed ? std::strerror(read_errno) : "digest failed") + ")";
  }
  return text;
}

// The names are string literals, so the views stay valid after the return. The imbalance is
// computed at the call, the other values are copied from the budget.
std::vector<std::pair<std::string_view, double>> budget_columns(const engine::carbon_budget& budget) {
  return {{"start_stock", budget.start_stock}, {"end_stock", budget.end_stock},
          {"input", budget.input},             {"leached", budget.leached},
          {"respired", budget.respired},       {"removed_twice", budget.removed_twice},
          {"imbalance", budget.imbalance()}};
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, a byte such as 0xC3 would be negative and compare below 0x20. As
    // unsigned it is 195, so the bytes of UTF-8 text pass through unchanged.
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      // An escape is six characters and a terminating null, 7 bytes in all.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", u);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string json_number(double value) {
  return std::isfinite(value) ? real_text(value) : "null";
}


namespace {

// The inputs as the sidecar's `inputs` object, from its brace to its closing brace.
std::string inputs_json(const std::vector<input_file>& inputs) {
  // Roles become the keys of the object, so they must differ within one record. The separator goes
  // before each entry but the first, which leaves no trailing comma.
  std::string j = "{";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    j += std::string(i == 0 ? "\n" : ",\n") + "    " + json_string(inputs[i].role) +
         ": {\"file\": " + json_string(inputs[i].path) + ", \"sha256\": " +
         json_string(inputs[i].sha256) +
         (inputs[i].select.empty() ? "" : ", \"select\": " + json_string(inputs[i].select)) + "}";
  }
  return j + "\n  }";
}

// The members `"name": value` of an object, one a line, each name's value at its index.
template <class Named>
std::string named_numbers_json(std::span<const Named> names, const std::vector<double>& values) {
  // Only the members are made here; the callers write the braces. Values must hold at least as
  // many entries as names, since the index is not checked.
  std::string j;
  for (std::size_t k = 0; k < names.size(); ++k) {
    j += std::string(k == 0 ? "\n" : ",\n") + "    " + json_string(names[k].name) + ": " +
         json_number(values[k]);
  }
  return j;
}

}  // namespace

// The model must be set and have at least one pool, because the budget takes its units from the
// first one. Parameters and initial state must follow the model's own order, as they are matched
// to names by index.
std::string sidecar_json(const run_record& r) {
  const engine::model_description& model = *r.model;
  std::string j = "{\n";
  j += "  \"program\": \"quillmoss\",\n";
  j += "  \"version\": " + json_string(QUILLMOSS_VERSION) + ",\n";
  const math_provenance& math = this_process_math();
  j += "  \"c_library\": " + json_string(math.c_library) + ",\n";
  j += "  \"cpu_level\": " + json_string(math.cpu_level) + ",\n";
  j += "  \"cpu_features\": " + json_string(math.cpu_features) + ",\n";
  j += "  \"model\": " + json_string(model.name) + ",\n";
  j += "  \"model_title\": " + json_string(model.title) + ",\n";
  j += "  \"output\": {\"file\": " + json_string(r.output_path) + ", \"format\": " +
       json_string(r.output_format) + ", \"annual\": " + (r.annual ? "true" : "false") +
       ", \"rows\": " + std::to_string(r.rows_written) + ", \"bytes\": " +
       std::to_string(r.output_bytes) + ", \"sha256\": " + json_string(r.output_sha256) + "},\n";
  j += "  \"days_run\": " + std::to_string(r.days_run) + ",\n";
  j += "  \"forcing_days\": " + std::to_string(r.forcing_days) + ",\n";
  j += "  \"forcing_repeated\": " + std::string(r.forcing_repeated ? "true" : "false") + ",\n";
  j += "  \"wall_time_seconds\": " + json_number(r.wall_time_seconds) + ",\n";
  j += "  \"inputs\": " + inputs_json(r.inputs) + ",\n  \"parameters\": {";
  j += named_numbers_json(model.parameters, r.parameters);
  j += "\n  },\n  \"initial_state\": {";
  j += named_numbers_json(model.pools, r.initial_state);
  j += "\n  },\n";
  // Each optional member brings its own trailing comma, so leaving one out keeps the JSON valid:
  // carbon_budget always follows.
  if (!r.initial_source.empty()) {
    j += "  \"initial_state_source\": " + json_string(r.initial_source) + ",\n";
  }
  // Inserted without quoting, so the field must already be a complete JSON value.
  if (!r.scenario_json.empty()) j += "  \"scenario\": " + r.scenario_json + ",\n";
  if (!r.sensitivity_names.empty()) {
    const std::size_t names = r.sensitivity_names.size();
    j += "  \"sensitivity\": {";
    for (std::size_t p = 0; p < model.pools.size(); ++p) {
      j += std::string(p == 0 ? "\n" : ",\n") + "    " + json_string(model.pools[p].name) + ": {";
      for (std::size_t k = 0; k < names; ++k) {
        // The derivatives lie pool by pool: with 3 names, pool 1 and name 2 are at 1 * 3 + 2 = 5.
        // The vector needs pools times names entries.
        j += (k == 0 ? "" : ", ") + json_string(r.sensitivity_names[k]) + ": " +
             json_number(r.end_derivatives[p * names + k]);
      }
      j += "}";
    }
    j += "\n  },\n";
    j += "  \"branch_switches\": " + std::to_string(r.branch_switches) + ",\n";
    // This is inserted raw as well; with sensitivity names given, an empty string here would leave
    // the member without a value.
    j += "  \"branch_switches_by_site\": " + r.branch_switches_by_site + ",\n";
  }
  j += "  \"carbon_budget\": {\n";
  j += "    \"units\": " + json_string(model.pools[0].units) + ",\n";
  for (const auto& [name, value] : budget_columns(r.budget)) {
    // Every column may end in a comma because two more members follow the loop.
    j += "    " + json_string(name) + ": " + json_number(value) + ",\n";
  }
  j += "    \"removed_twice_meaning\": " + json_string(model.budget.removed_twice_meaning) + ",\n";
  // By this identity, a start of 100, input 10, leached 1, respired 7 and nothing removed twice
  // give an end of 102; any difference from that is the imbalance.
  j += "    \"balance\": " +
       json_string("end_stock - start_stock = input - leached - respired - removed_twice + "
                   "imbalance; imbalance is rounding only") +
       "\n  }\n}\n";
  return j;
}

// The model must be set here too. A run's sidecar always holds an initial state and a budget; this
// one may have no initial state and records no budget, but counts members and failures.
std::string ensemble_sidecar_json(const ensemble_record& r) {
  const engine::model_description& model = *r.model;
  std::string j = "{\n";
  j += "  \"program\": \"quillmoss\",\n";
  j += "  \"command\": \"ensemble\",\n";
  j += "  \"version\": " + json_string(QUILLMOSS_VERSION) + ",\n";
  const math_provenance& math = this_process_math();
  j += "  \"c_library\": " + json_string(math.c_library) + ",\n";
  j += "  \"cpu_level\": " + json_string(math.cpu_level) + ",\n";
  j += "  \"cpu_features\": " + json_string(math.cpu_features) + ",\n";
  j += "  \"model\": " + json_string(model.name) + ",\n";
  j += "  \"model_title\": " + json_string(model.title) + ",\n";
  j += "  \"output\": {\"file\": " + json_string(r.output_path) + ", \"format\": \"csv\", " +
       "\"rows\": " + std::to_string(r.members) + "},\n";
  j += "  \"series\": ";
  // The path tells whether a series was asked for and saved tells whether it was kept, so a series
  // that failed still appears with saved false.
  j += r.series_path.empty() ? std::string("null")
                             : "{\"file\": " + json_string(r.series_path) + ", \"format\": " +
                                   "\"netcdf\", \"annual\": " + (r.annual ? "true" : "false") +
                                   ", \"saved\": " + (r.series_saved ? "true" : "false") + "}";
  j += ",\n";
  j += "  \"days_run\": " + std::to_string(r.days_run) + ",\n";
  j += "  \"members\": " + std::to_string(r.members) + ",\n";
  j += "  \"members_failed\": " + std::to_string(r.members_failed) + ",\n";
  j += "  \"threads\": " + std::to_string(r.threads) + ",\n";
  j += "  \"wall_time_seconds\": " + json_number(r.wall_time_seconds) + ",\n";
  j += "  \"inputs\": " + inputs_json(r.inputs) + ",\n  \"parameters\": {";
  j += named_numbers_json(model.parameters, r.parameters);
  j += "\n  },\n  \"initial_state\": ";
  // The empty case needs its own branch: named_numbers_json would otherwise read past the end of
  // the empty vector.
  if (r.initial_state.empty()) {
    j += "null";
  } else {
    j += "{" + named_numbers_json(model.pools, r.initial_state);
    j += "\n  }";
  }
  if (!r.initial_source.empty()) {
    // Here the comma leads, because this optional member is the last one and nothing follows it
    // but the closing brace.
    j += ",\n  \"initial_state_source\": " + json_string(r.initial_source);
  }
  return j + "\n}\n";
}

}  // namespace quillmoss::cli
