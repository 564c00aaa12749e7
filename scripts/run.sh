#!/usr/bin/env bash
# Sets up and runs the system on this machine: installs what is missing,
# builds, lays out a platform root, starts a local Redis, both programs in
# their console debug mode and the sample traffic tool, which publishes a
# round of gateway messages every 10 seconds. Ctrl+C (or SIGTERM) stops
# everything.
#
#   scripts/run.sh [platform root]      (default: build/root)
#
# Redis listens on 127.0.0.1 at the port of [Redis] Port in the root's
# database.ini (6619 for a new root); ZORV_REDIS_PORT=<port> picks another
# one and writes it into database.ini, so that the programs use it too. When
# that port is taken, or the server does not come up, the script stops
# with an error instead of letting the programs talk to whatever owns it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
root=${1:-$top/build/root}
default_pwd='4747KPDX_STORE_#%=+~?)Ww'

fail() {
  echo "run.sh: $*" >&2
  exit 1
}

# Value of key $2 in section [$1] of ini file $3 (names case-insensitive,
# blanks around them trimmed, one pair of enclosing quotes removed), or $4
# when the file, the section or the key is missing.
ini_get() {
  [[ -f $3 ]] || { printf '%s\n' "${4-}"; return 0; }
  awk -v section="$1" -v key="$2" -v fallback="${4-}" '
    { sub(/\r$/, "") }
    /^[ \t]*\[/ {
      name = $0; gsub(/^[ \t]*\[|\][ \t]*$/, "", name)
      inside = tolower(name) == tolower(section); next
    }
    inside && !found && index($0, "=") > 0 {
      k = substr($0, 1, index($0, "=") - 1); v = substr($0, index($0, "=") + 1)
      gsub(/^[ \t]+|[ \t]+$/, "", k); gsub(/^[ \t]+|[ \t]+$/, "", v)
      if (tolower(k) == tolower(key)) {
        if (v ~ /^".*"$/ && length(v) >= 2) v = substr(v, 2, length(v) - 2)
        value = v; found = 1
      }
    }
    END { print found ? value : fallback }' "$3"
}

# Sets key $2 of section [$1] in ini file $3 to $4, keeping the rest of the
# file: replaces the key's line, or adds the key at the end of its section,
# or the section at the end of the file.
ini_set() {
  local tmp
  tmp=$(mktemp "$3.XXXXXX")
  awk -v section="$1" -v key="$2" -v value="$4" '
    function add() { if (inside && !done) { print key "=" value; done = 1 } }
    { line = $0; sub(/\r$/, "", line) }
    line ~ /^[ \t]*\[/ {
      add()
      name = line; gsub(/^[ \t]*\[|\][ \t]*$/, "", name)
      inside = tolower(name) == tolower(section); if (inside) seen = 1
      print; next
    }
    inside && !done && index(line, "=") > 0 {
      k = substr(line, 1, index(line, "=") - 1); gsub(/^[ \t]+|[ \t]+$/, "", k)
      if (tolower(k) == tolower(key)) { print key "=" value; done = 1; next }
    }
    { print }
    END {
      add()
      if (!seen) { print "[" section "]"; print key "=" value }
    }' "$3" > "$tmp" || { rm -f "$tmp"; fail "cannot update $3"; }
  mv "$tmp" "$3"
}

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
ini=$root/database.ini
if [[ ! -f $ini ]]; then
  cat > "$ini" <<INI
[Redis]
IP=127.0.0.1
Port=${ZORV_REDIS_PORT:-6619}
Pwd=$default_pwd
DB=0
[Trace]
MongoDB=0
INI
fi
touch "$root/Hobrant.ini" "$root/Quendal.ini"

# The Redis the programs will use is the one started here: its port and
# password are those of database.ini.
ini_port=$(ini_get Redis Port "$ini" 6619)
redis_port=${ZORV_REDIS_PORT:-$ini_port}
[[ $redis_port =~ ^[0-9]+$ ]] && ((redis_port > 0 && redis_port < 65536)) ||
  fail "not a port number: $redis_port (ZORV_REDIS_PORT, or [Redis] Port in $ini)"
if [[ $redis_port != "$ini_port" ]]; then
  ini_set Redis Port "$ini" "$redis_port"
  echo "database.ini: [Redis] Port=$redis_port"
fi
redis_pwd=$(ini_get Redis Pwd "$ini" "$default_pwd")
if (exec 3<>"/dev/tcp/127.0.0.1/$redis_port") 2>/dev/null; then
  fail "127.0.0.1:$redis_port is already in use; stop what listens there, or pick another port:
  ZORV_REDIS_PORT=<port> bash scripts/run.sh${1:+ $1}"
fi

pids=()
# Stops what was started in reverse order, each before the next: the sample
# traffic, then Trossel (which writes its last gps cache file), Kelvane, Redis.
# (Ctrl+C reaches them all at once.) A cache file that Kelvane has not
# replayed yet waits for its next start.
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
}
# A signal ends the script, whatever it was doing (waiting for Redis or for
# the subscribers, or running): the exit runs the clean-up once, and nothing
# is started after it.
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$root/redis"
redis_args=(--bind 127.0.0.1 --port "$redis_port" --dir "$root/redis" --save "" --appendonly no
  --daemonize no --logfile "$root/redis/redis.log")
[[ -z $redis_pwd ]] || redis_args+=(--requirepass "$redis_pwd")
redis-server "${redis_args[@]}" &
redis_pid=$!
pids+=("$redis_pid")
# Up means: this very server answers on the port (another one could have
# taken it meanwhile).
redis_cli=(redis-cli -h 127.0.0.1 -p "$redis_port" --no-auth-warning)
[[ -z $redis_pwd ]] || redis_cli+=(-a "$redis_pwd")
for ((i = 0; ; i++)); do
  if ! kill -0 "$redis_pid" 2>/dev/null; then
    tail -n 5 "$root/redis/redis.log" >&2 || true
    fail "redis-server did not start on 127.0.0.1:$redis_port (see $root/redis/redis.log; if the port is taken, pick another one with ZORV_REDIS_PORT=<port>)"
  fi
  if [[ $("${redis_cli[@]}" info server 2>/dev/null | tr -d '\r' | sed -n 's/^process_id://p') == "$redis_pid" ]]; then
    break
  fi
  ((i < 100)) || fail "redis-server on 127.0.0.1:$redis_port does not answer (log: $root/redis/redis.log)"
  sleep 0.1
done
echo "redis on 127.0.0.1:$redis_port"

for prog in Kelvane Trossel; do
  if [[ -x $root/$prog/$prog ]]; then
    (cd "$root/$prog" && exec "./$prog" -debug < /dev/null) &
    pids+=($!)
    echo "$prog started from $root/$prog (log in $root/$prog/Log/)"
  fi
done

# Sample traffic once both programs listen to the gateway channel.
for ((i = 0; i < 300; i++)); do
  [[ $("${redis_cli[@]}" pubsub numsub GW_NOTIFY_ 2>/dev/null | tr -d '\r' | tail -n 1) == 2 ]] && break
  sleep 0.1
done
VARNO_PASSWORD=$redis_pwd "$top/build/tools/zorv-sample-traffic" 127.0.0.1 "$redis_port" &
pids+=($!)
# The day files lie on the drive of [Settings] GPSStore (D: when unset).
store=$(ini_get Settings GPSStore "$root/Hobrant.ini" D:)
drive=${store%%:*}
echo "sample traffic on GW_NOTIFY_ every 10 s; the first rows reach"
echo "  $root/drives/${drive,,}/gZORVStore/TraceData/<GNSS date>.dat after about a minute"
echo "running; Ctrl+C stops"
wait
