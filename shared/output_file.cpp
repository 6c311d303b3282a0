// Output file: free-form lines buffered in large blocks, each failed line reported on its own,
// the file replaced whole or not at all.
#include "shared/output_file.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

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

namespace {

// The line of day index + 1 from `out` on; returns its end, after the line feed.
char* format_daily_line(char* out, std::int64_t index, std::span<const std::span<const double>> columns) {
  out = append_int(out, static_cast<std::int32_t>(index + 1));
  for (const std::span<const double> column : columns) {
    out = append_real(out, column[static_cast<std::size_t>(index)]);
  }
  *out++ = '\n';
  return out;
}

// Lines formatted ahead on helper threads come in slices of this many, at most half a MiB.
constexpr std::int64_t slice_lines = 1024;

// Lines formatted into `text` (left uninitialised: only what the lines fill is touched), line
// k ending at ends[k].
struct formatted_slice {
  std::unique_ptr<char[]> text;
  std::vector<std::uint32_t> ends;
  std::int64_t number = -1;   // the slice it holds, once formatted
  bool busy = false;          // a helper is formatting into it
};

// Formats the daily lines, a slice at a time, on `workers` helper threads while the calling
// thread copies each slice, in order, into the file's block and writes the blocks. The blocks end where begin_line would end them, line by line, so that the bytes,
// the system calls and a failed write's messages are those of lines written one by one.
class daily_line_workshop {
 public:
  daily_line_workshop(std::int64_t day_count, std::span<const std::span<const double>> columns,
                      std::size_t line_bytes, std::size_t workers)
      : day_count_(day_count), columns_(columns), line_bytes_(line_bytes),
        slices_((day_count + slice_lines - 1) / slice_lines), workers_(workers),
        ring_(2 * workers) {
    for (formatted_slice& slot : ring_) {
      slot.text.reset(new char[static_cast<std::size_t>(slice_lines) * line_bytes_]);
      slot.ends.reserve(static_cast<std::size_t>(slice_lines));
    }
  }

  // Returns false, having written nothing, when not one helper thread can start; goes on with
  // those that started.
  bool write(output_file& file) {
    try {
      for (std::size_t w = 0; w < workers_; ++w) threads_.emplace_back([this] { format(); });
    } catch (const std::system_error&) {
      if (threads_.empty()) return false;
    }
    for (std::int64_t k = 0; k < slices_; ++k) {
      formatted_slice& slot = ring_[static_cast<std::size_t>(k) % ring_.size()];
      bool ready = false;
      {
        std::lock_guard lock(mutex_);
        ready = slot.number == k;
        if (next_ == k) next_ = k + 1;   // no helper will take it now
      }
      // A slice not yet formatted is formatted here, whether a helper has begun it or not: on
      // a busy machine, where helpers wait for a core, the writer never waits for them.
      if (ready) {
        append(file, slot);
      } else {
        const std::int64_t last = std::min(day_count_, (k + 1) * slice_lines);
        for (std::int64_t index = k * slice_lines; index < last; ++index) {
          char* out = begin_line(file, line_bytes_);
          end_line(file, format_daily_line(out, index, columns_) - 1);
        }
      }
      {
        std::lock_guard lock(mutex_);
        consumed_ = k + 1;
      }
      freed_.notify_all();
    }
    stop();
    return true;
  }

 private:
  // Takes the next slice not yet taken once its place in the ring is free (consumed, and no
  // helper still at work there). A slice the writer has passed meanwhile is dropped.
  void format() {
    while (true) {
      std::int64_t k = 0;
      {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [&] {
          return stopping_ || next_ >= slices_ ||
                 (consumed_ + static_cast<std::int64_t>(ring_.size()) > next_ &&
                  !ring_[static_cast<std::size_t>(next_) % ring_.size()].busy);
        });
        if (stopping_ || next_ >= slices_) return;
        k = next_++;
        ring_[static_cast<std::size_t>(k) % ring_.size()].busy = true;
      }
      formatted_slice& slot = ring_[static_cast<std::size_t>(k) % ring_.size()];
      const std::int64_t first = k * slice_lines;
      const std::int64_t last = std::min(day_count_, first + slice_lines);
      char* const start = slot.text.get();
      char* out = start;
      slot.ends.clear();
      for (std::int64_t index = first; index < last; ++index) {
        out = format_daily_line(out, index, columns_);
        slot.ends.push_back(static_cast<std::uint32_t>(out - start));
      }
      {
        std::lock_guard lock(mutex_);
        slot.busy = false;
        if (k >= consumed_) slot.number = k;
      }
      freed_.notify_all();
    }
  }

  // The lines of `slot` into the file's block, flushed where begin_line flushes.
  void append(output_file& file, const formatted_slice& slot) const {
    std::uint32_t begin = 0;
    for (const std::uint32_t end : slot.ends) {
      if (file.used + line_bytes_ > file.block.size() || file.line_ends.size() == output_block_lines) {
        flush_output_file(file);
      }
      std::memcpy(file.block.data() + file.used, slot.text.get() + begin, end - begin);
      file.used += end - begin;
      file.line_ends.push_back(static_cast<std::uint32_t>(file.used));
      begin = end;
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    freed_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  std::int64_t day_count_;
  std::span<const std::span<const double>> columns_;
  std::size_t line_bytes_;
  std::int64_t slices_;
  std::size_t workers_;
  std::vector<formatted_slice> ring_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable freed_;   // the writer took a slice, a helper left one, or stopping
  std::int64_t next_ = 0;       // the next slice for a helper to take
  std::int64_t consumed_ = 0;
  bool stopping_ = false;
};

// Helper threads for the lines: the cores this process may run on but the writer's, at most 4
// (the writer's copying and system calls are then the longer part), none on one core.
std::size_t line_helpers() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
  return static_cast<std::size_t>(std::clamp(cores - 1, 0, 4));
}

}  // namespace

void write_daily_lines(output_file& file, std::int32_t day_count,
                       std::span<const std::span<const double>> columns) {
  const std::size_t line_bytes = max_line_bytes(columns.size());
  // Long runs format their lines on helper threads, when there are cores and memory for them;
  // otherwise, or should the threads not start, the lines are formatted here, one by one.
  if (const std::size_t helpers = line_helpers(); helpers > 0 && day_count >= 4 * slice_lines) {
    std::optional<daily_line_workshop> workshop;
    try {
      workshop.emplace(day_count, columns, line_bytes, helpers);
    } catch (const std::bad_alloc&) {
      workshop.reset();
    }
    if (workshop && workshop->write(file)) return;
  }
  // The index runs in 64 bits: a count of INT32_MAX days must not overflow the day number.
  for (std::int64_t index = 0; index < day_count; ++index) {
    char* out = begin_line(file, line_bytes);
    end_line(file, format_daily_line(out, index, columns) - 1);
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
