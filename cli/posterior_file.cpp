// Posterior files through the NetCDF C library: one group per InferenceData group.
#include "cli/posterior_file.hpp"

#include <netcdf.h>

#include <cstdint>

#include "cli/cf_metadata.hpp"
#include "cli/math_provenance.hpp"
#include "cli/netcdf_output.hpp"
#include "shared/atomic_output.hpp"

namespace quillmoss::cli {
namespace {

using netcdf::put_text;
using netcdf::ready_hdf5;

// The copy into `v` gives the library a pointer to the exact type it takes; std::uint64_t is
// `unsigned long` on some platforms, and a pointer to that does not convert.
int put_count(int ncid, const char* name, std::uint64_t value) {
  const unsigned long long v = value;
  return nc_put_att_ulonglong(ncid, NC_GLOBAL, name, NC_UINT64, 1, &v);
}

// Stored as a NetCDF double, so the setting comes back from read_posterior without rounding.
int put_number(int ncid, const char* name, double value) {
  return nc_put_att_double(ncid, NC_GLOBAL, name, NC_DOUBLE, 1, &value);
}

// The draws first..first+n of every chain, one variable's worth, as NetCDF lays out
// (chain, draw[, k]): `pick` gives the value(s) of one draw.
template <class Pick>
std::vector<double> by_chain(const posterior_record& r, std::size_t first, std::size_t n,
                             std::size_t width, const Pick& pick) {
  const std::size_t chains = r.chains();
  std::vector<double> out(chains * n * width);
  for (std::size_t c = 0; c < chains; ++c) {
    for (std::size_t i = 0; i < n; ++i) {
      // The record runs draw by draw, the file chain by chain, so this transposes. With 3 chains,
      // first = 2, n = 4 and width = 1, the value for c = 2, i = 1 comes from draws[(2 + 1) * 3 +
      // 2] = draws[11] and goes to out[2 * 4 + 1] = out[9].
      const engine::chain_draw& d = r.draws[(first + i) * chains + c];
      for (std::size_t k = 0; k < width; ++k) out[(c * n + i) * width + k] = pick(d, k);
    }
  }
  return out;
}

// Dimension ids of the group defined last. NetCDF ids are not negative, so -1 marks one not yet
// defined; `observation` is filled in for the log-likelihood group alone.
struct group_dims {
  int chain = -1;
  int draw = -1;
  int observation = -1;
};

// Defines a group with dimensions chain and draw (and observation) and their coordinates,
// and writes the coordinates.
int define_group(int root, const char* name, const posterior_record& r, std::size_t first,
                 std::size_t n, bool observations, int& group, group_dims& dims) {
  // From here on, a step runs if all before it succeeded, so the status returned is that of the
  // first failure and ids left at -1 are not used.
  int status = nc_def_grp(root, name, &group);
  if (status == NC_NOERR) status = nc_def_dim(group, "chain", r.chains(), &dims.chain);
  // A length of 0 is NetCDF's NC_UNLIMITED, so a part without draws gets an unlimited dimension
  // whose present length is 0. put_variable has to allow for that when it chooses chunks.
  if (status == NC_NOERR) status = nc_def_dim(group, "draw", n, &dims.draw);
  int chain_var = -1;
  int draw_var = -1;
  int observation_var = -1;
  if (status == NC_NOERR) status = nc_def_var(group, "chain", NC_INT64, 1, &dims.chain, &chain_var);
  if (status == NC_NOERR) status = nc_def_var(group, "draw", NC_INT64, 1, &dims.draw, &draw_var);
  if (observations) {
    if (status == NC_NOERR) {
      status = nc_def_dim(group, "observation", r.observation_labels.size(), &dims.observation);
    }
    if (status == NC_NOERR) {
      status = nc_def_var(group, "observation", NC_STRING, 1, &dims.observation, &observation_var);
    }
  }
  if (status == NC_NOERR) status = put_text(group, NC_GLOBAL, "inference_library", "quillmoss");
  if (status == NC_NOERR) {
    status = put_text(group, NC_GLOBAL, "inference_library_version", QUILLMOSS_VERSION);
  }
  std::vector<long long> chains(r.chains());
  for (std::size_t c = 0; c < chains.size(); ++c) chains[c] = static_cast<long long>(c);
  std::vector<long long> draws(n);
  // Draw numbers go on from the warm-up: after 100 warm-up draws the posterior's coordinate starts
  // at 100, while the warm-up group's starts at 0.
  for (std::size_t i = 0; i < n; ++i) draws[i] = static_cast<long long>(first + i);
  if (status == NC_NOERR && !chains.empty()) status = nc_put_var_longlong(group, chain_var, chains.data());
  if (status == NC_NOERR && n > 0) status = nc_put_var_longlong(group, draw_var, draws.data());
  if (observations && status == NC_NOERR && !r.observation_labels.empty()) {
    std::vector<const char*> labels;
    // The library wants an array of C strings. The pointers borrow from the record's labels, which
    // stay unchanged until the call below returns.
    for (const std::string& l : r.observation_labels) labels.push_back(l.c_str());
    status = nc_put_var_string(group, observation_var, labels.data());
  }
  return status;
}

// Defines a double variable, sets its storage and writes it whole. `values` must fill the product
// of the dimension lengths, because nc_put_var_double is given no count. The id comes back in
// `var` so that the caller can attach further attributes. NetCDF-4 switches between defining and
// writing by itself, so no nc_enddef is needed in between.
int put_variable(int group, const char* name, int ndims, const int* dims, const std::vector<double>& values,
                 const char* long_name, int& var) {
  int status = nc_def_var(group, name, NC_DOUBLE, ndims, dims, &var);
  // Chunks of whole chains' draws, deflated as the project's other files: the per-observation
  // log-likelihood is most of the file.
  std::size_t chunks[3] = {1, 1, 1};
  // `chunks` has room for three dimensions, the most that write_part passes.
  for (int k = 0; k < ndims && status == NC_NOERR; ++k) status = nc_inq_dimlen(group, dims[k], &chunks[k]);
  // Chain is the first dimension, so a chunk holds one chain: 4 chains of 1000 draws with 20
  // observations give chunks of 1 x 1000 x 20.
  if (ndims > 1) chunks[0] = 1;
  bool empty = false;
  // A chunk length of 0 is not valid in NetCDF, so a variable with an empty dimension passes no
  // chunk shape at all.
  for (int k = 0; k < ndims; ++k) empty = empty || chunks[k] == 0;
  if (status == NC_NOERR) {
    status = define_fill_and_compression(group, var, ndims > 0 && !empty ? chunks : nullptr,
                                         netcdf_deflate_level);
  }
  if (status == NC_NOERR) status = put_text(group, var, "long_name", long_name);
  if (status == NC_NOERR && !values.empty()) status = nc_put_var_double(group, var, values.data());
  return status;
}

// The three groups of one part of the run: draws first..first+n of each chain.
int write_part(int root, const std::string& prefix, const posterior_record& r, std::size_t first,
               std::size_t n, bool with_diagnostics) {
  int group = -1;
  group_dims dims;
  int status = define_group(root, (prefix + "posterior").c_str(), r, first, n, false, group, dims);
  // The ids must be copied after define_group has set them. Dimensions belong to their group, so
  // the array is built anew for each of the three groups below.
  const int two[] = {dims.chain, dims.draw};
  for (std::size_t j = 0; j < r.parameters.size() && status == NC_NOERR; ++j) {
    int var = -1;
    status = put_variable(group, r.parameters[j].c_str(), 2, two,
                          by_chain(r, first, n, 1, [&](const engine::chain_draw& d, std::size_t) {
                            return d.point[j];
                          }),
                          "free input of the calibration", var);
    // rhat and ess_bulk describe the draws after the warm-up, so the warm-up part is written
    // without them.
    if (with_diagnostics && status == NC_NOERR) {
      status = nc_put_att_double(group, var, "rhat", NC_DOUBLE, 1, &r.rhat[j]);
    }
    if (with_diagnostics && status == NC_NOERR) {
      status = nc_put_att_double(group, var, "ess_bulk", NC_DOUBLE, 1, &r.ess_bulk[j]);
    }
  }
  if (status == NC_NOERR) {
    status = define_group(root, (prefix + "log_likelihood").c_str(), r, first, n, true, group, dims);
  }
  const int three[] = {dims.chain, dims.draw, dims.observation};
  const std::size_t terms = r.observation_labels.size();
  int var = -1;
  if (status == NC_NOERR) {
    status = put_variable(group, "observations", 3, three,
                          by_chain(r, first, n, terms, [](const engine::chain_draw& d, std::size_t k) {
                            // A draw may carry fewer pointwise terms than there are labels, but
                            // the variable is rectangular. The gap is filled with NaN: with 5
                            // labels and 3 terms, the entries for k = 3 and k = 4 are NaN.
                            return k < d.density.pointwise.size() ? d.density.pointwise[k] : NAN;
                          }),
                          "log-likelihood of each observation", var);
  }
  if (status == NC_NOERR) status = define_group(root, (prefix + "sample_stats").c_str(), r, first, n, false, group, dims);
  const int stats[] = {dims.chain, dims.draw};
  if (status == NC_NOERR) {
    status = put_variable(group, "lp", 2, stats,
                          by_chain(r, first, n, 1, [](const engine::chain_draw& d, std::size_t) {
                            return d.density.log_density;
                          }),
                          "log posterior density, up to a constant", var);
  }
  if (status == NC_NOERR) {
    status = put_variable(group, "acceptance_rate", 2, stats,
                          by_chain(r, first, n, 1, [](const engine::chain_draw& d, std::size_t) {
                            return d.acceptance;
                          }),
                          "share of the proposals since the previous draw that were accepted", var);
  }
  return status;
}

// Returns true on an error, the reverse of most helpers here, so that callers can write `if
// (failed(...)) return false`. On success `error` is left as it was.
bool failed(int status, const std::string& path, const char* what, std::string& error) {
  if (status == NC_NOERR) return false;
  error = path + ": cannot " + what + " (" + nc_strerror(status) + ")";
  return true;
}

}  // namespace

// Checks the record, builds the whole file under the name that file_replacement gives, closes it,
// and commits last. A return before the commit leaves the replacement uncommitted.
bool write_posterior(const std::string& path, const posterior_record& r, std::string& error) {
  // The zero test comes first because the remainder divides by the chain count. 10 draws over 3
  // chains leave 1 and are refused. The warm-up bound keeps the unsigned subtraction `stored() -
  // warmup_draws` below from wrapping, and the two size checks cover write_part's indexing by
  // parameter.
  if (r.chains() == 0 || r.draws.size() % r.chains() != 0 || r.warmup_draws > r.stored() ||
      r.rhat.size() != r.parameters.size() || r.ess_bulk.size() != r.parameters.size()) {
    error = path + ": cannot write an incomplete posterior";
    return false;
  }
  ready_hdf5();
  file_replacement out;
  std::string why;
  if (!out.begin(path, why)) {
    error = path + ": cannot create (" + why + ")";
    return false;
  }
  int ncid = -1;
  // Groups need the NetCDF-4 format. NC_CLOBBER lets the create go ahead when a file of that name
  // already exists.
  if (failed(nc_create(out.reopen_path().c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid), path, "create", error)) {
    return false;
  }
  const math_provenance& math = this_process_math();
  const engine::sampler_settings& s = r.settings;
  int status = put_text(ncid, NC_GLOBAL, "title", "posterior draws of a calibration of " + r.model);
  if (status == NC_NOERR) status = put_text(ncid, NC_GLOBAL, "Conventions", "CF-1.8");
  if (status == NC_NOERR) status = put_text(ncid, NC_GLOBAL, "history", history_line());
  if (status == NC_NOERR) status = put_text(ncid, NC_GLOBAL, "source", std::string("quillmoss calibrate sample ") + QUILLMOSS_VERSION);
  if (status == NC_NOERR) status = put_text(ncid, NC_GLOBAL, "model", r.model);
  if (status == NC_NOERR) status = put_text(ncid, NC_GLOBAL, "sampler", "DREAM(ZS)");
  if (status == NC_NOERR) status = put_count(ncid, "sampler_seed", s.seed);
  if (status == NC_NOERR) status = put_count(ncid, "sampler_chains", s.chains);
  if (status == NC_NOERR) status = put_count(ncid, "sampler_thin", s.thin);
  if (status == NC_NOERR) status = put_count(ncid, "sampler_initial_archive", s.initial_archive);
  if (status == NC_NOERR) status = put_count(ncid, "sampler_pairs", s.pairs);
  if (status == NC_NOERR) status = put_number(ncid, "sampler_snooker_probability", s.snooker_probability);
  if (status == NC_NOERR) status = put_number(ncid, "sampler_full_jump_probability", s.full_jump_probability);
  if (status == NC_NOERR) status = put_count(ncid, "warmup_draws", r.warmup_draws);
  if (status == NC_NOERR) status = put_text(ncid, NC_GLOBAL, "problem_digest", r.problem_digest);
  if (status == NC_NOERR) status = put_text(ncid, NC_GLOBAL, "c_library", math.c_library);
  if (status == NC_NOERR) status = put_text(ncid, NC_GLOBAL, "cpu_level", math.cpu_level);
  if (status == NC_NOERR) status = put_text(ncid, NC_GLOBAL, "cpu_features", math.cpu_features);
  for (const auto& [name, value] : r.text_attributes) {
    if (status == NC_NOERR) status = put_text(ncid, NC_GLOBAL, name.c_str(), value);
  }
  // The two calls split each chain without overlap: with 300 stored draws and 100 of warm-up, this
  // one writes draws 100 to 299 and the next one 0 to 99.
  if (status == NC_NOERR) status = write_part(ncid, "", r, r.warmup_draws, r.stored() - r.warmup_draws, true);
  if (status == NC_NOERR) status = write_part(ncid, "warmup_", r, 0, r.warmup_draws, false);
  // Closed even after a failed write, to release the id. Buffered data may reach the disk only
  // now, so the close has its own status; if both failed, the write error is the one reported.
  const int closed = nc_close(ncid);
  if (failed(status, path, "write", error) || failed(closed, path, "finish", error)) return false;
  // The commit has to follow the close, since until then the file may be incomplete on disk.
  if (!out.commit(why)) {
    error = path + ": cannot save (" + why + ")";
    return false;
  }
  return true;
}

namespace {

// Wraps NetCDF reads so that they return bool and can be chained with `&&`. The chain stops at the
// first failure, and the caller takes the message from `error` at the end.
struct reader {
  std::string path;
  std::string error;

  // Always returns false, so it can end a failing check in one expression. A message already
  // present is kept, because the first failure is the cause.
  bool fail(const std::string& what) {
    if (error.empty()) error = path + ": " + what;
    return false;
  }
  bool ok(int status, const std::string& what) {
    return status == NC_NOERR || fail(what + " (" + nc_strerror(status) + ")");
  }
  // `value` is assigned after a successful read, so a missing attribute leaves the caller's number
  // alone.
  bool count(int ncid, const char* name, std::uint64_t& value) {
    unsigned long long v = 0;
    if (nc_get_att_ulonglong(ncid, NC_GLOBAL, name, &v) != NC_NOERR) {
      return fail(std::string("not a posterior file of quillmoss calibrate sample (no attribute ") + name + ")");
    }
    value = v;
    return true;
  }
  bool number(int ncid, const char* name, double& value) {
    if (nc_get_att_double(ncid, NC_GLOBAL, name, &value) != NC_NOERR) {
      return fail(std::string("not a posterior file of quillmoss calibrate sample (no attribute ") + name + ")");
    }
    return true;
  }
  bool text(int ncid, int var, const char* name, std::string& value) {
    std::size_t length = 0;
    if (nc_inq_attlen(ncid, var, name, &length) != NC_NOERR) {
      return fail(std::string("not a posterior file of quillmoss calibrate sample (no attribute ") + name + ")");
    }
    // Attribute text is stored with a length and need not end in a null character, so the string
    // is sized first and the library then fills exactly that many bytes.
    value.assign(length, '\0');
    return ok(nc_get_att_text(ncid, var, name, value.data()), std::string("cannot read ") + name);
  }
  bool group(int ncid, const std::string& name, int& id) {
    return nc_inq_grp_ncid(ncid, name.c_str(), &id) == NC_NOERR || fail("no group " + name);
  }
  bool size(int group, const char* dim, std::size_t& n) {
    int id = -1;
    return (nc_inq_dimid(group, dim, &id) == NC_NOERR || fail(std::string("no dimension ") + dim)) &&
           ok(nc_inq_dimlen(group, id, &n), std::string("cannot read dimension ") + dim);
  }
  bool values(int group, const std::string& name, std::size_t expected, std::vector<double>& out) {
    int var = -1;
    if (nc_inq_varid(group, name.c_str(), &var) != NC_NOERR) return fail("no variable " + name);
    out.assign(expected, 0.0);
    // With nothing expected the variable must still exist, but it is not read; this is the case of
    // a run without warm-up draws.
    return expected == 0 || ok(nc_get_var_double(group, var, out.data()), "cannot read " + name);
  }
};

// Reads the draws of one part (warm-up or not) into draws[first..first+n) of each chain.
bool read_part(reader& in, int root, const std::string& prefix, posterior_record& r,
               std::size_t first, std::size_t expected_draws) {
  const std::size_t chains = r.chains();
  const std::size_t terms = r.observation_labels.size();
  int posterior = -1;
  int likelihood = -1;
  int stats = -1;
  // All three groups are looked up before any draw is filled in, so a missing group is found
  // before the record's draws are touched.
  if (!in.group(root, prefix + "posterior", posterior) ||
      !in.group(root, prefix + "log_likelihood", likelihood) ||
      !in.group(root, prefix + "sample_stats", stats)) {
    return false;
  }
  std::size_t n = 0;
  std::size_t file_chains = 0;
  if (!in.size(posterior, "draw", n) || !in.size(posterior, "chain", file_chains)) return false;
  // `r.draws` was sized from the root attributes. Larger dimensions in the posterior group would
  // carry the indices below past its end, and smaller ones would leave draws at zero.
  if (n != expected_draws || file_chains != chains) return in.fail("draws or chains do not match the attributes");
  std::vector<double> v;
  for (std::size_t j = 0; j < r.parameters.size(); ++j) {
    if (!in.values(posterior, r.parameters[j], chains * n, v)) return false;
    for (std::size_t c = 0; c < chains; ++c) {
      // The inverse of by_chain's transposition: with 3 chains, n = 4 and first = 0, v[9] is chain
      // 2, draw 1, and goes to draws[1 * 3 + 2] = draws[5].
      for (std::size_t i = 0; i < n; ++i) r.draws[(first + i) * chains + c].point[j] = v[c * n + i];
    }
  }
  if (!in.values(likelihood, "observations", chains * n * terms, v)) return false;
  for (std::size_t c = 0; c < chains; ++c) {
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<double>& p = r.draws[(first + i) * chains + c].density.pointwise;
      // Takes one draw's run of terms: with n = 4 and 5 terms, chain 1, draw 2 covers elements 30
      // up to but not including 35.
      p.assign(v.begin() + static_cast<std::ptrdiff_t>((c * n + i) * terms),
               v.begin() + static_cast<std::ptrdiff_t>((c * n + i + 1) * terms));
    }
  }
  if (!in.values(stats, "lp", chains * n, v)) return false;
  for (std::size_t c = 0; c < chains; ++c) {
    for (std::size_t i = 0; i < n; ++i) r.draws[(first + i) * chains + c].density.log_density = v[c * n + i];
  }
  if (!in.values(stats, "acceptance_rate", chains * n, v)) return false;
  for (std::size_t c = 0; c < chains; ++c) {
    for (std::size_t i = 0; i < n; ++i) r.draws[(first + i) * chains + c].acceptance = v[c * n + i];
  }
  return true;
}

// The names of a group's variables over (chain, draw), coordinates left out, in file order.
std::vector<std::string> parameter_names(int group) {
  int count = 0;
  std::vector<std::string> names;
  // The usual two-step NetCDF query: a null array asks for the count alone, and the second call
  // fills the ids. If the count cannot be had, the list is empty.
  if (nc_inq_varids(group, &count, nullptr) != NC_NOERR) return names;
  std::vector<int> ids(static_cast<std::size_t>(count));
  nc_inq_varids(group, &count, ids.data());
  for (const int id : ids) {
    char name[NC_MAX_NAME + 1] = {};
    int ndims = 0;
    nc_inq_varname(group, id, name);
    nc_inq_varndims(group, id, &ndims);
    // The number of dimensions is the whole test: the coordinates `chain` and `draw` have one
    // each, the parameters two. The order matters, because a resumed run compares the names
    // position by position.
    if (ndims == 2) names.emplace_back(name);
  }
  return names;
}

}  // namespace

// Reads in stages that depend on one another: the attributes and sizes, then the names and labels,
// then the draws, then the diagnostics. After a successful open all paths meet at the single
// nc_close near the end, so a new stage should clear `good` instead of returning.
engine::loaded<posterior_record> read_posterior(const std::string& path) {
  ready_hdf5();
  reader in{path, {}};
  int ncid = -1;
  // A failed open leaves nothing to close, which is why this one case may return at once.
  const int opened = nc_open(path.c_str(), NC_NOWRITE, &ncid);
  if (opened != NC_NOERR) {
    return engine::failure<posterior_record>(path + ": cannot read (" + nc_strerror(opened) + ")");
  }
  posterior_record r;
  std::string sampler;
  std::uint64_t chains = 0, thin = 0, archive = 0, pairs = 0, warmup = 0;
  std::size_t draws = 0;
  int posterior = -1;
  int likelihood = -1;
  // Evaluation stops at the first missing item, and that item is the one named in the error.
  // `sampler` is asked for first, so a NetCDF file from elsewhere is normally refused on that
  // attribute.
  bool good = in.text(ncid, NC_GLOBAL, "sampler", sampler) && in.text(ncid, NC_GLOBAL, "model", r.model) &&
              in.count(ncid, "sampler_seed", r.settings.seed) && in.count(ncid, "sampler_chains", chains) &&
              in.count(ncid, "sampler_thin", thin) && in.count(ncid, "sampler_initial_archive", archive) &&
              in.count(ncid, "sampler_pairs", pairs) &&
              in.number(ncid, "sampler_snooker_probability", r.settings.snooker_probability) &&
              in.number(ncid, "sampler_full_jump_probability", r.settings.full_jump_probability) &&
              in.count(ncid, "warmup_draws", warmup) &&
              in.text(ncid, NC_GLOBAL, "problem_digest", r.problem_digest) &&
              in.group(ncid, "posterior", posterior) && in.size(posterior, "draw", draws) &&
              in.group(ncid, "log_likelihood", likelihood);
  if (good && chains == 0) good = in.fail("no chains");
  if (good) {
    // The counts were read into 64-bit locals because reader::count takes a reference to that
    // exact type; here they are converted to the types of the settings.
    r.settings.chains = chains;
    r.settings.thin = thin;
    r.settings.initial_archive = archive;
    r.settings.pairs = pairs;
    r.warmup_draws = warmup;
    // The names come from the group's variables, not from an attribute, and must be known before
    // the draws' points are sized below.
    r.parameters = parameter_names(posterior);
    std::size_t terms = 0;
    good = in.size(likelihood, "observation", terms);
    if (good) {
      r.observation_labels.assign(terms, std::string());
      int var = -1;
      std::vector<char*> labels(terms, nullptr);
      good = in.ok(nc_inq_varid(likelihood, "observation", &var), "no variable observation") &&
             (terms == 0 || in.ok(nc_get_var_string(likelihood, var, labels.data()), "cannot read observation"));
      if (good && terms > 0) {
        // The library allocated these strings, so they are copied before nc_free_string releases
        // them. A null entry becomes an empty label.
        for (std::size_t k = 0; k < terms; ++k) r.observation_labels[k] = labels[k] ? labels[k] : "";
        nc_free_string(terms, labels.data());
      }
    }
  }
  if (good) {
    // Everything is allocated up front because read_part assigns by index: 100 warm-up and 200
    // later draws of 4 chains make 1200 entries, each with a point of one value per parameter.
    r.draws.assign((warmup + draws) * chains, engine::chain_draw{});
    for (engine::chain_draw& d : r.draws) d.point.assign(r.parameters.size(), 0.0);
    // The warm-up fills each chain from draw 0 and the rest follows from `warmup`, the same split
    // that write_posterior makes.
    good = read_part(in, ncid, "warmup_", r, 0, warmup) && read_part(in, ncid, "", r, warmup, draws);
  }
  if (good) {
    for (const std::string& name : r.parameters) {
      int var = -1;
      // The diagnostics are optional on reading: a missing attribute leaves NaN and is no error.
      // One entry per parameter is appended either way, which keeps the sizes that write_posterior
      // checks.
      double rhat = NAN;
      double ess = NAN;
      nc_inq_varid(posterior, name.c_str(), &var);
      nc_get_att_double(posterior, var, "rhat", &rhat);
      nc_get_att_double(posterior, var, "ess_bulk", &ess);
      r.rhat.push_back(rhat);
      r.ess_bulk.push_back(ess);
    }
  }
  nc_close(ncid);
  if (!good) return engine::failure<posterior_record>(in.error);
  engine::loaded<posterior_record> result;
  result.value = std::move(r);
  return result;
}

}  // namespace quillmoss::cli
