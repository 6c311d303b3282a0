// The opening of a run that both programs share: dialogue, day series, forcing.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "shared/atomic_output.hpp"
#include "shared/console.hpp"
#include "shared/day_series.hpp"
#include "shared/dialogue.hpp"
#include "shared/forcing.hpp"
#include "shared/output_file.hpp"

namespace quillmoss {

struct started_run {
  run_settings settings;
  series_block series;
  output_file output;   // its block reserved when the run saves its output
};

// Runs the opening dialogue, refuses a day count below 1, and creates `series_count` day
// series and, when the run saves its output, the output block: every large allocation of the
// run, after one check that they all fit (usable_memory_bytes). Returns nullopt after an error
// report when the run must end with a failure status. May throw std::bad_alloc, which the
// program reports as "Allocation would exceed memory limit".
std::optional<started_run> start_run(console& con, std::size_t series_count);

// Prints "read data start", reads the forcing year into the three series, prints
// "read data end". Returns false after an error report when the file name cannot be read.
bool load_forcing(console& con, std::int32_t day_count, std::span<double> forc_st,
                  std::span<double> forc_sw, std::span<double> forc_npp);

// As load_forcing, with the same messages, keeping the year alone (read_forcing_year).
bool load_forcing_year(console& con, forcing_year& year);

}  // namespace quillmoss
