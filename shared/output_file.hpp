// Output file: free-form lines buffered in large blocks, each failed line reported on its own.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "shared/console.hpp"

namespace quillmoss {

// Lines are collected in a block of this size and written with one system call.
inline constexpr std::size_t output_block_bytes = std::size_t{1} << 20;

// An open output file with its pending block.
struct output_file {
  int fd = -1;
  console* con = nullptr;
  std::vector<char> block;                 // capacity output_block_bytes
  std::size_t used = 0;
  std::vector<std::uint32_t> line_ends;    // end offset of each line in the block
};

// Creates `name`, or empties an existing file, for writing. Returns false after an error
// report when it cannot be opened; the run then ends with a failure status.
bool open_output_file(console& con, const std::string& name, output_file& file);

// Writes the pending block. Every line of it that does not reach the file, whole, prints
// "error in writing output" on the console; the lines that did reach it print nothing.
void flush_output_file(output_file& file);

// Flushes and closes the file.
void close_output_file(output_file& file);

// Returns where the next line may be written, with room for `max_bytes`; the line is taken
// by end_line. Flushes first when the block lacks the room.
char* begin_line(output_file& file, std::size_t max_bytes);

// Ends the line that began at begin_line and stops at `end` (its line feed is added here).
void end_line(output_file& file, char* end);

// Writes one line per day d = 1 to day_count: d, then column c's element d - 1 for each column.
void write_daily_lines(output_file& file, std::int32_t day_count,
                       std::span<const std::span<const double>> columns);

// Writes one line per complete 365-day year y: y, then each column's mean over that year, its
// left-to-right sum from zero divided by 365. An empty column takes no value: its mean is 0.
void write_annual_lines(output_file& file, std::int32_t day_count,
                        std::span<const std::span<const double>> columns);

}  // namespace quillmoss
