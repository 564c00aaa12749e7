#!/usr/bin/env bash
# Runs the load harness against a Release build: builds zorv-load and the
# programs in build-rel (or $ZORV_LOAD_BUILD), then starts a real Redis,
# Trossel and Kelvane in a fresh platform root below $TMPDIR and reports
# every stage of the road. Arguments go to zorv-load, e.g.
#
#   bash scripts/load.sh --items 500000 --devices 3000 --connections 4
#
# The run takes a few minutes: Trossel writes its gps cache file once a
# minute. See "Load harness" in README.md.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${ZORV_LOAD_BUILD:-build-rel}
cmake -S "$top" -B "$top/$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$top/$dir" -j"$(nproc)" --target zorv-load
ZORV_BUILD_DIR="$top/$dir" exec "$top/$dir/bench/load/zorv-load" "$@"
