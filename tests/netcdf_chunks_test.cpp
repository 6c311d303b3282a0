// Chunks compressed on workers and stored whole: the files read back as the library writes them.
#include <gtest/gtest.h>

#include <netcdf.h>
#include <zlib.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/netcdf_chunks.hpp"
#include "cli/netcdf_output.hpp"
#include "run_program.hpp"

namespace quillmoss::cli {
namespace {

// Doubles of every kind, from random bits: NaN with payloads, infinities, zeros of both
// signs, subnormals, and ordinary values of a run's size.
std::vector<double> awkward_values(std::size_t count, unsigned seed) {
  // The standard fixes this generator's sequence, so a count and a seed always give the same
  // values. The tests rely on this to pack one input with two engines.
  std::mt19937_64 bits(seed);
  // The last two are NaNs that must keep their exact bits: a quiet one with a payload, and a
  // negative one whose quiet bit is clear.
  const double specials[] = {0.0, -0.0, std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::denorm_min(), -4.9e-320,
                             std::bit_cast<double>(0x7ff8'0000'dead'beefULL),
                             std::bit_cast<double>(0xfff0'0000'0000'0001ULL)};
  std::vector<double> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t b = bits();
    // About one value in seven is a special and one in seven is a raw bit pattern; the rest are
    // ordinary.
    if (b % 7 == 0) {
      values[i] = specials[(b >> 8) % std::size(specials)];
    } else if (b % 7 == 1) {
      values[i] = std::bit_cast<double>(bits());
    } else {
      // The shift leaves 44 bits, which a double holds exactly. The largest, near 1.76e13, becomes
      // about 17592 after the two factors, so ordinary values run from 0 to there.
      values[i] = 1e-3 * static_cast<double>(b >> 20) / 1e6;
    }
  }
  return values;
}

std::uint64_t bits_of(double x) { return std::bit_cast<std::uint64_t>(x); }

// Inflates with zlib and undoes the shuffle: what HDF5 does when it reads the chunk.
std::vector<double> unpack(const std::vector<unsigned char>& stored, std::size_t chunk_values, int level) {
  std::vector<double> values(chunk_values);
  const std::size_t bytes = chunk_values * sizeof(double);
  if (level == 0) {
    // The checks here are EXPECT and not ASSERT because a fatal gtest assertion can only stand in
    // a function returning void.
    EXPECT_EQ(stored.size(), bytes);
    // A wrong size does not stop the function, so the copy is held to the shorter of the two
    // lengths. Values not covered stay 0.0, which then fail the caller's comparison or its NaN
    // check.
    std::memcpy(values.data(), stored.data(), std::min(bytes, stored.size()));
    return values;
  }
  std::vector<unsigned char> lanes(bytes);
  // zlib reads this as the room in the output and overwrites it with the bytes made. A short last
  // chunk must still inflate to the full chunk, padding included.
  uLongf made = static_cast<uLongf>(bytes);
  EXPECT_EQ(uncompress(lanes.data(), &made, stored.data(), static_cast<uLong>(stored.size())), Z_OK);
  EXPECT_EQ(made, bytes);
  for (std::size_t i = 0; i < chunk_values; ++i) {
    unsigned char value[sizeof(double)];
    // The shuffle stores byte 0 of every value, then byte 1 of every value, and so on. In a chunk
    // of two values, byte 3 of value 1 lies at 3 * 2 + 1 = 7.
    for (std::size_t k = 0; k < sizeof value; ++k) value[k] = lanes[k * chunk_values + i];
    std::memcpy(&values[i], value, sizeof value);
  }
  return values;
}

TEST(ChunkPacker, StoredFormInflatesAndUnshufflesToTheSameBitsPaddedWithNan) {
  const struct {
    const char* behaviour;
    int level;
    std::size_t values;
    std::size_t chunk;
  } cases[] = {
      {"a full chunk at the default level", 1, 8192, 8192},
      {"a full chunk at the highest level", 9, 8192, 8192},
      {"the last chunk of a run, padded", 1, 1000, 8192},
      {"one value in a chunk of two", 6, 1, 2},
      {"a chunk whose length is no multiple of eight", 1, 1003, 1003},
      {"an uncompressed chunk is the doubles", 0, 8192, 8192},
      {"an uncompressed last chunk, padded", 0, 3, 8192},
  };
  // libdeflate-dev, which the build needs, brings the library.
  ASSERT_TRUE(libdeflate_available());
  for (const auto& c : cases) {
    // Both engines must meet the same demands. Their compressed bytes are not compared with each
    // other, as two deflate encoders may differ and still inflate alike.
    for (const deflate_engine engine : {deflate_engine::libdeflate, deflate_engine::zlib}) {
      SCOPED_TRACE(c.behaviour);
      SCOPED_TRACE(engine == deflate_engine::zlib ? "zlib" : "libdeflate");
      const std::vector<double> values = awkward_values(c.values, 17);
      chunk_packer packer(c.level, engine);
      std::vector<unsigned char> stored = {0xab};   // appended after what is there
      const std::size_t made = packer.pack(values, c.chunk, stored);
      // The returned size counts the bytes of this chunk alone, without the one that was already
      // in the vector.
      ASSERT_EQ(stored.size(), made + 1);
      EXPECT_EQ(stored[0], 0xab);
      // The marker byte has to go before unpacking, since the zlib stream or the raw doubles begin
      // right after it.
      stored.erase(stored.begin());
      const std::vector<double> back = unpack(stored, c.chunk, c.level);
      for (std::size_t i = 0; i < c.values; ++i) ASSERT_EQ(bits_of(back[i]), bits_of(values[i])) << i;
      // Padding may be any NaN, whatever its sign or payload, while the real values above must
      // match bit for bit.
      for (std::size_t i = c.values; i < c.chunk; ++i) ASSERT_TRUE(std::isnan(back[i])) << i;
    }
  }
}

TEST(ChunkPacker, RefusesMoreValuesThanTheChunkHolds) {
  chunk_packer packer(1);
  std::vector<unsigned char> stored;
  const std::vector<double> values(3, 1.0);
  // Three values for a chunk of two must throw before anything is appended, so the caller's buffer
  // is still as it was.
  EXPECT_THROW(packer.pack(values, 2, stored), std::length_error);
  EXPECT_TRUE(stored.empty());
}

// Rows of `width` values from awkward_values, numbered from `first`.
row_block rows_of(std::int64_t first, std::size_t rows, std::size_t width, unsigned seed) {
  return row_block{first, width, awkward_values(rows * width, seed)};
}

// Every variable of two files: the same names, types, shapes, chunking, filters, fill and
// attributes, and the same bits of every value but those after `written` steps in the last
// chunk written, where the second file holds the fill value and the library's whatever its
// buffer held. (Chunks never written read alike in both: as HDF5 leaves them without a fill.)
void expect_same_variables(const std::string& a, const std::string& b, std::size_t written) {
  int files[2] = {-1, -1};
  ASSERT_EQ(nc_open(a.c_str(), NC_NOWRITE, &files[0]), NC_NOERR);
  ASSERT_EQ(nc_open(b.c_str(), NC_NOWRITE, &files[1]), NC_NOERR);
  int vars[2] = {};
  for (int f = 0; f < 2; ++f) ASSERT_EQ(nc_inq_nvars(files[f], &vars[f]), NC_NOERR);
  // netCDF numbers variables from 0 in the order they were defined, so equal counts let one index
  // address the same variable in both files.
  ASSERT_EQ(vars[0], vars[1]);
  for (int v = 0; v < vars[0]; ++v) {
    char name[2][NC_MAX_NAME + 1] = {};
    nc_type type[2] = {};
    int ndims[2] = {};
    int dims[2][NC_MAX_VAR_DIMS] = {};
    int natts[2] = {};
    for (int f = 0; f < 2; ++f) {
      ASSERT_EQ(nc_inq_var(files[f], v, name[f], &type[f], &ndims[f], dims[f], &natts[f]), NC_NOERR);
    }
    SCOPED_TRACE(name[0]);
    ASSERT_STREQ(name[0], name[1]);
    ASSERT_EQ(type[0], type[1]);
    ASSERT_EQ(ndims[0], ndims[1]);
    ASSERT_EQ(natts[0], natts[1]);
    std::size_t count = 1;
    bool over_time = false;   // the first dimension is the time axis
    // A variable without dimensions never enters the loop below and counts as one step of one
    // value.
    std::size_t steps = 1;
    for (int d = 0; d < ndims[0]; ++d) {
      std::size_t length[2] = {};
      for (int f = 0; f < 2; ++f) ASSERT_EQ(nc_inq_dimlen(files[f], dims[f][d], &length[f]), NC_NOERR);
      ASSERT_EQ(length[0], length[1]);
      char dim[NC_MAX_NAME + 1] = {};
      ASSERT_EQ(nc_inq_dimname(files[0], dims[0][d], dim), NC_NOERR);
      if (d == 0) {
        over_time = std::string(dim) == "time";
        steps = length[0];
      }
      count *= length[0];
    }
    // Values in one time step, such as 3 when a variable has a run axis of three after time. The
    // max keeps an empty first dimension from dividing by zero.
    const std::size_t per_step = count / std::max<std::size_t>(steps, 1);
    const std::size_t written_values = over_time ? per_step * written : count;
    // A file shorter than the chunk size has chunks of its own length: 1000 steps give chunks of
    // 1000 and not 8192.
    const std::size_t chunk_values = per_step * std::min(steps, netcdf_chunk_steps);
    // Everything starts at zero, so an entry the library leaves unset, such as the level of an
    // uncompressed variable, is equal in both.
    int storage[2] = {};
    std::size_t chunks[2][NC_MAX_VAR_DIMS] = {};
    int shuffle[2] = {}, deflate[2] = {}, level[2] = {};
    for (int f = 0; f < 2; ++f) {
      ASSERT_EQ(nc_inq_var_chunking(files[f], v, &storage[f], chunks[f]), NC_NOERR);
      ASSERT_EQ(nc_inq_var_deflate(files[f], v, &shuffle[f], &deflate[f], &level[f]), NC_NOERR);
    }
    EXPECT_EQ(storage[0], storage[1]);
    for (int d = 0; d < ndims[0]; ++d) EXPECT_EQ(chunks[0][d], chunks[1][d]);
    EXPECT_EQ(shuffle[0], shuffle[1]);
    EXPECT_EQ(deflate[0], deflate[1]);
    EXPECT_EQ(level[0], level[1]);
    // Attributes are looked up by the first file's names, so their order may differ. Only names
    // and lengths are checked here; the caller's header comparison covers the values.
    for (int k = 0; k < natts[0]; ++k) {
      char att[NC_MAX_NAME + 1] = {};
      ASSERT_EQ(nc_inq_attname(files[0], v, k, att), NC_NOERR);
      std::size_t length[2] = {};
      for (int f = 0; f < 2; ++f) ASSERT_EQ(nc_inq_attlen(files[f], v, att, &length[f]), NC_NOERR);
      EXPECT_EQ(length[0], length[1]) << att;
    }
    if (type[0] == NC_DOUBLE) {
      std::vector<double> values[2] = {std::vector<double>(count), std::vector<double>(count)};
      for (int f = 0; f < 2; ++f) ASSERT_EQ(nc_get_var_double(files[f], v, values[f].data()), NC_NOERR);
      // These are the values the run really wrote.
      for (std::size_t i = 0; i < std::min(count, written_values); ++i) {
        ASSERT_EQ(bits_of(values[0][i]), bits_of(values[1][i])) << "value " << i;
      }
      double fill = NC_FILL_DOUBLE;   // unless _FillValue tells another
      // The result is not checked on purpose: without the attribute the call fails and the
      // library's default fill stays in place.
      nc_get_att_double(files[1], v, "_FillValue", &fill);
      // Rounds the written values up to the end of their chunk. With 9000 of 20000 steps written
      // and one value a step, 9000 % 8192 = 808, so the end is 9000 + 7384 = 16384. With all 20000
      // written the rounded end, 24576, is cut to the count and both loops below are empty.
      const std::size_t chunk_end = std::min(count, written_values + (written_values % chunk_values == 0 ? 0 : chunk_values - written_values % chunk_values));
      for (std::size_t i = chunk_end; i < count; ++i) {
        ASSERT_EQ(bits_of(values[0][i]), bits_of(values[1][i])) << "unwritten value " << i;
      }
      for (std::size_t i = written_values; i < chunk_end; ++i) {
        // NaN needs its own test because the stored NaN may have other bits than the attribute's.
        ASSERT_TRUE(bits_of(values[1][i]) == bits_of(fill) || (std::isnan(fill) && std::isnan(values[1][i])))
            << "value " << i << " is not the fill value " << fill;
      }
    } else if (type[0] == NC_INT64) {
      std::vector<long long> values[2] = {std::vector<long long>(count), std::vector<long long>(count)};
      for (int f = 0; f < 2; ++f) ASSERT_EQ(nc_get_var_longlong(files[f], v, values[f].data()), NC_NOERR);
      EXPECT_EQ(values[0], values[1]);
    }
  }
  nc_close(files[0]);
  nc_close(files[1]);
}

// What `command` with `path` after it prints, errors included.
std::string output_of(const std::string& command, const std::string& path) {
  std::string text;
  // The path is quoted for the shell, and the exit status is dropped. A program that is not
  // installed yields no output of its own, at most the shell's message.
  if (FILE* p = popen((command + " '" + path + "' 2>&1").c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) text.append(buffer, n);
    pclose(p);
  }
  return text;
}

TEST(NetcdfPacked, FilesReadBackBitForBitAsTheLibraryWritesThem) {
  const struct {
    const char* behaviour;
    engine::generation model;
    bool annual;
    std::size_t rows;      // of the file
    std::size_t written;   // rows the run wrote, from 1
    std::size_t runs;      // 0: one run, no run dimension
    int level;
  } cases[] = {
      {"a daily run over three chunks, the last one short", engine::generation::gen2, false, 20000, 20000, 0, 1},
      {"the same uncompressed", engine::generation::gen2, false, 20000, 20000, 0, 0},
      {"yearly means, one chunk shorter than the chunk size", engine::generation::gen1, true, 1000, 1000, 0, 9},
      {"a run that ended early leaves NaN", engine::generation::gen2, false, 20000, 9000, 0, 1},
      {"a series of three runs, written out of order", engine::generation::gen1, false, 9000, 9000, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    testing::scratch_dir dir;
    const output_layout layout = make_layout(engine::describe(c.model), c.annual, {});
    const std::size_t width = layout.columns.size();
    netcdf_attributes attributes;
    attributes.deflate_level = c.level;
    std::string error;
    netcdf_file library;
    netcdf_file packed;
    ASSERT_TRUE(library.create(dir.file("library.nc"), layout, c.rows, c.runs, attributes, error)) << error;
    ASSERT_TRUE(packed.create(dir.file("packed.nc"), layout, c.rows, c.runs, attributes, error)) << error;
    chunk_packer packer(c.level);
    column_block scratch;
    std::vector<packed_rows> blocks;
    // A file without a run dimension is still written as run 0.
    const std::size_t runs = std::max<std::size_t>(c.runs, 1);
    for (std::size_t k = 0; k < runs; ++k) {
      const std::size_t run = (k + 2) % runs;   // 2, 0, 1 with three runs
      for (std::size_t first = 0; first < c.written; first += netcdf_chunk_steps) {
        // Rows are numbered from 1, so blocks start at 1, 8193 and 16385, and the last of 20000
        // rows holds 3616. The seed differs for each run and block, so a chunk stored in the wrong
        // place shows up as different values.
        const row_block block = rows_of(static_cast<std::int64_t>(first + 1),
                                        std::min(netcdf_chunk_steps, c.written - first), width,
                                        static_cast<unsigned>(run * 1000 + first));
        ASSERT_TRUE(library.write_rows(run, block, error)) << error;
        blocks.emplace_back();
        // Packing reports no error itself; a refusal is carried in the block and comes out of
        // write_packed. The packer and scratch are reused from block to block.
        packed.pack_rows(run, block, packer, scratch, blocks.back());
      }
    }
    // The writer stores them in any order.
    for (auto b = blocks.rbegin(); b != blocks.rend(); ++b) {
      ASSERT_TRUE(packed.write_packed(*b, error)) << error;
    }
    if (c.runs > 0) {
      ASSERT_TRUE(library.write_runs({"a", "b", "c"}, error)) << error;
      ASSERT_TRUE(packed.write_runs({"a", "b", "c"}, error)) << error;
    }
    // Both files must be closed before they are opened again for reading, so that everything
    // buffered is on disk.
    ASSERT_TRUE(library.close(error)) << error;
    ASSERT_TRUE(packed.close(error)) << error;
    expect_same_variables(dir.file("library.nc"), dir.file("packed.nc"), c.written);
    // ncdump, where it is installed, tells the same header, storage and filters included.
    std::string headers[2];
    for (int f = 0; f < 2; ++f) {
      headers[f] = output_of("ncdump -h -s", dir.file(f == 0 ? "library.nc" : "packed.nc"));
      // The first line carries the file's name, which differs between the two. Without ncdump both
      // texts are the same shell message or empty, and the comparison passes.
      if (!headers[f].empty()) headers[f].erase(0, headers[f].find('\n'));   // "netcdf NAME {"
      // history holds the second each file was made.
      if (const std::size_t at = headers[f].find(":history = "); at != std::string::npos) {
        headers[f].erase(at, headers[f].find('\n', at) - at);
      }
    }
    EXPECT_EQ(headers[0], headers[1]);
    // cdo, where it is installed, finds no difference in any value (a file of a few records:
    // cdo takes minutes over many).
    if (c.rows > 1000 || c.written < c.rows) continue;
    // Only the case of 1000 yearly rows gets here. The first path goes into the command and
    // output_of appends the second.
    const std::string differences =
        output_of("cdo -s diffn '" + dir.file("library.nc") + "'", dir.file("packed.nc"));
    EXPECT_EQ(differences.find("differ"), std::string::npos) << differences;
    EXPECT_EQ(differences.find("Abort"), std::string::npos) << differences;
  }
}

TEST(NetcdfPacked, RowsThatDoNotStartAChunkAreRefusedAndTheFileStillCloses) {
  testing::scratch_dir dir;
  const output_layout layout = make_layout(engine::describe(engine::generation::gen2), false, {});
  netcdf_file file;
  std::string error;
  ASSERT_TRUE(file.create(dir.file("x.nc"), layout, 20000, 0, {}, error)) << error;
  chunk_packer packer(1);
  column_block scratch;
  packed_rows packed;
  // Row 5 lies inside the first chunk, which starts at row 1; the next starts at row 8193. Storing
  // these ten rows as a whole chunk would overwrite their neighbours, so no chunk is made.
  file.pack_rows(0, rows_of(5, 10, layout.columns.size(), 1), packer, scratch, packed);
  EXPECT_TRUE(packed.chunks.empty());
  EXPECT_FALSE(file.write_packed(packed, error));
  EXPECT_EQ(error, dir.file("x.nc") + ": cannot write (rows from 5 do not start a chunk of 8192 steps)");
  // Cleared so that a message from close is not mixed with the refusal.
  error.clear();
  EXPECT_TRUE(file.close(error)) << error;
}

}  // namespace
}  // namespace quillmoss::cli
