// Chunks in stored form through libdeflate or zlib, stored by HDF5's direct chunk write.
#include "cli/netcdf_chunks.hpp"

#include <dlfcn.h>
#include <hdf5.h>
#include <libdeflate.h>
#include <zlib.h>

#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>

namespace quillmoss::cli {

static_assert(std::is_same_v<hid_t, std::int64_t>, "chunk_store keeps HDF5 identifiers as int64");

namespace {

// libdeflate's compressor functions, loaded on first use: linked in, its mapping alone would
// take from the address space that an ensemble under a tight RLIMIT_AS counts on.
struct libdeflate_functions {
  decltype(&libdeflate_alloc_compressor) alloc = nullptr;
  decltype(&libdeflate_zlib_compress) compress = nullptr;
  decltype(&libdeflate_zlib_compress_bound) bound = nullptr;
  decltype(&libdeflate_free_compressor) free = nullptr;
};

const libdeflate_functions* loaded_libdeflate() {
  static const libdeflate_functions functions = [] {
    libdeflate_functions f;
    void* library = dlopen("libdeflate.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return f;
    f.alloc = reinterpret_cast<decltype(f.alloc)>(dlsym(library, "libdeflate_alloc_compressor"));
    f.compress = reinterpret_cast<decltype(f.compress)>(dlsym(library, "libdeflate_zlib_compress"));
    f.bound = reinterpret_cast<decltype(f.bound)>(dlsym(library, "libdeflate_zlib_compress_bound"));
    f.free = reinterpret_cast<decltype(f.free)>(dlsym(library, "libdeflate_free_compressor"));
    if (f.alloc == nullptr || f.compress == nullptr || f.bound == nullptr || f.free == nullptr) {
      return libdeflate_functions{};
    }
    return f;
  }();
  return functions.alloc != nullptr ? &functions : nullptr;
}

// Puts byte k of value i at k * count + i, as HDF5's shuffle does (little-endian doubles, the
// file's order): the exponents' bytes then sit together and deflate well. Eight values at a
// time go as an 8 x 8 transpose of bytes in three rounds of word swaps rather than 64 byte moves.
void shuffle_bytes(const double* values, std::size_t count, unsigned char* lanes) {
  static_assert(std::endian::native == std::endian::little, "the file's doubles are little-endian");
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    std::uint64_t x[8];
    std::memcpy(x, values + i, sizeof x);
    // Row r of the 8 x 8 matrix is value i + r, column k its byte k; swap the off-diagonal
    // blocks of 4, then of 2, then of 1, and row k is byte k of the eight values.
    for (int r = 0; r < 4; ++r) {
      const std::uint64_t t = ((x[r] >> 32) ^ x[r + 4]) & 0x0000'0000'ffff'ffffULL;
      x[r] ^= t << 32;
      x[r + 4] ^= t;
    }
    for (int r : {0, 1, 4, 5}) {
      const std::uint64_t t = ((x[r] >> 16) ^ x[r + 2]) & 0x0000'ffff'0000'ffffULL;
      x[r] ^= t << 16;
      x[r + 2] ^= t;
    }
    for (int r : {0, 2, 4, 6}) {
      const std::uint64_t t = ((x[r] >> 8) ^ x[r + 1]) & 0x00ff'00ff'00ff'00ffULL;
      x[r] ^= t << 8;
      x[r + 1] ^= t;
    }
    for (std::size_t k = 0; k < 8; ++k) std::memcpy(lanes + k * count + i, &x[k], sizeof x[k]);
  }
  for (; i < count; ++i) {
    unsigned char value[sizeof(double)];
    std::memcpy(value, values + i, sizeof value);
    for (std::size_t k = 0; k < sizeof value; ++k) lanes[k * count + i] = value[k];
  }
}

}  // namespace

bool libdeflate_available() { return loaded_libdeflate() != nullptr; }

chunk_packer::chunk_packer(int level, deflate_engine engine) : level_(level) {
  if (level_ <= 0 || engine == deflate_engine::zlib) return;
  const libdeflate_functions* library = loaded_libdeflate();
  if (library == nullptr) {
    if (engine == deflate_engine::libdeflate) throw std::runtime_error("libdeflate cannot be loaded");
    return;
  }
  compressor_ = library->alloc(level_);
  if (compressor_ == nullptr) throw std::bad_alloc();
}

chunk_packer::~chunk_packer() {
  if (compressor_ != nullptr) loaded_libdeflate()->free(compressor_);
}

std::size_t chunk_packer::pack(std::span<const double> values, std::size_t chunk_values,
                               std::vector<unsigned char>& out, double fill) {
  if (values.size() > chunk_values) throw std::length_error("chunk_packer: more values than the chunk holds");
  const std::size_t bytes = chunk_values * sizeof(double);
  const double* chunk = values.data();
  if (values.size() < chunk_values) {
    padded_.assign(values.begin(), values.end());
    padded_.resize(chunk_values, fill);
    chunk = padded_.data();
  }
  const std::size_t start = out.size();
  if (level_ <= 0) {
    const auto* raw = reinterpret_cast<const unsigned char*>(chunk);
    out.insert(out.end(), raw, raw + bytes);
    return bytes;
  }
  shuffled_.resize(bytes);
  shuffle_bytes(chunk, chunk_values, shuffled_.data());
  const unsigned char* lanes = shuffled_.data();
  // The bounds hold any input, so a failure cannot happen; should one, no chunk is made.
  if (compressor_ != nullptr) {
    const libdeflate_functions& library = *loaded_libdeflate();
    const std::size_t bound = library.bound(compressor_, bytes);
    out.resize(start + bound);
    const std::size_t made = library.compress(compressor_, lanes, bytes, out.data() + start, bound);
    if (made == 0) throw std::length_error("chunk_packer: deflate exceeded its bound");
    out.resize(start + made);
    return made;
  }
  uLongf made = compressBound(static_cast<uLong>(bytes));
  out.resize(start + made);
  if (compress2(out.data() + start, &made, lanes, static_cast<uLong>(bytes), level_) != Z_OK) {
    throw std::length_error("chunk_packer: deflate exceeded its bound");
  }
  out.resize(start + made);
  return made;
}

chunk_store::~chunk_store() { close(); }

bool chunk_store::open(const std::string& path) {
  close();
  file_ = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  return file_ >= 0;
}

int chunk_store::dataset(const std::string& name) {
  if (file_ < 0) return -1;
  const hid_t id = H5Dopen2(file_, name.c_str(), H5P_DEFAULT);
  if (id < 0) return -1;
  const hid_t space = H5Dget_space(id);
  const int rank = space < 0 ? -1 : H5Sget_simple_extent_ndims(space);
  if (space >= 0) H5Sclose(space);
  datasets_.push_back({id, rank});
  if (rank <= 0 || rank > H5S_MAX_RANK) return -1;
  return static_cast<int>(datasets_.size() - 1);
}

bool chunk_store::write(int index, const std::uint64_t* offset, std::span<const unsigned char> bytes) {
  if (index < 0 || static_cast<std::size_t>(index) >= datasets_.size()) return false;
  const open_dataset& d = datasets_[static_cast<std::size_t>(index)];
  if (d.rank <= 0 || d.rank > H5S_MAX_RANK) return false;
  hsize_t at[H5S_MAX_RANK];
  for (int k = 0; k < d.rank; ++k) at[k] = offset[k];
  // Filter mask 0: every filter of the variable was applied, in its order.
  return H5Dwrite_chunk(d.id, H5P_DEFAULT, 0, at, bytes.size(), bytes.data()) >= 0;
}

bool chunk_store::close() {
  bool closed = true;
  for (const open_dataset& d : datasets_) closed = H5Dclose(d.id) >= 0 && closed;
  datasets_.clear();
  if (file_ >= 0) closed = H5Fclose(file_) >= 0 && closed;
  file_ = -1;
  return closed;
}

}  // namespace quillmoss::cli
