#!/usr/bin/env bash
# POST /api/v1/users/register on the release server against pgbench running the insert the request
# costs the database, prepared, on the same database: wrk -t2 -c64 and pgbench -c 64 -j 2, DURATION
# (10s) each, alternating server, pgbench, server, pgbench. Every request registers a new address.
# Prints requests/s, the ratio, the server's CPU time per request and its latency. Everything started
# here is stopped at the end, by PID.
#
#   eval "$(PGDATABASE_NAME=bench scripts/pg up /tmp/benchpg)"
#   SERVER_BIN=build/bin/server bench/http/register.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/http/lib.sh
source "$here/lib.sh"
bench_init
bench_need pgbench
duration=${DURATION:-10s}
seconds=${duration%s}
rounds=${ROUNDS:-2}
run_tag="r$RANDOM$RANDOM"

server_port=$(bench_free_port)
# shellcheck disable=SC2086
bench_start_server "$server_port" ${SERVER_ENV:-}
url="http://127.0.0.1:$server_port/api/v1/users/register"
status=$(curl -sS --max-time 5 -o /dev/null -w '%{http_code}' -d "{\"email\":\"$run_tag-check@example.com\"}" "$url")
[[ "$status" == 200 ]] || { echo "POST /api/v1/users/register answered $status" >&2; exit 1; }

run_pgbench() {
  local label=$1
  local out="$bench_work/pgbench-$label.txt"
  timeout 60 pgbench -n -M prepared -c 64 -j 2 -T "$seconds" -D run="$run_tag$label" -D i=0 \
    -f "$here/register.pgbench.sql" "$DATABASE_URL" >"$out" 2>&1 || { cat "$out" >&2; exit 1; }
  awk '/^tps = / {print $3; exit}' "$out"
}

# Warm-up, not measured: the server opens its database connections on demand.
RUN_TAG="${run_tag}w" bench_wrk warmup -t2 -c64 -d3s -s "$here/register.lua" "$url" >/dev/null

declare -a server_rps pgbench_tps server_cpu
printf '%-6s %-16s %12s   %s\n' round target "per second" "load average"
for round in $(seq 1 "$rounds"); do
  load=$(bench_load)
  ticks=$(bench_cpu_ticks "$server_pid")
  rps=$(RUN_TAG="$run_tag$round" bench_wrk "server-$round" -t2 -c64 -d"$duration" --latency -s "$here/register.lua" "$url")
  server_rps+=("$rps")
  server_cpu+=("$(bench_cpu_per_request "$ticks" "$(bench_cpu_ticks "$server_pid")" "server-$round")")
  printf '%-6s %-16s %12s   %s\n' "$round" "server req" "$rps" "$load"
  load=$(bench_load)
  tps=$(run_pgbench "$round")
  pgbench_tps+=("$tps")
  printf '%-6s %-16s %12s   %s\n' "$round" "pgbench tx" "$tps" "$load"
done

server_mean=$(printf '%s\n' "${server_rps[@]}" | bench_mean)
pgbench_mean=$(printf '%s\n' "${pgbench_tps[@]}" | bench_mean)
echo
echo "server mean: $server_mean req/s   pgbench mean: $pgbench_mean tx/s   ratio: $(bench_ratio "$server_mean" "$pgbench_mean") (target >= 0.80)"
echo "server CPU per request (µs), by round: ${server_cpu[*]}"
for round in $(seq 1 "$rounds"); do
  echo "server latency, round $round: $(awk '/^ +(50|99)%/ {printf "p%s %s  ", $1, $2} /^ +Latency +[0-9]/ {max = $4} END {printf "max %s", max}' "$bench_work/wrk-server-$round.txt" | tr -d %)"
done
echo "server request log: answers other than 200: $(grep '/api/v1/users/register' "$bench_work/server.out" | grep -vc ' - 200 ' || true)"
