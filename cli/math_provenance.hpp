// What a run's bits depend on besides the program: the C library and the CPU features it uses.
#pragma once

#include <string>

namespace quillmoss::cli {

// The math library's side of a run. The model calls the C library's exp and pow (and atanf,
// expf, powf, logf), whose results differ between library versions and, within one version,
// between the variants that glibc chooses at load time from the CPU's features (on x86-64 the
// FMA build of exp, pow, expf, logf and powf when FMA and AVX2 are usable, otherwise an FMA4 or
// SSE2 build). Two runs of the same inputs give the same bits when these three texts are the
// same.
struct math_provenance {
  // "glibc 2.36" (gnu_get_libc_version); "unknown" on another C library.
  std::string c_library;
  // The highest x86-64 level whose features glibc finds usable: "x86-64-v4", "x86-64-v3",
  // "x86-64-v2" or "x86-64"; features disabled by GLIBC_TUNABLES count as absent, as they do
  // for the library's own choice. "unknown" off x86-64 or glibc.
  std::string cpu_level;
  // Those of fma, fma4, avx2 and avx512f that glibc finds usable, blank-separated in that
  // order ("fma avx2 avx512f"); "" when none; "unknown" off x86-64 or glibc.
  std::string cpu_features;
};

// The provenance of this process, found once.
//   this_process_math().c_library -> "glibc 2.36"; .cpu_level -> "x86-64-v4"
const math_provenance& this_process_math();

}  // namespace quillmoss::cli
