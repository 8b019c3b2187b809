#!/usr/bin/env bash
# GET /api/v1/users/me on the release server for USERS (1000) "Pro" callers, against pgbench running
# the same two statements the request costs the database (the rate limiter's tier query and the user
# read), prepared, on the same database: wrk -t2 -c64 and pgbench -c 64 -j 2, DURATION (10s) each,
# alternating server, pgbench, server, pgbench; then, for reference, pgbench sending both statements in
# one pipeline as the server does, pgbench with only as many clients as the server's pool has
# connections (POOL_CONNS, 16), and pgbench with a random caller per transaction (one lookup
# statement more). The server's request log goes to a file. Everything started
# here is stopped at the end, by PID.
#
#   eval "$(PGDATABASE_NAME=bench scripts/pg up /tmp/benchpg)"
#   SERVER_BIN=build/bin/server bench/http/users_me.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/http/lib.sh
source "$here/lib.sh"
bench_init
bench_need pgbench psql
duration=${DURATION:-10s}
seconds=${duration%s}
rounds=${ROUNDS:-2}
users=${USERS:-1000}
secret="bench-secret-$RANDOM$RANDOM"

# Start-up applies the migrations, so the tables exist before seeding.
server_port=$(bench_free_port)
# SERVER_ENV adds settings, e.g. SERVER_ENV="DB_MAX_CONNS=32" (then POOL_CONNS=32 too).
# shellcheck disable=SC2086
bench_start_server "$server_port" JWT_SECRET="$secret" ${SERVER_ENV:-}

psql "$DATABASE_URL" -q -v ON_ERROR_STOP=1 -v users="$users" -f "$here/seed_users.sql" >/dev/null
psql "$DATABASE_URL" -q -At -v ON_ERROR_STOP=1 -v users="$users" -v secret="$secret" -f "$here/tokens.sql" \
  >"$bench_work/tokens.txt"
[[ $(wc -l <"$bench_work/tokens.txt") -eq $users ]] || { echo "token minting failed" >&2; exit 1; }
one_user=$(psql "$DATABASE_URL" -At -c "SELECT id FROM bench_users WHERE n = 1")

# The server must accept the tokens before it is measured.
status=$(curl -sS --max-time 5 -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $(head -n 1 "$bench_work/tokens.txt")" \
  "http://127.0.0.1:$server_port/api/v1/users/me")
[[ "$status" == 200 ]] || { echo "GET /api/v1/users/me answered $status" >&2; exit 1; }

run_pgbench() {
  local label=$1 script=$2 clients=${3:-64}
  local out="$bench_work/pgbench-$label.txt"
  timeout 60 pgbench -n -M prepared -c "$clients" -j 2 -T "$seconds" -D uid="$one_user" -D users="$users" -f "$script" \
    "$DATABASE_URL" >"$out" 2>&1 || { cat "$out" >&2; exit 1; }
  awk '/^tps = / {print $3; exit}' "$out"
}

# Warm-up, not measured: the server opens its database connections on demand (pgbench's tps leaves
# its connection time out too) and meets each caller's bucket for the first time.
TOKENS_FILE="$bench_work/tokens.txt" bench_wrk warmup -t2 -c64 -d3s -s "$here/users_me.lua" \
  "http://127.0.0.1:$server_port/api/v1/users/me" >/dev/null

declare -a server_rps pgbench_tps server_cpu
printf '%-6s %-16s %12s   %s\n' round target "per second" "load average"
for round in $(seq 1 "$rounds"); do
  load=$(bench_load)
  ticks=$(bench_cpu_ticks "$server_pid")
  rps=$(TOKENS_FILE="$bench_work/tokens.txt" bench_wrk "server-$round" -t2 -c64 -d"$duration" --latency \
    -s "$here/users_me.lua" "http://127.0.0.1:$server_port/api/v1/users/me")
  server_rps+=("$rps")
  server_cpu+=("$(bench_cpu_per_request "$ticks" "$(bench_cpu_ticks "$server_pid")" "server-$round")")
  printf '%-6s %-16s %12s   %s\n' "$round" "server req" "$rps" "$load"
  load=$(bench_load)
  tps=$(run_pgbench "$round" "$here/users_me.pgbench.sql")
  pgbench_tps+=("$tps")
  printf '%-6s %-16s %12s   %s\n' "$round" "pgbench tx" "$tps" "$load"
done
load=$(bench_load)
pipelined_tps=$(run_pgbench pipelined "$here/users_me_pipelined.pgbench.sql")
printf '%-6s %-16s %12s   %s\n' "-" "pgbench pipeline" "$pipelined_tps" "$load"
load=$(bench_load)
pool_tps=$(run_pgbench pool "$here/users_me.pgbench.sql" "${POOL_CONNS:-16}")
printf '%-6s %-16s %12s   %s\n' "-" "pgbench c${POOL_CONNS:-16}" "$pool_tps" "$load"
load=$(bench_load)
random_tps=$(run_pgbench random "$here/users_me_random.pgbench.sql")
printf '%-6s %-16s %12s   %s\n' "-" "pgbench random" "$random_tps" "$load"

sleep 2
server_mean=$(printf '%s\n' "${server_rps[@]}" | bench_mean)
pgbench_mean=$(printf '%s\n' "${pgbench_tps[@]}" | bench_mean)
echo
echo "server mean: $server_mean req/s   pgbench mean: $pgbench_mean tx/s   ratio: $(bench_ratio "$server_mean" "$pgbench_mean") (target >= 1.00)"
echo "against pgbench sending both statements in one pipeline, as the server does: $(bench_ratio "$server_mean" "$pipelined_tps")"
echo "against pgbench with ${POOL_CONNS:-16} clients, as many as the server's database connections: $(bench_ratio "$server_mean" "$pool_tps")"
echo "against pgbench with a random caller per transaction (3 statements): $(bench_ratio "$server_mean" "$random_tps")"
echo "server CPU per request (µs), by round: ${server_cpu[*]}"
for round in $(seq 1 "$rounds"); do
  echo "server latency, round $round: $(awk '/^ +(50|99)%/ {printf "p%s %s  ", $1, $2} /^ +Latency +[0-9]/ {max = $4} END {printf "max %s", max}' "$bench_work/wrk-server-$round.txt" | tr -d %)"
done
echo "server VmRSS after the load: $(bench_rss "$server_pid") kB, peak (VmHWM) $(bench_hwm "$server_pid") kB"
echo "server request log: $(grep -c '/api/v1/users/me' "$bench_work/server.out") lines; answers other than 200: $(grep '/api/v1/users/me' "$bench_work/server.out" | grep -vc ' - 200 ' || true)"
