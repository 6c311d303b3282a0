// Chunks of NetCDF-4 variables put in their stored form on any thread and stored whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

struct libdeflate_compressor;

namespace quillmoss::cli {

// The deflate implementation of a chunk_packer. Both write standard zlib streams that any
// reader inflates; libdeflate's are made about twice as fast at the same level (bench/README.md).
enum class deflate_engine {
  fastest,      // libdeflate when the system has it, else zlib
  libdeflate,   // loaded on first use, so that processes that never compress do not map it
  zlib,
};

// Returns whether libdeflate could be loaded (once per process; "libdeflate.so.0").
bool libdeflate_available();

// Turns a chunk of doubles into the bytes the variable's filters store: at level 1 to 9 the
// eight bytes of every value shuffled into eight runs (HDF5's shuffle) and then deflated as one
// zlib stream at that level (HDF5's deflate); at level 0 the doubles themselves. What it makes
// inflates and unshuffles to the doubles bit for bit, whatever the level and engine. One per
// thread. Asking for libdeflate where it cannot be loaded throws std::runtime_error.
//   chunk_packer packer(1);
//   packer.pack(column, 8192, bytes);   // appends a zlib stream of 65 536 shuffled bytes
class chunk_packer {
 public:
  explicit chunk_packer(int level, deflate_engine engine = deflate_engine::fastest);
  ~chunk_packer();
  chunk_packer(const chunk_packer&) = delete;
  chunk_packer& operator=(const chunk_packer&) = delete;

  int level() const { return level_; }

  // Appends to `out` the stored form of a chunk of `chunk_values` doubles whose first are
  // `values` and the rest `fill`, the variable's fill value (`values` longer than the chunk:
  // std::length_error). Returns the number of bytes appended.
  std::size_t pack(std::span<const double> values, std::size_t chunk_values,
                   std::vector<unsigned char>& out,
                   double fill = std::numeric_limits<double>::quiet_NaN());

 private:
  int level_;
  libdeflate_compressor* compressor_ = nullptr;   // null: zlib, or no compression at level 0
  std::vector<double> padded_;
  std::vector<unsigned char> shuffled_;
};

// A second handle on a NetCDF-4 file that NetCDF holds open for writing, through which whole
// chunks are stored as they are given (HDF5 shares the one open file between the two handles).
// Its variables must be defined (after nc_enddef) and their filters and chunking as the chunks
// were packed. Not for use from two threads at once, nor beside NetCDF calls on another thread.
//   chunk_store store;
//   if (!store.open("out.nc")) ...;
//   const int lmwc = store.dataset("lmwc");
//   const std::uint64_t at[] = {8192};
//   store.write(lmwc, at, bytes);   // the second chunk of lmwc
//   store.close();                   // before nc_close
class chunk_store {
 public:
  chunk_store() = default;
  chunk_store(const chunk_store&) = delete;
  chunk_store& operator=(const chunk_store&) = delete;
  ~chunk_store();

  // Returns false when HDF5 cannot open `path` for writing.
  bool open(const std::string& path);
  bool is_open() const { return file_ >= 0; }
  // Opens the variable `name` for writing; returns its index, or -1 when there is none.
  int dataset(const std::string& name);
  // Stores `bytes` as the chunk of dataset `index` whose first value is at `offset` (one index
  // per dimension, a multiple of the chunk's shape). Returns false on failure.
  bool write(int index, const std::uint64_t* offset, std::span<const unsigned char> bytes);
  // Closes the datasets and this handle; returns false when one of them fails to close.
  bool close();

 private:
  struct open_dataset {
    std::int64_t id;   // hid_t
    int rank;
  };
  std::int64_t file_ = -1;   // hid_t
  std::vector<open_dataset> datasets_;
};

}  // namespace quillmoss::cli
