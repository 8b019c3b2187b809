#!/usr/bin/env bash
# Memory and /health latency while nested JSON bodies arrive: for each body shape, BURSTS (5) rounds
# of 8 concurrent bodies of about 1 MB to POST /api/v1/users/register, which decodes the body
# before anything else. Prints the server's RSS before the shape, its peak (VmHWM) and its RSS 2 s
# after the last burst, with /health latencies (curl's time_total) taken one after another during
# the bursts. Everything started here is stopped at the end, by PID.
#
#   eval "$(PGDATABASE_NAME=bench scripts/pg up /tmp/benchpg)"
#   SERVER_BIN=build/bin/server bench/http/deep_bodies.sh
set -euo pipefail
# shellcheck source=bench/http/lib.sh
source "$(dirname "$0")/lib.sh"
bench_without_wrk=1
bench_init
bursts=${BURSTS:-5}
size=1000000  # under the 1 MiB body limit

# brackets: nothing but "[" (the deep case); empty_arrays: one array of many empty ones (the widest
# case a depth limit lets through); members: an object of many members holding empty arrays.
python3 - "$bench_work" "$size" <<'PY'
import sys
work, size = sys.argv[1], int(sys.argv[2])
open(f"{work}/brackets.json", "w").write("[" * size)
open(f"{work}/empty_arrays.json", "w").write("[" + ",".join(["[]"] * ((size - 2) // 3)) + "]")
members, n = [], 0
while len(members) * 14 < size - 2:
    members.append('"k%07d":[]' % n)
    n += 1
open(f"{work}/members.json", "w").write("{" + ",".join(members) + "}")
PY

port=$(bench_free_port)
bench_start_server "$port"
base="http://127.0.0.1:$port"
sleep 1
echo "idle RSS: $(bench_rss "$server_pid") kB"

for shape in brackets empty_arrays members; do
  body="$bench_work/$shape.json"
  before=$(bench_rss "$server_pid")
  latencies="$bench_work/health-$shape.txt"
  : >"$latencies"
  (
    for _ in $(seq 1 2000); do
      curl -s -o /dev/null --max-time 5 -w '%{time_total}\n' "$base/health" >>"$latencies" || true
      [[ -e "$bench_work/stop-$shape" ]] && break
    done
  ) &
  health_pid=$!
  bench_pids+=("$health_pid")
  codes=""
  for _ in $(seq 1 "$bursts"); do
    for _ in $(seq 1 8); do
      curl -s -o /dev/null --max-time 30 -w '%{http_code}\n' -H 'Content-Type: application/json' \
        --data-binary @"$body" "$base/api/v1/users/register" >>"$bench_work/codes-$shape.txt" &
      bench_pids+=("$!")
    done
    wait "${bench_pids[@]: -8}" 2>/dev/null || true
  done
  touch "$bench_work/stop-$shape"
  wait "$health_pid" || true
  peak=$(bench_hwm "$server_pid")
  sleep 2
  after=$(bench_rss "$server_pid")
  codes=$(sort "$bench_work/codes-$shape.txt" | uniq -c | awk '{printf "%s x%s ", $2, $1}')
  stats=$(sort -n "$latencies" | awk '{v[NR] = $1 * 1000} END {printf "n=%d p50=%.1f ms p99=%.1f ms max=%.1f ms", NR, v[int(NR * 0.5) + 1], v[int(NR * 0.99) + 1], v[NR]}')
  echo "$shape ($(stat -c %s "$body") bytes): answers $codes| RSS before $before kB, peak so far $peak kB, after $after kB | /health $stats"
done
