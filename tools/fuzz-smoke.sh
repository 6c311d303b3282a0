#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each briefly on a copy of its seed corpus.
# Usage: tools/fuzz-smoke.sh [seconds per target, default 20]. Exits non-zero on any crash.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
seconds="${1:-20}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Debian ships the libFuzzer runtime in libclang-rt-<major>-dev, which clang only recommends;
# an install without recommends lacks it, so check before building and add it when we can.
fuzzer_links() {
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
    >"$work/probe.cpp"
  clang++ -fsanitize=fuzzer,address,undefined "$work/probe.cpp" -o "$work/probe" 2>/dev/null
}
if ! fuzzer_links; then
  runtime="libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev"
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    echo "installing $runtime for the libFuzzer runtime"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$runtime" >/dev/null || true
  fi
  if ! fuzzer_links; then
    echo "clang++ cannot link -fsanitize=fuzzer: install $runtime" >&2
    exit 1
  fi
fi

# The fuzz preset builds in $build with clang.
(cd "$root" && cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j "$(nproc)")

# The seeds stay untouched: each run grows a scratch copy. Crash inputs are kept in the build
# folder so that a failure can be replayed with "<fuzzer> <crash file>".
artifacts="$build/fuzz/artifacts"
mkdir -p "$artifacts"

# Leaks inside the system libraries are theirs (fuzz/leaks.supp names each and why).
export LSAN_OPTIONS="suppressions=$root/fuzz/leaks.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

failed=""
for source in "$root"/fuzz/*_fuzz.cpp; do
  target=$(basename "$source" .cpp)
  corpus="$work/$target"
  mkdir -p "$corpus"
  if [ -d "$root/fuzz/corpus/$target" ]; then cp -R "$root/fuzz/corpus/$target/." "$corpus/"; fi
  echo "== $target: ${seconds}s"
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$artifacts/$target-" "$corpus" \
       >"$work/$target.log" 2>&1; then
    tail -n 40 "$work/$target.log"
    failed="$failed $target"
  else
    grep -E '^stat::number_of_executed_units|^Done' "$work/$target.log" || true
  fi
done

if [ -n "$failed" ]; then
  echo "fuzz smoke run failed:$failed (inputs in $artifacts)" >&2
  exit 1
fi
echo "fuzz smoke run passed"
