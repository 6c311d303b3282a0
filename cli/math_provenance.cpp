// The C library's version and the CPU features it uses, as glibc reports them.
#include "cli/math_provenance.hpp"

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif
#if defined(__GLIBC__) && defined(__x86_64__)
#include <sys/platform/x86.h>
#endif

namespace quillmoss::cli {

namespace {

math_provenance find_math_provenance() {
  math_provenance found{"unknown", "unknown", "unknown"};
#if defined(__GLIBC__)
  found.c_library = std::string("glibc ") + gnu_get_libc_version();
#endif
#if defined(__GLIBC__) && defined(__x86_64__)
  // The levels of the x86-64 psABI, each on top of the one before; "active" is glibc's word
  // for a feature that both the CPU and the tunables leave usable.
  const bool v2 = CPU_FEATURE_ACTIVE(CMPXCHG16B) && CPU_FEATURE_ACTIVE(LAHF64_SAHF64) &&
                  CPU_FEATURE_ACTIVE(POPCNT) && CPU_FEATURE_ACTIVE(SSE3) &&
                  CPU_FEATURE_ACTIVE(SSE4_1) && CPU_FEATURE_ACTIVE(SSE4_2) &&
                  CPU_FEATURE_ACTIVE(SSSE3);
  const bool v3 = v2 && CPU_FEATURE_ACTIVE(AVX) && CPU_FEATURE_ACTIVE(AVX2) &&
                  CPU_FEATURE_ACTIVE(BMI1) && CPU_FEATURE_ACTIVE(BMI2) &&
                  CPU_FEATURE_ACTIVE(F16C) && CPU_FEATURE_ACTIVE(FMA) &&
                  CPU_FEATURE_ACTIVE(LZCNT) && CPU_FEATURE_ACTIVE(MOVBE);
  const bool v4 = v3 && CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512BW) &&
                  CPU_FEATURE_ACTIVE(AVX512CD) && CPU_FEATURE_ACTIVE(AVX512DQ) &&
                  CPU_FEATURE_ACTIVE(AVX512VL);
  found.cpu_level = v4 ? "x86-64-v4" : v3 ? "x86-64-v3" : v2 ? "x86-64-v2" : "x86-64";
  found.cpu_features.clear();
  const auto add = [&found](bool active, const char* name) {
    if (!active) return;
    if (!found.cpu_features.empty()) found.cpu_features += ' ';
    found.cpu_features += name;
  };
  add(CPU_FEATURE_ACTIVE(FMA), "fma");
  add(CPU_FEATURE_ACTIVE(FMA4), "fma4");
  add(CPU_FEATURE_ACTIVE(AVX2), "avx2");
  add(CPU_FEATURE_ACTIVE(AVX512F), "avx512f");
#endif
  return found;
}

}  // namespace

const math_provenance& this_process_math() {
  static const math_provenance provenance = find_math_provenance();
  return provenance;
}

}  // namespace quillmoss::cli
