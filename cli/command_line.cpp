// The command line of quillmoss: every subcommand, its options and their help, parsed by CLI11.
// CLI11 is included here alone, so that the subcommands' own files compile without it.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include <CLI/CLI.hpp>

#include "cli/cf_metadata.hpp"
#include "cli/options.hpp"
#include "engine/text_fields.hpp"
#include "shared/day_series.hpp"

namespace quillmoss::cli {

namespace {

// Refuses a whole number written in decimal that the option's type cannot hold, which CLI11
// would clamp to the type's limit (or, for an unsigned type, wrap around), naming the range:
//   --days 99999999999999999999999 -> "--days: expected a whole number from
//   -9223372036854775808 to 9223372036854775807, found 99999999999999999999999"
//   -n -1 -> "-n: expected a whole number from 0 to 18446744073709551615, found -1"
// Other text (not a plain decimal number) is left to CLI11's own conversion and its errors.
template <class Integer>
CLI::Validator fits_in() {
  // By CLI11's convention an empty string from a validator accepts the text and anything else
  // becomes the error message, so each `return {}` below means no objection. The empty description
  // keeps the check out of the type shown in --help. The option's own conversion still follows;
  // this check only refuses numbers beforehand.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        // A view, so that stripping the sign below leaves `text` whole for the conversion and for
        // the message, which quotes the number as it was typed.
        std::string_view digits = text;
        // Remembered before the sign is stripped, since the digits alone no longer tell "-1" from
        // "1" when the type is unsigned.
        const bool negative = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
          digits.remove_prefix(1);
        }
        // The emptiness test is needed because all_of is true of an empty range: "", "-" and "+"
        // would otherwise count as numbers. Texts such as "1e5", "0x10" or "ten" also leave here
        // with no objection and meet CLI11's own conversion.
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                           [](char c) { return c >= '0' && c <= '9'; })) {
          return {};
        }
        Integer value{};
        // from_chars reads a leading minus for signed types but does not accept a plus, so a plus
        // is skipped by hand: "+7" is read from the "7", "-7" from the "-". Reading text.front()
        // is allowed because an empty text has already returned.
        const char* first = text.data() + (text.front() == '+' ? 1 : 0);
        // from_chars does not clamp: digits beyond the type's limit give result_out_of_range, and
        // a minus before an unsigned type gives invalid_argument. Both leave `error` set and so
        // lead to the refusal below.
        const auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
        // Accepts when the whole text was consumed without an error. The sign test spells out the
        // rule for unsigned types, so "-1" for a std::size_t is refused whatever its digits are.
        if (error == std::errc{} && end == text.data() + text.size() &&
            !(negative && std::is_unsigned_v<Integer>)) {
          return {};
        }
        // The limits come from the type itself, so changing an option's type means changing the
        // argument of fits_in at its declaration as well; the message then follows by itself.
        return "expected a whole number from " +
               std::to_string(std::numeric_limits<Integer>::min()) + " to " +
               std::to_string(std::numeric_limits<Integer>::max()) + ", found " + text;
      },
      "", "fits_in");
}

// Adds --model gen2|gen1; left out, `model` stays empty and the command's input files decide
// (gen2 when none does).
void add_model_option(CLI::App* command, std::string& model,
                      const std::string& meaning = "model generation: gen2 (quillmoss2) or gen1 "
                                                   "(quillmoss1); default: the one a TOML "
                                                   "parameter or initial-state file names, else "
                                                   "gen2") {
  // IsMember compares exactly here, so "Gen1" is a usage error. `model` is left without a captured
  // default on purpose of meaning: an empty string has to stay distinguishable from a typed
  // "gen2", since only the former lets the input files choose.
  command->add_option("--model", model, meaning)->check(CLI::IsMember({"gen2", "gen1"}));
}

// The exit statuses every command shares, told at the end of its --help.
const std::string exit_status_footer =
    "Exit status: 0 success; 1 bad input, nothing run (one line naming the file, line and "
    "column); 2 completed, but an output was not saved, some members failed or a run's results "
    "are not finite (kept as written); 3 spin-up not converged, unstable or not finite; 64 "
    "usage error. Every status but 0 prints at least one line on standard error.";

// Each adds one input option of model_inputs, with the command's own help.
void add_parameters_option(CLI::App* command, model_inputs& in, const std::string& meaning) {
  // Required for each command that calls this, so a missing --parameters ends in CLI11's parse
  // error and the command's callback is not reached.
  command->add_option("--parameters", in.parameters, meaning)->required();
}
void add_initial_option(CLI::App* command, model_inputs& in, const std::string& meaning,
                        bool required) {
  // Whether the option may be left out is the caller's choice: ensemble and spinup pass false, the
  // former because its run table can name initial files, the latter because it has a start of its
  // own; the others pass true.
  command->add_option("--initial", in.initial, meaning)->required(required);
}
void add_forcing_option(CLI::App* command, model_inputs& in, const std::string& meaning,
                        bool required) {
  command->add_option("--forcing", in.forcing, meaning)->required(required);
  // Declared together with --forcing, so each command that takes a forcing also takes a column
  // choice. The check parses the selection just for its error text, which is empty when the text
  // is well formed; a malformed selection is thus a usage error raised before the command runs,
  // and the parsed result is dropped. "NAME=INDEX,..." is the type shown in --help.
  command->add_option("--select", in.select,
                      "the column of a gridded NetCDF forcing: dimension indices from 0 "
                      "(y=3,x=4) or the nearest on the sphere to lat=DEGREES,lon=DEGREES")
      ->check(CLI::Validator(
          [](std::string& text) { return engine::parse_column_selection(text).error; },
          "NAME=INDEX,..."));
}

// --days N or --years N; the callback checks that one was given (require_length).
struct length_options {
  // Both pointers are null until add_length_options fills them. The options belong to the CLI::App
  // that created them, so copies of this struct may be kept as long as that App lives, and
  // require_length dereferences them without a test.
  CLI::Option* days = nullptr;
  CLI::Option* years = nullptr;
};

length_options add_length_options(CLI::App* command, run_length& length,
                                  const std::string& days_meaning,
                                  const std::string& years_meaning) {
  // The order of the two initialisers matters twice: it must match the order of the fields, or
  // require_length would take days for years, and a braced list is evaluated from left to right,
  // so --days is declared, and listed in the help, before --years.
  length_options added{
      command->add_option("--days", length.days, days_meaning)->check(fits_in<long long>()),
      command->add_option("--years", length.years, years_meaning)->check(fits_in<long long>())};
  // Giving both is a parse error, which CLI11 raises before the command's callback. require_length
  // relies on this: by the time it runs, at most one of the two was given, so a single flag can
  // record which. CLI11 makes the exclusion hold in both directions.
  added.days->excludes(added.years);
  return added;
}

// Kept apart from add_length_options because spinup has neither, while run, ensemble and the
// calibrate commands declare both; the flag only sets a field, and the command compares the
// forcing with the length.
void add_repeat_forcing_flag(CLI::App* command, run_length& length) {
  command->add_flag("--repeat-forcing", length.repeat_forcing,
                    "repeat a CSV forcing that is shorter than the run (otherwise refused)");
}

// Adds subcommand `name`: `declare` gives it its help and options, which fill the Options that
// `run` is given once they are parsed, and returns the check to make before running (or none).
template <class Options>
void add_command(CLI::App& app, int& status, const std::string& name,
                 std::function<void()> (*declare)(CLI::App*, Options&),
                 int (*run)(const Options&)) {
  // The options declared below store into this object through references, and the check returned
  // by `declare` may refer to it too, so it must outlive this function. The callback's copy of the
  // shared_ptr, held by the subcommand, keeps it alive until the App is destroyed.
  auto o = std::make_shared<Options>();
  CLI::App* command = app.add_subcommand(name);
  // `*o` must already hold its default values here, because capture_default_str copies the current
  // value of a field into the help at the moment an option is declared.
  std::function<void()> check = declare(command, *o);
  // CLI11 calls this during parse, once the command's options have been converted and its
  // requirements checked. `o` and `name` are copied because the callback outlives this call;
  // `status` is a reference, so the caller's variable must still exist when parse runs. `Options`
  // is deduced from both `declare` and `run`, so a pair that disagrees on the type does not
  // compile.
  command->callback([o, check = std::move(check), run, &status, name] {
    // Runs before the command and outside the try: a CLI::ValidationError thrown by the check must
    // travel out through parse to run_command_line, which reports it as a usage error. An empty
    // std::function means that there is nothing to check, and calling it would throw
    // std::bad_function_call.
    if (check) check();
    // The backstop for what no check before an allocation or a thread start foresaw; caught
    // here, so that the outputs' temporary files are removed on the way out.
    try {
      // The command does its whole work here, inside app.parse. Its result reaches the process
      // through `status`, as a CLI11 callback returns nothing.
      status = run(*o);
    } catch (const std::bad_alloc&) {
      // Memory running out is reported with the bad-input status, and the value refuse returns
      // replaces whatever `status` held.
      status = refuse(name, exit_bad_input, allocation_failure_message);
    } catch (const std::system_error& e) {
      // std::thread reports a thread that cannot be started with this exception type; what()
      // supplies the system's reason inside the parentheses.
      status = refuse(name, exit_bad_input, std::string("cannot go on (") + e.what() + ")");
    }
  });
}

// Refuses, as a usage error, a command line that gives neither --days nor --years, and
// records which one it gave.
//   "run: give the length of the run, --days N or --years N"
void require_length(const length_options& length, run_length& given, const std::string& refusal) {
  // count() tells how often an option was typed, not its value, so "--days 0" passes here as a
  // given length. The refusal text already starts with the command's name, hence the one-argument
  // constructor, which adds no prefix of its own.
  if (length.days->count() == 0 && length.years->count() == 0) {
    throw CLI::ValidationError(refusal);
  }
  // With "--years 10" this is true and the run's length is to be read from `years`; with "--days
  // 400" it is false and `days` counts. Commands should go by this flag instead of guessing from
  // which number is nonzero.
  given.in_years = length.years->count() > 0;
}

// Like the other declare functions it only describes: the options write into `o` during parsing,
// and the returned check is run by add_command just before run_command. `o` must therefore be the
// long-lived object of add_command, not a temporary.
std::function<void()> declare_run(CLI::App* command, run_options& o) {
  command->description(
      "run either model from its inputs to a labelled output: CSV (standard output or a file) "
      "or NetCDF-4 (a name ending in .nc), with a sidecar FILE.json beside a file");
  add_model_option(command, o.model);
  add_parameters_option(command, o,
                        "parameter file: TOML of name = value (see quillmoss parameters), or the "
                        "console program's positional file");
  add_initial_option(command, o,
                     "initial pools: TOML of pool = value, or the console program's positional "
                     "file; or spinup: the periodic equilibrium of the forcing's cycle (a whole "
                     "number of years), found as quillmoss spinup does from its neutral start",
                     true);
  add_forcing_option(command, o,
                     "forcing: CSV with columns temperature (degC), moisture (m3 m-3) and "
                     "carbon_input (g m-2 day-1), others carried to the output; NetCDF with "
                     "these variables over time (units converted, dates carried, one column "
                     "chosen with --select); or the console programs' 365-day file, which "
                     "repeats",
                     true);
  // Kept in a local because the check returned at the end needs the two option handles, not just
  // the numbers they store: a default value and a typed one can look the same.
  const length_options length = add_length_options(command, o, "number of days to run",
                                                    "number of 365-day years to run");
  command->add_flag("--annual", o.annual,
                "write yearly means of each complete 365-day year instead of daily values");
  add_repeat_forcing_flag(command, o);
  command->add_flag("--allow-oversaturation", o.allow_oversaturation,
                "gen2: run even when moisture exceeds saturation_moisture (scalar_wb is then NaN)");
  // capture_default_str takes the value `o.output` has at this moment, so the default printed in
  // the help follows the initialiser in run_options and need not be repeated in the text.
  command->add_option("--output", o.output,
                  "output file: - for standard output (CSV); a name ending in .nc (any case) for NetCDF-4; "
                  "any other name for CSV")
      ->capture_default_str();
  command->add_option("--scenario", o.scenario,
                  "scenario TOML: [[change]] tables that offset or scale temperature, moisture or "
                  "carbon_input from a year of the run, as a step or a linear ramp (see "
                  "docs/scenarios.md); with --initial spinup the spin-up keeps the unchanged "
                  "forcing");
  command->add_option("--start-date", o.start_date,
                  "first day YYYY-MM-DD of a NetCDF output's time axis (365-day calendar); "
                  "default: the forcing's first date when it has a date column, else 0001-01-01");
  // Levels outside 0 to 9 are refused during parsing, so "--deflate 10" ends as a usage error
  // before the model runs, whether or not the output is NetCDF.
  command->add_option("--deflate", o.deflate,
                  "deflate level of a NetCDF output, 0 (none, fastest) to 9")
      ->check(CLI::Range(0, 9))
      ->capture_default_str();
  command->add_option("--sensitivity", o.sensitivity,
                  "also write d output / d NAME and the elasticity d ln output / d ln NAME of "
                  "every output for these comma-separated parameter and start-pool names (all: "
                  "every parameter and pool), as NetCDF variables sensitivity_OUTPUT and "
                  "elasticity_OUTPUT; the sidecar gets d end pool / d NAME; needs an --output "
                  "ending in .nc");
  // The two checks run in the order they are added. fits_in comes first so that a number too large
  // for std::size_t is refused with its range before Range sees it; Range then narrows the
  // accepted values, so 1 and 256 pass while 0 and 257 do not. Unlike the other --threads options,
  // 0 has no special meaning here.
  command->add_option("--threads", o.threads,
                  "threads that format CSV lines while the model runs (the numbers do not "
                  "depend on it)")
      ->check(fits_in<std::size_t>())
      ->check(CLI::Range(1, 256))
      ->capture_default_str();
  command->footer(exit_status_footer);
  // `length` is captured by value, since the local is gone when the check runs, and its pointers
  // stay valid as the App owns the options. `&o` refers to the Options object itself, which the
  // callback in add_command keeps alive.
  return [length, &o] {
    require_length(length, o, "run: give the length of the run, --days N or --years N");
  };
}

// The one command besides sample, spinup and sensitivity-indices that needs no length. With
// neither --from nor --initial it works from the shipped values, so none of its options is
// required.
std::function<void()> declare_parameters(CLI::App* command, parameters_options& o) {
  command->description(
      "print a model's parameters as a commented TOML file: the shipped example values, or "
      "those of a positional parameter file");
  add_model_option(command, o.model);
  // The handle is kept so that --initial can exclude it below: one asks for parameters, the other
  // for pools, and the command prints one or the other.
  CLI::Option* from = command->add_option(
      "--from", o.from,
      "parameter file to convert (the console program's positional file, or TOML)");
  command->add_option(
             "--initial", o.initial,
             "print the pools of this initial-state file (positional or TOML) as TOML instead")
      ->excludes(from);
  command->footer(exit_status_footer);
  // An empty std::function, which add_command takes as "no check before running". The conditions
  // of this command are all expressed as CLI11 rules above.
  return {};
}

// Base inputs and run table overlap here: the table can name a forcing, an initial state and a
// scenario per member, so --initial, --forcing and --scenario are optional, whereas --parameters,
// --runs and --output are required. Whether each member ends up with a complete set of inputs
// depends on the table's cells and cannot be decided while parsing.
std::function<void()> declare_ensemble(CLI::App* command, ensemble_options& o) {
  command->description(
      "run every member of a run table in one process on every core; SUMMARY.csv holds each "
      "member's inputs (the table's columns), end state, the means of the last complete year "
      "and its carbon budget, the same numbers as quillmoss run of that member, whatever the "
      "number of threads, with a sidecar SUMMARY.csv.json");
  add_model_option(command, o.model);
  add_parameters_option(command, o,
                        "base parameters (TOML or the console program's positional file); the "
                        "table's parameter columns override them per member");
  command->add_option("--runs", o.runs,
                  "run table: CSV with a header; column run (unique labels), any parameter or "
                  "pool names of the model, optional forcing, initial and scenario columns "
                  "naming files relative to the table's folder")
      ->required();
  // The same pair of options as in run, so the length holds for the whole ensemble and not per
  // member; the check below turns a missing length into a usage error before the table is opened.
  const length_options length =
      add_length_options(command, o, "number of days each member runs (at least 365)",
                         "number of 365-day years each member runs");
  add_initial_option(command, o,
                     "base initial pools (TOML or positional file), which the table's initial and "
                     "pool columns override per member; or spinup: each member starts from the "
                     "periodic equilibrium of its forcing's cycle (a whole number of years) and "
                     "parameters, as quillmoss run --initial spinup, and the summary adds the "
                     "spin-up's residual, error, spectral radius and verdict",
                     false);
  add_forcing_option(command, o,
                     "base forcing (CSV, NetCDF or the console programs' 365-day file) for "
                     "members without a forcing column; --select applies to every NetCDF "
                     "forcing of the run",
                     false);
  command->add_option("--scenario", o.scenario,
                  "scenario TOML changing the forcing of members whose scenario cell is empty or "
                  "who have none (see docs/scenarios.md); a spin-up keeps the unchanged forcing");
  command->add_flag("--annual", o.annual, "write yearly means instead of daily values to --series");
  command->add_option("--start-date", o.start_date,
                  "first day YYYY-MM-DD of the --series time axis (365-day calendar); default: "
                  "the base forcing's first date when it has a date column, else 0001-01-01");
  command->add_option("--deflate", o.deflate, "deflate level of --series, 0 (none, fastest) to 9")
      ->check(CLI::Range(0, 9))
      ->capture_default_str();
  add_repeat_forcing_flag(command, o);
  // 0 is a valid value with a meaning of its own, so there is no Range as in run. Without fits_in,
  // "--threads -1" could wrap around to a huge unsigned count instead of being refused.
  command->add_option("--threads", o.threads, "worker threads; 0 for one per core")
      ->check(fits_in<unsigned>())
      ->capture_default_str();
  command->add_option("--output", o.output, "summary CSV, one row per member in table order; - for standard output")
      ->required();
  command->add_option("--series", o.series,
                  "NetCDF-4 file of every member's daily (or yearly) values, over a run "
                  "dimension whose coordinate is the table's labels, with the members' inputs "
                  "as variables over run");
  // Replaces the shared footer because the statuses mean other things here: 2 covers failed
  // members or an unsaved --series, and there is no 3, since a member's spin-up verdict goes to
  // the summary.
  command->footer(
      "Exit status: 0 all members ran; 1 bad input (one line naming the file, line and column; "
      "nothing run or written); 2 some member failed (one line counting them and naming the "
      "first; its status column says why; the others ran), or --series could not be saved (one "
      "line naming it; the old file is kept and the summary still written); 64 usage error.");
  return [length, &o] {
    require_length(length, o, "ensemble: give the length of the runs, --days N or --years N");
  };
}

// Writes a table and runs no model, so it takes neither model inputs nor a length. --model serves
// to say which generation's parameter and pool names the ranges may use, which is why it gets a
// help text of its own: there is no parameter file here that could name one.
std::function<void()> declare_sample(CLI::App* command, sample_options& o) {
  command->description(
      "write a run table for quillmoss ensemble over named parameter and pool ranges: a Latin "
      "hypercube, a scrambled Sobol sequence, a full grid, or the Saltelli or Morris design of "
      "quillmoss sensitivity-indices");
  add_model_option(command, o.model, "model generation whose names the ranges use: gen2 (the default) or gen1");
  command->add_option("--ranges", o.ranges,
                  "TOML of `name = [low, high]` (uniform) or `name = { low = ..., high = ..., "
                  "prior = \"log-uniform\" }` lines, one per parameter or pool to vary; the "
                  "table's columns follow the file's order")
      ->required();
  // A short option without a long name, so unknown_option passes over it and nearest_option cannot
  // suggest it. What n counts depends on --method: by the formulas in the help, three names give n
  // (3 + 2) = 5120 saltelli runs for n = 1024, n (3 + 1) = 40 morris runs for n = 10, and 4 x 4 x
  // 4 = 64 grid runs for n = 4.
  command->add_option("-n", o.n,
                  "number of runs (lhs; sobol: a power of two), of base points (saltelli, a "
                  "power of two: n (k + 2) runs for k names), of trajectories (morris: n (k + 1) "
                  "runs), or of levels per name (grid: n to the power of the names runs)")
      ->check(fits_in<std::size_t>())
      ->required();
  // The methods spelled here must agree with those that sample_command distinguishes; a new design
  // needs its name in this list as well, or parsing refuses it.
  command->add_option("--method", o.method,
                  "lhs: Latin hypercube; sobol: Sobol sequence with a random linear scramble "
                  "and digital shift; grid: every combination of n evenly spaced levels, ends "
                  "included; saltelli: A, B and A_B^(i) rows over a scrambled Sobol base; "
                  "morris: one-at-a-time trajectories on a grid of --levels levels")
      ->check(CLI::IsMember({"lhs", "sobol", "grid", "saltelli", "morris"}))
      ->capture_default_str();
  // Validators see one value at a time, without the method chosen, so what is tested here is the
  // range of the type; conditions that depend on --method, such as an even number of levels, are
  // outside these checks.
  command->add_option("--levels", o.levels,
                  "morris: the levels of each name's grid, even; a step moves half of them")
      ->check(fits_in<std::size_t>())
      ->capture_default_str();
  command->add_option("--seed", o.seed, "seed of lhs, morris and the Sobol scramble; the same "
                                     "seed gives the same table")
      ->check(fits_in<std::uint64_t>())
      ->capture_default_str();
  command->add_option("--output", o.output, "run table file, or - for standard output")
      ->capture_default_str();
  command->footer(exit_status_footer);
  return {};
}

// Works on two finished files instead of model inputs, so it has no model, parameter, forcing or
// length option. --runs gives the place of each run in the design and --summary its results; both
// are required because neither alone is enough to form an index.
std::function<void()> declare_sensitivity_indices(CLI::App* command,
                                                  sensitivity_indices_options& o) {
  command->description(
      "first-order and total Sobol indices (a saltelli design) or Morris' mu, mu* and sigma (a "
      "morris design) of every output of an ensemble's summary, with bootstrap intervals");
  command->add_option("--runs", o.runs,
                  "the run table of quillmoss sample --method saltelli or morris; its labels "
                  "say where each run sits in the design")
      ->required();
  command->add_option("--summary", o.summary,
                  "the SUMMARY.csv of quillmoss ensemble over that table; members whose status "
                  "is not ok leave their base point or trajectory out")
      ->required();
  command->add_option("--output", o.output,
                  "indices CSV (output,parameter,index,value,low,high,samples), or - for "
                  "standard output")
      ->capture_default_str();
  command->add_option("--bootstrap", o.bootstrap,
                  "resamples of the base points or trajectories for the intervals (0: none, "
                  "the interval NaN)")
      ->capture_default_str();
  command->add_option("--confidence", o.confidence,
                  "level of the percentile intervals, between 0 and 1")
      ->capture_default_str();
  command->add_option("--seed", o.seed,
                  "seed of the resampling; the same seed gives the same file")
      ->capture_default_str();
  command->footer(exit_status_footer);
  return {};
}

// Has no --days or --years: the length of the cycle is that of the forcing, and --max-years bounds
// the search instead. That is why it returns no check, although it takes the same model inputs as
// run.
std::function<void()> declare_spinup(CLI::App* command, spinup_options& o) {
  command->description(
      "find the periodic equilibrium of either model under a repeating forcing cycle, with its "
      "estimated error and stability. Without --initial the search starts from the neutral "
      "start: every pool holds one year of the forcing's carbon input. Exit status 3 when the "
      "answer cannot be trusted (unstable, not finite, or not converged within --max-years)");
  add_model_option(command, o.model);
  add_parameters_option(command, o,
                        "parameter file: TOML of name = value, or the console program's "
                        "positional file");
  add_forcing_option(command, o,
                     "forcing of one cycle, a whole number of 365-day years: CSV with columns "
                     "temperature, moisture and carbon_input, NetCDF with these variables "
                     "(--select a column of a grid), or the console programs' 365-day file",
                     true);
  // Not required, unlike in run. Leaving it out selects the neutral start, so the help has to say
  // so, as no default value can be shown for a file name.
  add_initial_option(command, o,
                     "start: TOML of pool = value, or the console program's positional file "
                     "(default: the neutral start, every pool one year of carbon input)",
                     false);
  // No default is captured, since it differs between gen2 and gen1 and the generation may not be
  // known until the input files are read. The help names both values, and these have to be kept in
  // step with the command by hand.
  command->add_option("--tolerance", o.tolerance,
                  "largest relative error accepted per pool (default: 1e-12 for gen2, 1e-8 for "
                  "gen1, whose single-precision steps leave a floating-point floor)");
  // The limit counts one-year maps and not simulated years of a single run, so the Jacobians and
  // noise lanes draw on the same budget; a low number can end the search with status 3.
  command->add_option("--max-years", o.max_years,
                  "one-year maps the search may use, its Jacobians and noise lanes included")
      ->check(fits_in<long long>())
      ->capture_default_str();
  command->add_option("--method", o.method,
                  "anderson (Newton steps with the exact Jacobian, Anderson acceleration as a "
                  "safeguard) or brute (plain years, to the same stopping rule)")
      ->check(CLI::IsMember({"anderson", "brute"}))
      ->capture_default_str();
  command->add_flag("--keep-zero-microbes", o.keep_zero_microbes,
                "keep a start without microbes as it is (its equilibrium is the microbe-free one, "
                "which is unstable); otherwise they start from 1 % of a year's carbon input");
  command->add_flag("--allow-oversaturation", o.allow_oversaturation,
                "gen2: search even when moisture exceeds saturation_moisture (scalar_wb is NaN)");
  // None of the three outputs is required: the state can go to a TOML file, to the positional
  // format, to both or to neither, and --report is independent of them.
  command->add_option("--output", o.output,
                  "write the state as a TOML initial state for quillmoss run --initial (- for standard "
                  "output)");
  command->add_option("--initial-state-file", o.initial_state_file,
                  "write the state as the console program's positional initial-state file");
  command->add_option("--report", o.report, "write the report as JSON (also when status is 3; - for standard output)");
  command->add_option("--sensitivity", o.sensitivity,
                  "report d equilibrium / d NAME for these comma-separated parameter and pool "
                  "names (all: every parameter), by implicit differentiation; with --output "
                  "also as the table STATE.sensitivity.csv");
  command->footer(exit_status_footer);
  return {};
}

// Takes the same model inputs as run plus observations and ranges. --sites is the optional third
// table; without it the command's own inputs describe the single case being fitted, and with it
// they fill the table's empty cells.
std::function<void()> declare_calibrate_fit(CLI::App* command, calibrate_fit_options& o) {
  command->description(
      "fit either model to observations: bounded Levenberg-Marquardt on the weighted residuals "
      "with the exact Jacobian, from --starts points of a Latin hypercube of the ranges' boxes "
      "on every core; writes the best parameters as TOML for --parameters, prints the report "
      "and writes it as JSON");
  add_model_option(command, o.model);
  add_parameters_option(command, o,
                        "parameter file: TOML of name = value, or the console program's "
                        "positional file; the inputs the ranges do not free keep these values");
  add_forcing_option(command, o,
                     "forcing: CSV with columns temperature, moisture and carbon_input (and "
                     "date for observations by date), or the console programs' 365-day file",
                     true);
  add_initial_option(command, o,
                     "start: TOML of pool = value, the console program's positional file, or "
                     "spinup (every evaluation starts at the periodic equilibrium of the "
                     "forcing, with its derivatives by implicit differentiation)",
                     true);
  command->add_option("--observations", o.observations,
                      "CSV of observations: variable, value, sigma or sigma_relative, and day, "
                      "first_day, date, year and site as needed (docs/calibration.md)")
      ->required();
  command->add_option("--ranges", o.ranges,
                      "TOML of the free parameters and pools: name = [low, high] (uniform) or "
                      "name = { low = ..., high = ..., prior = \"uniform\" | \"log-uniform\" | "
                      "\"normal\", mean = ..., sd = ... }")
      ->required();
  command->add_option("--sites", o.sites,
                      "CSV of sites: site, and forcing, initial (a file or spinup) and parameter "
                      "or pool columns; empty cells keep the command's inputs; paths are "
                      "relative to the table");
  // One length holds for every run of the fit, so with --sites it applies to each site.
  const length_options length = add_length_options(
      command, o, "length of every run in days", "length of every run in 365-day years");
  add_repeat_forcing_flag(command, o);
  // The type check allows 0 up to the limit of std::size_t; the value 1 is special in that the
  // search begins at the centre of the boxes rather than at a sampled point, so the seed then has
  // no start to vary.
  command->add_option("--starts", o.starts, "starts of the search, a Latin hypercube of the boxes (1: the boxes' centre)")
      ->check(fits_in<std::size_t>())
      ->capture_default_str();
  command->add_option("--seed", o.seed, "seed of the starts' Latin hypercube")
      ->check(fits_in<std::uint64_t>())
      ->capture_default_str();
  command->add_option("--threads", o.threads, "threads for the starts (0: every usable core)")
      ->check(fits_in<std::size_t>())
      ->capture_default_str();
  command->add_option("--loss", o.loss,
                      "none (least squares), soft_l1 or cauchy (robust: outliers count less)")
      ->check(CLI::IsMember({"none", "soft_l1", "cauchy"}))
      ->capture_default_str();
  command->add_option("--max-jacobians", o.max_jacobians,
                      "Jacobian evaluations a start may use before it stops unconverged")
      ->check(fits_in<long long>())
      ->capture_default_str();
  command->add_option("--output", o.output, "write the best parameters as TOML (- for standard output)")
      ->required();
  command->add_option("--report", o.report, "write the report as JSON (- for standard output)");
  // Uses its own text because 3 stands here for a search that did not converge, or a model that
  // failed at every start, and not for a spin-up.
  command->footer(
      "Exit status: 0 the best start converged, files written; 1 bad input, nothing run (one "
      "line naming the file, line and column); 2 an output was not saved; 3 the best start did "
      "not converge or the model failed at every start (what could be written was); 64 usage "
      "error. Every status but 0 prints at least one line on standard error.");
  // The refusal names both words, "calibrate fit", since the message is printed as it stands and
  // add_command knows this command just as "fit".
  return [length, &o] {
    require_length(length, o, "calibrate fit: give the length of the runs, --days N or --years N");
  };
}

// Its inputs repeat those of calibrate fit, so the same files serve both. The differences lie in
// when it stops: --ess sets the target, while --max-draws and --max-seconds are budgets that may
// end the run first, with status 3 and a file that --resume can continue.
std::function<void()> declare_calibrate_sample(CLI::App* command, calibrate_sample_options& o) {
  command->description(
      "sample the posterior of a calibration (the inputs of calibrate fit) with DREAM(ZS) on "
      "every core until every free input's bulk ESS reaches --ess with split R-hat below 1.01, "
      "or a budget; writes the draws as NetCDF-4 laid out as ArviZ's InferenceData and prints "
      "each input's summary; --resume goes on from that file as if never stopped");
  add_model_option(command, o.model);
  add_parameters_option(command, o,
                        "parameter file: TOML of name = value, or the console program's "
                        "positional file; the inputs the ranges do not free keep these values");
  add_forcing_option(command, o,
                     "forcing: CSV with columns temperature, moisture and carbon_input (and "
                     "date for observations by date), or the console programs' 365-day file",
                     true);
  add_initial_option(command, o,
                     "start: TOML of pool = value, the console program's positional file, or "
                     "spinup (every evaluation starts at the periodic equilibrium of the forcing)",
                     true);
  command->add_option("--observations", o.observations,
                      "CSV of observations, as calibrate fit reads it (docs/calibration.md)")
      ->required();
  command->add_option("--ranges", o.ranges, "TOML of the free parameters and pools with their priors")
      ->required();
  command->add_option("--sites", o.sites, "CSV of sites, as calibrate fit reads it");
  const length_options length = add_length_options(
      command, o, "length of every run in days", "length of every run in 365-day years");
  add_repeat_forcing_flag(command, o);
  command->add_option("--output", o.output, "the posterior file (NetCDF-4), rewritten every minute and at the end")
      ->required();
  // 0 switches the target off, which leaves the budgets to end the run; reaching a budget is then
  // the success case and gives status 0, as the footer says.
  command->add_option("--ess", o.ess,
                      "target bulk effective sample size of every free input (0: none, then a "
                      "budget stops the run)")
      ->capture_default_str();
  // No default is captured for this option or for --thin, so their help states it in words. For
  // the chains it depends on the machine's usable cores and cannot be written as one number.
  command->add_option("--chains", o.chains, "chains, at least 3 (default: one per usable core, at least 3)")
      ->check(fits_in<std::size_t>());
  command->add_option("--thin", o.thin, "iterations per stored draw (default 10)")
      ->check(fits_in<std::size_t>());
  // The handle is kept for the check below, which must tell a typed seed from the default. The
  // value cannot do that: typing the very number that is the default leaves `o.seed` unchanged.
  CLI::Option* seed = command->add_option("--seed", o.seed, "seed of the chains' random streams")
                          ->check(fits_in<std::uint64_t>())
                          ->capture_default_str();
  command->add_option("--max-draws", o.max_draws, "stop at this many stored draws per chain, warm-up included")
      ->check(fits_in<std::size_t>());
  command->add_option("--max-seconds", o.max_seconds, "stop after this many seconds of sampling");
  command->add_flag("--ar1", o.ar1,
                    "errors follow an AR(1) process along each series (one variable at one "
                    "site), its coefficient ar1_coefficient sampled with the inputs");
  command->add_flag("--resume", o.resume,
                    "go on from the draws of --output, with its chains, thin and seed");
  command->add_option("--threads", o.threads, "threads (0: one per usable core)")
      ->check(fits_in<unsigned>());
  command->footer(
      "Exit status: 0 the target was reached (or, with --ess 0, the budget spent), file "
      "written; 1 bad input, nothing run (one line naming the file, line and column); 2 the "
      "file was not saved; 3 a budget stopped the run before its target (the file is saved: go "
      "on with --resume); 64 usage error. Every status but 0 prints at least one line on "
      "standard error.");
  // Does more than refuse: it also passes on whether --seed was typed, which matters with
  // --resume, where the seed is that of the existing file. This has to happen after parsing, as
  // count() is 0 while the options are being declared.
  return [length, seed, &o] {
    require_length(length, o, "calibrate sample: give the length of the runs, --days N or --years N");
    o.seed_given = seed->count() > 0;
  };
}

// The draws supply the free inputs and the files the rest, so --parameters, --initial and
// --forcing are still required. Model and inputs are declared through the same helpers as for
// calibrate sample and have to describe the same problem that the posterior was drawn for.
std::function<void()> declare_calibrate_predict(CLI::App* command, calibrate_predict_options& o) {
  command->description(
      "run an ensemble over the draws of a posterior file (quillmoss calibrate sample) and write "
      "quantile bands of outputs as NetCDF-4: each variable over (quantile, year or time)");
  command->add_option("--posterior", o.posterior, "posterior file of quillmoss calibrate sample")->required();
  add_model_option(command, o.model);
  add_parameters_option(command, o,
                        "parameter file (TOML or positional): every parameter the posterior "
                        "does not hold");
  add_initial_option(command, o,
                     "initial pools (TOML or positional), a free pool of the posterior "
                     "replacing its value; or spinup: each draw from its own equilibrium",
                     true);
  add_forcing_option(command, o, "forcing: CSV or the console programs' 365-day file", true);
  const length_options length = add_length_options(command, o, "number of days to run",
                                                    "number of 365-day years to run");
  add_repeat_forcing_flag(command, o);
  command->add_flag("--annual", o.annual, "bands of yearly means instead of daily values");
  command->add_option("--variables", o.variables,
                      "outputs, comma-separated: day outputs by name and total_carbon (the sum "
                      "of the pools); default: total_carbon and every pool");
  // A comma-separated text taken as one value; no validator looks at it here, so its parsing
  // belongs to the command.
  command->add_option("--quantiles", o.quantiles, "probabilities of the bands, comma-separated")
      ->capture_default_str();
  // An upper bound and not an exact count: a posterior with fewer draws after the warm-up is used
  // with what it has.
  command->add_option("--draws", o.draws,
                      "the most posterior draws to run, spread evenly over the draws after the "
                      "warm-up")
      ->check(fits_in<std::size_t>())
      ->capture_default_str();
  command->add_option("--threads", o.threads, "threads (0: one per usable core)")
      ->check(fits_in<unsigned>());
  command->add_option("--observations", o.observations,
                      "CSV of observations (as calibrate fit reads it), written beside the bands "
                      "as observed_variable, observed_at, observed_value and observed_sigma");
  command->add_option("--output", o.output, "the bands, a NetCDF-4 file")->required();
  command->footer(exit_status_footer);
  return [length, &o] {
    require_length(length, o, "calibrate predict: give the length of the runs, --days N or --years N");
  };
}

// The long option of `command` nearest to `given` when it is near enough to be a slip of the
// keyboard (at most two edits, or a prefix), else "".
//   ("--year", run) -> "--years";   ("--colour", run) -> ""
std::string nearest_option(const CLI::App& command, const std::string& given) {
  std::string best;
  // One more than the largest distance accepted, because the comparison below is strict: two edits
  // pass, three leave `best` empty and no suggestion is made.
  std::size_t best_distance = 3;
  for (const CLI::Option* option : command.get_options()) {
    // CLI11 stores long names without their dashes, so these are put back below to compare like
    // with like. An option that has just a short name, such as -n, yields no candidate.
    for (const std::string& name : option->get_lnames()) {
      const std::string candidate = "--" + name;
      // A typed prefix counts as one edit however much is missing, so "--init" finds "--initial"
      // although three letters are absent. Anything else is measured by edit distance, where
      // "--outptu" is within two edits of "--output".
      const std::size_t distance =
          candidate.rfind(given, 0) == 0 ? 1 : engine::edit_distance(given, candidate);
      // Being strict, this keeps the option declared first when two are equally near, so the
      // suggestion follows the order of the help.
      if (distance < best_distance) {
        best_distance = distance;
        best = candidate;
      }
    }
  }
  return best;
}

// The first argument of the command line that looks like a long option `command` does not
// have, told before CLI11 would name a missing required option instead:
//   quillmoss run --year 1 ... -> "quillmoss run: unknown option --year (did you mean
//   --years?)"
std::string unknown_option(const CLI::App& command, int argc, char** argv, int first = 2) {
  // `first` skips the program's name and the command's words: 2 for "quillmoss run ...", 3 for
  // "quillmoss calibrate fit ...".
  for (int i = first; i < argc; ++i) {
    const std::string argument = argv[i];
    // A bare "--" ends the options by convention, so what follows it is not examined.
    if (argument == "--") break;
    // Passes over values such as "3650" and short options such as "-n"; mistakes in those are left
    // to CLI11.
    if (argument.rfind("--", 0) != 0) continue;
    // Cuts off a value joined with "=": "--days=400" is looked up as "--days". Without an equals
    // sign find gives npos, and substr then returns the whole argument.
    const std::string name = argument.substr(0, argument.find('='));
    bool known = false;
    for (const CLI::Option* option : command.get_options()) {
      // check_lname expects the name without its dashes and applies the option's own matching
      // rules, so this agrees with what CLI11 will accept. The --help flag is among get_options,
      // so it counts as known.
      if (option->check_lname(name.substr(2))) known = true;
    }
    if (known) continue;
    std::string line = "unknown option " + name;
    if (const std::string near = nearest_option(command, name); !near.empty()) {
      line += " (did you mean " + near + "?)";
    }
    // Stops at the first unknown option, so one mistake is told at a time and standard error gets
    // a single line.
    return line;
  }
  return {};
}

}  // namespace

// Declares the commands, scans the arguments for unknown long options, then parses, which also
// runs the chosen command through its callback. Returns the process's exit status: the command's
// own, exit_usage for a command line that cannot be used, or CLI11's for help and version.
int run_command_line(int argc, char** argv) {
  record_command_line(argc, argv);
  // The literals around QUILLMOSS_VERSION are joined by the preprocessor's output being adjacent
  // strings, so the macro must expand to a string literal.
  CLI::App app{"quillmoss " QUILLMOSS_VERSION
               ": scripted runs of the quillmoss soil-carbon models (gen2 and gen1)",
               "quillmoss"};
  app.set_version_flag("--version", "quillmoss " QUILLMOSS_VERSION);
  // Exactly one subcommand: with none, parse raises an error that ends as a usage error below.
  app.require_subcommand(1);
  // The callbacks hold a reference to this variable, so it has to stay in scope until parse is
  // done. It keeps this value unless a command runs.
  int status = exit_completed;
  // A new command needs its declare function, its run function and one line here. The scans below
  // walk whatever has been declared and need no change.
  add_command(app, status, "run", declare_run, run_command);
  add_command(app, status, "parameters", declare_parameters, parameters_command);
  add_command(app, status, "ensemble", declare_ensemble, ensemble_command);
  add_command(app, status, "sample", declare_sample, sample_command);
  add_command(app, status, "spinup", declare_spinup, spinup_command);
  add_command(app, status, "sensitivity-indices", declare_sensitivity_indices,
              sensitivity_indices_command);
  // quillmoss calibrate fit|...: commands of a group, told by their two words.
  CLI::App* calibrate = app.add_subcommand(
      "calibrate", "fit either model to observations (fit), with exact gradients; sample its "
      "posterior (sample); predict with its uncertainty (predict)");
  // The same rule one level down: "quillmoss calibrate" alone is refused, since the group has no
  // callback that could do any work.
  calibrate->require_subcommand(1);
  add_command(*calibrate, status, "fit", declare_calibrate_fit, calibrate_fit_command);
  add_command(*calibrate, status, "sample", declare_calibrate_sample, calibrate_sample_command);
  add_command(*calibrate, status, "predict", declare_calibrate_predict, calibrate_predict_command);
  // A command of a group has at least four arguments when there is something to scan: program,
  // group, command and one more. The test also guards the use of argv[1] and argv[2].
  if (argc > 3) {
    // With an empty filter get_subcommands lists every declared subcommand; without an argument it
    // lists those met while parsing, of which there are none yet.
    for (const CLI::App* group : app.get_subcommands({})) {
      // Passes over plain commands, which have no subcommands of their own and are scanned by the
      // second loop.
      if (group->get_name() != argv[1] || group->get_subcommands({}).empty()) continue;
      for (const CLI::App* command : group->get_subcommands({})) {
        if (command->get_name() != argv[2]) continue;
        // `command` supplies the options to compare with, so an option that exists in calibrate
        // fit but not in calibrate sample is reported for the latter.
        if (const std::string line = unknown_option(*command, argc, argv, 3); !line.empty()) {
          std::fprintf(stderr, "quillmoss %s %s: %s (see quillmoss %s %s --help)\n", argv[1],
                       argv[2], line.c_str(), argv[1], argv[2]);
          return exit_usage;
        }
      }
    }
  }
  if (argc > 2) {
    for (const CLI::App* command : app.get_subcommands({})) {
      // Groups are left out: scanning "calibrate fit --ranges ..." against the group's own options
      // would refuse each option that belongs to fit.
      if (command->get_name() != argv[1] || !command->get_subcommands({}).empty()) continue;
      if (const std::string line = unknown_option(*command, argc, argv); !line.empty()) {
        std::fprintf(stderr, "quillmoss %s: %s (see quillmoss %s --help)\n", argv[1],
                     line.c_str(), argv[1]);
        // Returns before parse, so no callback has run and no output has been touched.
        return exit_usage;
      }
    }
  }
  try {
    // Parsing and the command's work both happen in this call. The help and version exceptions
    // derive from CLI::ParseError, so their handlers must come before that one; otherwise "--help"
    // would be printed as an error and end with exit_usage.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // app.exit prints the text asked for and returns the exit code carried by the exception, which
    // for help and version is 0.
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // One line: what is wrong and where to look.
    const auto parsed = app.get_subcommands();
    // The subcommands met before the error name the help to point at. "quillmoss calibrate fit"
    // without its options gives " calibrate fit", hence "quillmoss calibrate fit --help"; a
    // failure before any subcommand was recognised gives "quillmoss --help".
    std::string named = parsed.empty() ? std::string() : " " + parsed.front()->get_name();
    if (!parsed.empty() && !parsed.front()->get_subcommands().empty()) {
      named += " " + parsed.front()->get_subcommands().front()->get_name();
    }
    const std::string help = "quillmoss" + named + " --help";
    // Reports also the ValidationError that a command's check throws from its callback, such as
    // the missing length of require_length, in the same form as CLI11's own errors.
    std::fprintf(stderr, "quillmoss: %s (see %s)\n", e.what(), help.c_str());
    return exit_usage;
  }
  // Reached when parse returned normally; the callback has by then stored the command's result
  // here.
  return status;
}

}  // namespace quillmoss::cli
