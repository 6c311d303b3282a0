// Output file: free-form lines buffered in large blocks, each failed line reported on its own,
// the file replaced whole or not at all.
#include "shared/output_file.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "shared/file_identity.hpp"
#include "shared/forcing.hpp"
#include "shared/line_format.hpp"

namespace quillmoss {

void reserve_output_block(output_file& file) {
  file.block.resize(output_block_bytes);
  file.line_ends.reserve(output_block_lines);
}

bool open_output_file(console& con, const std::string& name, output_file& file) {
  std::fflush(con.out);
  if (const std::optional<std::size_t> input = find_same_regular_file(name, con.input_files)) {
    report_error(con, "the output file '" + name + "' is the input file '" +
                          con.input_names[*input] + "' of this run; it was not written over");
    return false;
  }
  std::string why;
  if (!file.target.begin(name, why)) {
    report_error(con, "cannot open output file '" + name + "' for writing: " + why);
    return false;
  }
  if (file.block.size() != output_block_bytes) reserve_output_block(file);
  file.name = name;
  file.con = &con;
  file.used = 0;
  file.line_ends.clear();
  file.line_count = 0;
  file.failed_lines = 0;
  file.first_write_error = 0;
  return true;
}

void flush_output_file(output_file& file) {
  std::size_t written = 0;
  int error = 0;
  while (written < file.used) {
    const ssize_t n = ::write(file.target.fd(), file.block.data() + written, file.used - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (written < file.used) {
    if (file.first_write_error == 0) file.first_write_error = error;
    // Lines that ended within the bytes written reached the file; every later one did not.
    for (const std::uint32_t end : file.line_ends) {
      if (end > written) {
        say(*file.con, "error in writing output");
        ++file.failed_lines;
      }
    }
  }
  file.line_count += file.line_ends.size();
  file.used = 0;
  file.line_ends.clear();
}

void close_output_file(output_file& file) {
  flush_output_file(file);
  console& con = *file.con;
  const bool atomic = file.target.kind() == replacement_kind::atomic;
  const char* kept = file.target.target_existed() ? "the old file was kept" : "no file was left";
  if (file.failed_lines > 0) {
    file.target.abort();
    std::string text = std::to_string(file.failed_lines) + " of " + std::to_string(file.line_count) +
                       " output lines could not be written to '" + file.name + "' (" +
                       std::strerror(file.first_write_error) + "); the results were not saved";
    if (atomic) {
      text += std::string(" and ") + kept;
    } else if (file.failed_lines < file.line_count) {
      text += " whole";
    }
    note_failure(con, text);
    return;
  }
  std::string why;
  if (!file.target.commit(why)) {
    note_failure(con, "the results could not be saved to '" + file.name + "' (" + why + "); " +
                          (atomic ? kept : "the file may be incomplete"));
  }
}

char* begin_line(output_file& file, std::size_t max_bytes) {
  if (file.used + max_bytes > file.block.size() || file.line_ends.size() == output_block_lines) {
    flush_output_file(file);
  }
  return file.block.data() + file.used;
}

void end_line(output_file& file, char* end) {
  *end++ = '\n';
  file.used = static_cast<std::size_t>(end - file.block.data());
  file.line_ends.push_back(static_cast<std::uint32_t>(file.used));
}

namespace {

std::size_t max_line_bytes(std::size_t column_count) {
  return 1 + max_int_chars + column_count * (1 + max_real_chars) + 1;
}

}  // namespace

void write_daily_lines(output_file& file, std::int32_t day_count,
                       std::span<const std::span<const double>> columns) {
  const std::size_t line_bytes = max_line_bytes(columns.size());
  // The index runs in 64 bits: a count of INT32_MAX days must not overflow the day number.
  for (std::int64_t index = 0; index < day_count; ++index) {
    char* out = begin_line(file, line_bytes);
    out = append_int(out, static_cast<std::int32_t>(index + 1));
    for (const std::span<const double> column : columns) {
      out = append_real(out, column[static_cast<std::size_t>(index)]);
    }
    end_line(file, out);
  }
}

void write_annual_lines(output_file& file, std::int32_t day_count,
                        std::span<const std::span<const double>> columns) {
  const std::size_t line_bytes = max_line_bytes(columns.size());
  const std::int32_t year_count = day_count / days_per_year;
  // On the stack: writing the file allocates nothing.
  std::array<double, max_output_columns> sums{};
  const std::size_t column_count = std::min(columns.size(), sums.size());
  for (std::int32_t year = 1; year <= year_count; ++year) {
    std::fill(sums.begin(), sums.end(), 0.0);
    const std::size_t first = static_cast<std::size_t>(year - 1) * days_per_year;
    for (std::size_t c = 0; c < column_count; ++c) {
      if (columns[c].empty()) continue;
      for (std::size_t t = first; t < first + days_per_year; ++t) sums[c] += columns[c][t];
    }
    char* out = begin_line(file, line_bytes);
    out = append_int(out, year);
    for (std::size_t c = 0; c < column_count; ++c) out = append_real(out, sums[c] / 365.0);
    end_line(file, out);
  }
}

}  // namespace quillmoss
