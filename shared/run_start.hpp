// The opening of a run that both programs share: dialogue, day series, forcing.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "shared/console.hpp"
#include "shared/day_series.hpp"
#include "shared/dialogue.hpp"

namespace quillmoss {

struct started_run {
  run_settings settings;
  series_block series;
};

// Runs the opening dialogue, refuses a day count below 1, and creates `series_count` day
// series. Returns nullopt after an error report when the run must end with a failure status.
std::optional<started_run> start_run(console& con, std::size_t series_count);

// Prints "read data start", reads the forcing year into the three series, prints
// "read data end". Returns false after an error report when the file name cannot be read.
bool load_forcing(console& con, std::int32_t day_count, std::span<double> forc_st,
                  std::span<double> forc_sw, std::span<double> forc_npp);

}  // namespace quillmoss
