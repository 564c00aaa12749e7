#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and UBSan in
# build-fuzz and runs each for a bounded time (ZORV_FUZZ_SECONDS, default
# 30). A target's seeds are, for each of its seed names, the files of
# bench/fuzz/corpus/<name>/ (kept seeds, crashing inputs of faults mended
# since) and those that zorv_fuzz_seeds generates from the sample traffic
# into <name>/; bench/fuzz/<name>.dict is a dictionary when there is one.
# Exits non-zero when a target crashes; the crashing input is left in
# build-fuzz/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir="$top/build-fuzz"
seconds=${ZORV_FUZZ_SECONDS:-30}
# Each target (without its "zorv_fuzz_" prefix) and its seed names; a target
# of the processors that store by the storage path is built once per path.
runs=(intake:intake+gateway
      gateway_trace0:gateway+intake gateway_trace1:gateway+intake
      replay_trace0:replay replay_trace1:replay
      own_protocol_trace0:own_protocol own_protocol_trace1:own_protocol
      taxi_trace0:taxi taxi_trace1:taxi
      dev_param:dev_param taxi_statistic:taxi_statistic http:http)
targets=()
for run in "${runs[@]}"; do targets+=("zorv_fuzz_${run%%:*}"); done

cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DZORV_FUZZ=ON -DZORV_SANITIZE=address,undefined,fuzzer-no-link \
  -DZORV_BUILD_TESTS=OFF -DZORV_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}" zorv_fuzz_seeds

# The memory pools keep their free-list link at byte 4 of a block, where the
# leak checker looks only when told to consider unaligned pointers.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=use_unaligned=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# The targets' platform roots and the seeds live in build-fuzz, so that a
# crashed target leaves nothing behind elsewhere.
export TMPDIR="$dir/tmp"
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"
generated=$(mktemp -d)
"$dir/bench/fuzz/zorv_fuzz_seeds" "$generated"

status=0
for run in "${runs[@]}"; do
  target=zorv_fuzz_${run%%:*}
  corpus="$generated/corpus-$target"
  mkdir -p "$corpus"
  options=()
  IFS=+ read -r -a names <<<"${run#*:}"
  for name in "${names[@]}"; do
    for from in "$top/bench/fuzz/corpus/$name" "$generated/$name"; do
      if [[ -d "$from" ]]; then cp "$from"/* "$corpus"/; fi
    done
    if [[ -f "$top/bench/fuzz/$name.dict" ]]; then options+=(-dict="$top/bench/fuzz/$name.dict"); fi
  done
  echo "fuzzing $target for ${seconds}s from $(ls "$corpus" | wc -l) seeds"
  # stdout closed: some processors print every unknown item on it.
  "$dir/bench/fuzz/$target" -max_total_time="$seconds" -rss_limit_mb=2048 -close_fd_mask=1 \
    -print_final_stats=1 -artifact_prefix="$dir/$target-" "${options[@]}" "$corpus" \
    || status=1
done
exit $status
