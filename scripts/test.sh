#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build,
# the AddressSanitizer + UndefinedBehaviorSanitizer build and the
# ThreadSanitizer build; then a bounded fuzz run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/deps.sh
if [[ -f tests/mongoserver/package-lock.json ]]; then
  (cd tests/mongoserver && npm ci --no-audit --no-fund --loglevel=error)
fi

jobs=$(nproc)
status=0

bash scripts/build.sh build
(cd build && ctest --output-on-failure -j"$jobs" --timeout 600) || status=1

bash scripts/build.sh build-asan -DZORV_SANITIZE=address,undefined -DZORV_BUILD_BENCH=OFF
# The memory pools keep their free-list link at byte 4 of a block, where the
# leak checker looks only when told to consider unaligned pointers.
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=use_unaligned=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j"$jobs" --timeout 900) || status=1

bash scripts/build.sh build-tsan -DZORV_SANITIZE=thread -DZORV_BUILD_BENCH=OFF
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --output-on-failure -j"$jobs" --timeout 900) || status=1

if [[ -x scripts/fuzz.sh ]]; then
  bash scripts/fuzz.sh || status=1
fi
exit $status
