#!/usr/bin/env bash
# What running as a replica costs GET /api/v1/users/me, for USERS (1000) "Pro" callers: four release
# servers on one database, measured one at a time with wrk -t2 -c64 for DURATION (10s), alternating
# in every round (ROUNDS, 2):
#   direct   straight to PostgreSQL, prepared statements, token buckets in memory (the default)
#   pooled   through PgBouncer in transaction mode, DB_PREPARED_STATEMENTS=off   (target >= 0.8 x direct)
#   shared   straight to PostgreSQL, RATE_LIMIT_STORE=postgres                    (target >= 0.7 x direct)
#   replica  through PgBouncer, unnamed statements, RATE_LIMIT_STORE=postgres (as scripts/replicas runs)
#   unnamed  straight to PostgreSQL, DB_PREPARED_STATEMENTS=off (what the pooler's hop costs apart)
# KINDS picks and orders them (default: "direct pooled shared replica"; direct always runs first).
# PgBouncer (Debian's 1.18) runs with a configuration of its own on a free port, started here and
# stopped by PID with the servers; a system-wide PgBouncer is never used.
#
#   eval "$(PGDATABASE_NAME=bench scripts/pg up /tmp/benchpg)"
#   SERVER_BIN=build/bin/server bench/http/replicas.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/http/lib.sh
source "$here/lib.sh"
bench_init
bench_need pgbouncer psql
duration=${DURATION:-10s}
rounds=${ROUNDS:-2}
users=${USERS:-1000}
secret="bench-secret-$RANDOM$RANDOM"
read -r -a kinds <<<"${KINDS:-direct pooled shared replica}"

# The first server migrates the database; then the callers and their tokens.
declare -A port pid
port[direct]=$(bench_free_port)
bench_server_out="$bench_work/direct.out" bench_server_err="$bench_work/direct.err" \
  bench_start_server "${port[direct]}" JWT_SECRET="$secret"
pid[direct]=$server_pid
bench_seed_callers "$users" "$secret"
bench_start_pgbouncer 20

start() {
  local kind=$1
  shift
  port[$kind]=$(bench_free_port)
  bench_server_out="$bench_work/$kind.out" bench_server_err="$bench_work/$kind.err" \
    bench_start_server "${port[$kind]}" JWT_SECRET="$secret" "$@"
  pid[$kind]=$server_pid
}
for kind in "${kinds[@]}"; do
  case "$kind" in
    direct) ;;
    pooled) start pooled DATABASE_URL="$pooled_url" DATABASE_DIRECT_URL="$DATABASE_URL" DB_PREPARED_STATEMENTS=off ;;
    shared) start shared RATE_LIMIT_STORE=postgres ;;
    replica) start replica DATABASE_URL="$pooled_url" DATABASE_DIRECT_URL="$DATABASE_URL" \
      DB_PREPARED_STATEMENTS=off RATE_LIMIT_STORE=postgres ;;
    unnamed) start unnamed DB_PREPARED_STATEMENTS=off ;;
    *) echo "unknown kind $kind" >&2; exit 2 ;;
  esac
done

url() { echo "http://127.0.0.1:${port[$1]}/api/v1/users/me"; }

# Every server must accept the tokens, then warms up (it opens database connections on demand and
# meets each caller's bucket for the first time).
for kind in "${kinds[@]}"; do
  status=$(curl -sS --max-time 5 -o /dev/null -w '%{http_code}' \
    -H "Authorization: Bearer $(head -n 1 "$bench_work/tokens.txt")" "$(url "$kind")")
  [[ "$status" == 200 ]] || { echo "$kind: GET /api/v1/users/me answered $status" >&2; exit 1; }
  TOKENS_FILE="$bench_work/tokens.txt" bench_wrk "warmup-$kind" -t2 -c64 -d3s -s "$here/users_me.lua" \
    "$(url "$kind")" >/dev/null
done

declare -A runs cpu
printf '%-6s %-8s %12s %10s   %s\n' round server "requests/s" "CPU µs/req" "load average"
for round in $(seq 1 "$rounds"); do
  for kind in "${kinds[@]}"; do
    load=$(bench_load)
    ticks=$(bench_cpu_ticks "${pid[$kind]}")
    rps=$(TOKENS_FILE="$bench_work/tokens.txt" bench_wrk "$kind-$round" -t2 -c64 -d"$duration" --latency \
      -s "$here/users_me.lua" "$(url "$kind")")
    per=$(bench_cpu_per_request "$ticks" "$(bench_cpu_ticks "${pid[$kind]}")" "$kind-$round")
    runs[$kind]+="$rps "
    cpu[$kind]+="$per "
    printf '%-6s %-8s %12s %10s   %s\n' "$round" "$kind" "$rps" "$per" "$load"
  done
done

declare -A mean
for kind in "${kinds[@]}"; do mean[$kind]=$(printf '%s\n' ${runs[$kind]} | bench_mean); done
echo
for kind in "${kinds[@]}"; do
  printf '%-8s mean %6s req/s  ratio to direct %s   p99 by round:%s\n' "$kind" "${mean[$kind]}" \
    "$(bench_ratio "${mean[$kind]}" "${mean[direct]}")" \
    "$(for round in $(seq 1 "$rounds"); do awk '/^ +99%/ {printf " %s", $2}' "$bench_work/wrk-$kind-$round.txt"; done)"
done
echo "targets: pooled >= 0.80 x direct, shared >= 0.70 x direct"
for kind in "${kinds[@]}"; do
  echo "$kind request log: answers other than 200: $(grep '/api/v1/users/me' "$bench_work/$kind.out" | grep -vc ' - 200 ' || true)"
done
