#!/usr/bin/env bash
# Sets up and runs the system on this machine: installs what is missing,
# builds, lays out a platform root, starts a local Redis and both programs in
# their console debug mode. Ctrl+C (or SIGTERM) stops everything.
#
#   scripts/run.sh [platform root]      (default: build/root)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
root=${1:-$top/build/root}
redis_port=${ZORV_REDIS_PORT:-6619}
redis_pwd='4747KPDX_STORE_#%=+~?)Ww'

bash "$top/scripts/deps.sh"
bash "$top/scripts/build.sh" build

# Platform root: the shared ini files, one folder per program, drive roots.
mkdir -p "$root/drives/c" "$root/drives/d"
for prog in Kelvane Trossel; do
  if [[ -d $top/build/dist/$prog ]]; then
    mkdir -p "$root/$prog"
    cp -a "$top/build/dist/$prog/." "$root/$prog/"
  fi
done
if [[ ! -f $root/database.ini ]]; then
  cat > "$root/database.ini" <<INI
[Redis]
IP=127.0.0.1
Port=$redis_port
Pwd=$redis_pwd
DB=0
[Trace]
MongoDB=0
INI
fi
touch "$root/Hobrant.ini" "$root/Quendal.ini"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

mkdir -p "$root/redis"
redis-server --bind 127.0.0.1 --port "$redis_port" --requirepass "$redis_pwd" \
  --dir "$root/redis" --save "" --appendonly no --daemonize no \
  --logfile "$root/redis/redis.log" &
pids+=($!)
echo "redis on 127.0.0.1:$redis_port"

for prog in Kelvane Trossel; do
  if [[ -x $root/$prog/$prog ]]; then
    (cd "$root/$prog" && exec "./$prog" -debug < /dev/null) &
    pids+=($!)
    echo "$prog started from $root/$prog (log in $root/$prog/Log/)"
  fi
done
echo "running; Ctrl+C stops"
wait
