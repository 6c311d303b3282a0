// Output file: free-form lines buffered in large blocks, each failed line reported on its own.
#include "shared/output_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "shared/forcing.hpp"
#include "shared/line_format.hpp"

namespace quillmoss {

bool open_output_file(console& con, const std::string& name, output_file& file) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    report_error(con, "cannot open output file '" + name + "' for writing: " +
                          std::strerror(errno));
    return false;
  }
  file.fd = fd;
  file.con = &con;
  file.block.resize(output_block_bytes);
  file.used = 0;
  file.line_ends.clear();
  return true;
}

void flush_output_file(output_file& file) {
  std::size_t written = 0;
  while (written < file.used) {
    const ssize_t n = ::write(file.fd, file.block.data() + written, file.used - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  if (written < file.used) {
    // Lines that ended within the bytes written reached the file; every later one did not.
    for (const std::uint32_t end : file.line_ends) {
      if (end > written) say(*file.con, "error in writing output");
    }
  }
  file.used = 0;
  file.line_ends.clear();
}

void close_output_file(output_file& file) {
  flush_output_file(file);
  ::close(file.fd);
  file.fd = -1;
}

char* begin_line(output_file& file, std::size_t max_bytes) {
  if (file.used + max_bytes > file.block.size()) flush_output_file(file);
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
  std::vector<double> sums(columns.size());
  for (std::int32_t year = 1; year <= year_count; ++year) {
    std::fill(sums.begin(), sums.end(), 0.0);
    const std::size_t first = static_cast<std::size_t>(year - 1) * days_per_year;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (columns[c].empty()) continue;
      for (std::size_t t = first; t < first + days_per_year; ++t) sums[c] += columns[c][t];
    }
    char* out = begin_line(file, line_bytes);
    out = append_int(out, year);
    for (const double sum : sums) out = append_real(out, sum / 365.0);
    end_line(file, out);
  }
}

}  // namespace quillmoss
