// Output file: free-form lines buffered in large blocks, each failed line reported on its own,
// the file replaced whole or not at all.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "shared/atomic_output.hpp"
#include "shared/console.hpp"

namespace quillmoss {

// Lines are collected in a block of this size and written with one system call.
inline constexpr std::size_t output_block_bytes = std::size_t{1} << 20;
// At most this many lines wait in the block; a block of shorter lines is written sooner.
inline constexpr std::size_t output_block_lines = std::size_t{1} << 16;
// What reserve_output_block allocates.
inline constexpr std::uint64_t output_buffer_bytes =
    output_block_bytes + output_block_lines * sizeof(std::uint32_t);

// An output file with its pending block and the account of its lines.
struct output_file {
  file_replacement target;
  std::string name;                        // as the user typed it
  console* con = nullptr;
  std::vector<char> block;                 // output_block_bytes, once reserved
  std::size_t used = 0;
  std::vector<std::uint32_t> line_ends;    // end offset of each line in the block
  std::uint64_t line_count = 0;            // lines handed to the file
  std::uint64_t failed_lines = 0;          // of them, lines that did not reach it whole
  int first_write_error = 0;               // errno of the first failed write
};

// Allocates the block and its line table, so that writing the file allocates nothing more.
// A run calls it before its day loop; open_output_file calls it when the run has not.
void reserve_output_block(output_file& file);

// Prepares `name` for the run's lines: a new file beside it that replaces it at the close, or
// the target itself when it is a device, a FIFO or a file in a folder that takes no new file.
// Refuses, after an error report and touching nothing, a name that designates an input file
// of the run (con.input_files) or that cannot be written; the run then ends with a failure
// status. Returns true when the lines may be written.
bool open_output_file(console& con, const std::string& name, output_file& file);

// Writes the pending block. Every line of it that does not reach the file, whole, prints
// "error in writing output" on the console; the lines that did reach it print nothing.
void flush_output_file(output_file& file);

// Flushes, then replaces the target by the new file when every line reached it. When any did
// not, or the close fails, the new file is removed, the old one kept, and a failure noted on
// the console, so that the run ends with exit_completed_with_failures.
void close_output_file(output_file& file);

// Returns where the next line may be written, with room for `max_bytes`; the line is taken
// by end_line. Flushes first when the block lacks the room.
char* begin_line(output_file& file, std::size_t max_bytes);

// Ends the line that began at begin_line and stops at `end` (its line feed is added here).
void end_line(output_file& file, char* end);

// The most columns a line of write_daily_lines or write_annual_lines may have.
inline constexpr std::size_t max_output_columns = 32;

// Writes one line per day d = 1 to day_count: d, then column c's element d - 1 for each column.
void write_daily_lines(output_file& file, std::int32_t day_count,
                       std::span<const std::span<const double>> columns);

// Writes one line per complete 365-day year y: y, then each column's mean over that year, its
// left-to-right sum from zero divided by 365. An empty column takes no value: its mean is 0.
void write_annual_lines(output_file& file, std::int32_t day_count,
                        std::span<const std::span<const double>> columns);

}  // namespace quillmoss
