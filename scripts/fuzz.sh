#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and UBSan in
# build-fuzz and runs each for a bounded time (ZORV_FUZZ_SECONDS, default 60)
# from the seeds in bench/fuzz/corpus. Exits non-zero when a target crashes;
# the crashing input is left in build-fuzz/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir="$top/build-fuzz"
seconds=${ZORV_FUZZ_SECONDS:-60}

cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DZORV_FUZZ=ON -DZORV_SANITIZE=address,undefined,fuzzer-no-link \
  -DZORV_BUILD_TESTS=OFF -DZORV_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" -j"$(nproc)" --target zorv_fuzz_intake

status=0
for target in zorv_fuzz_intake; do
  corpus=$(mktemp -d)
  cp "$top"/bench/fuzz/corpus/* "$corpus"/
  echo "fuzzing $target for ${seconds}s"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=use_unaligned=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$dir/bench/fuzz/$target" -max_total_time="$seconds" -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$dir/$target-" "$corpus" || status=1
  rm -rf "$corpus"
done
exit $status
