#!/usr/bin/env bash
# What the transaction pooler costs GET /api/v1/users/me, and PostgreSQL above all, for USERS (6000)
# "Pro" callers: three release servers on one cluster, measured one at a time with wrk -t2 -c64 for
# DURATION (10s), alternating in every round (ROUNDS, 2):
#   direct   straight to PostgreSQL, prepared statements (the default)
#   on       through PgBouncer in transaction mode, DB_PREPARED_STATEMENTS=on
#   off      through PgBouncer in transaction mode, DB_PREPARED_STATEMENTS=off (unnamed statements)
# PgBouncer (Debian's 1.18) has fewer server connections (POOL_SIZE, 8) than the server has clients
# (DB_MAX_CONNS, 16). Each run reports requests per second and the CPU (user + system, from /proc)
# per request of PostgreSQL (every process of the cluster, plus the backends that exited meanwhile),
# of PgBouncer and of the server.
# Two layouts, every process pinned with taskset, the cluster's existing processes included (its
# new backends inherit the postmaster's mask):
#   shared    everything on SHARED_CPUS (0,1)
#   separate  as on separate machines: PostgreSQL PG_CPUS (0,1), PgBouncer BOUNCER_CPUS (2), the
#             servers SERVER_CPUS (3,4), wrk WRK_CPUS (5,6); only where nproc >= 7
# LAYOUTS picks them (default "shared separate"). The cluster's processes get the postmaster's own
# mask back at the end. Everything started here is stopped by PID.
#
#   eval "$(PGDATABASE_NAME=bench scripts/pg up /tmp/benchpg)"
#   SERVER_BIN=build/bin/server bench/http/pooler_cost.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/http/lib.sh
source "$here/lib.sh"
bench_init
bench_need pgbouncer psql taskset
duration=${DURATION:-10s}
rounds=${ROUNDS:-2}
users=${USERS:-6000}  # 7 requests a second per caller at 40k requests/s: no Pro bucket (20/s) runs dry
pool_size=${POOL_SIZE:-8}
secret="bench-secret-$RANDOM$RANDOM"
read -r -a layouts <<<"${LAYOUTS:-shared separate}"
kinds=(direct on off)

declare -A cpus
set_layout() {
  case "$1" in
    shared) cpus=([pg]=${SHARED_CPUS:-0,1} [bouncer]=${SHARED_CPUS:-0,1} [server]=${SHARED_CPUS:-0,1}
      [wrk]=${SHARED_CPUS:-0,1}) ;;
    separate) cpus=([pg]=${PG_CPUS:-0,1} [bouncer]=${BOUNCER_CPUS:-2} [server]=${SERVER_CPUS:-3,4}
      [wrk]=${WRK_CPUS:-5,6}) ;;
    *) echo "unknown layout $1" >&2; exit 2 ;;
  esac
}

postmaster_pid=$(bench_postmaster_pid)
own_mask=$(taskset -p $$ | awk '{print $NF}')
cluster_mask=$(taskset -p "$postmaster_pid" | awk '{print $NF}')
pin_cluster() { bench_pin_family "$postmaster_pid" "$1"; }
cluster_ticks() { bench_family_ticks "$postmaster_pid"; }
restore_cluster() {
  local p
  for p in $(bench_family_pids "$postmaster_pid"); do taskset -a -p "$cluster_mask" "$p" >/dev/null 2>&1 || true; done
}

# The direct server migrates the database; then the callers and their tokens.
declare -A port pid
start() {
  local kind=$1
  shift
  port[$kind]=$(bench_free_port)
  bench_server_out="$bench_work/$kind.out" bench_server_err="$bench_work/$kind.err" \
    bench_start_server "${port[$kind]}" JWT_SECRET="$secret" "$@"
  pid[$kind]=$server_pid
}
set_layout "${layouts[0]}"
pin_cluster "${cpus[pg]}"
trap 'restore_cluster; bench_cleanup' EXIT
# The servers start on two cores, so they run two socket threads in either layout.
taskset -p -c "${cpus[server]}" $$ >/dev/null
start direct
bench_seed_callers "$users" "$secret"
bench_start_pgbouncer "$pool_size" taskset -c "${cpus[bouncer]}"

start on DATABASE_URL="$pooled_url" DATABASE_DIRECT_URL="$DATABASE_URL" DB_PREPARED_STATEMENTS=on
start off DATABASE_URL="$pooled_url" DATABASE_DIRECT_URL="$DATABASE_URL" DB_PREPARED_STATEMENTS=off
taskset -p "$own_mask" $$ >/dev/null

url() { echo "http://127.0.0.1:${port[$1]}/api/v1/users/me"; }
pin_all() {
  local kind
  set_layout "$1"
  pin_cluster "${cpus[pg]}"
  taskset -a -p -c "${cpus[bouncer]}" "$bouncer_pid" >/dev/null
  for kind in "${kinds[@]}"; do taskset -a -p -c "${cpus[server]}" "${pid[$kind]}" >/dev/null; done
}
# wrk runs through a wrapper first in PATH that pins it to the layout's cores (WRK_CPUS_NOW).
wrk_bin=$(command -v wrk)
mkdir -p "$bench_work/bin"
# shellcheck disable=SC2016  # expanded by the wrapper
printf '#!/bin/sh\nexec taskset -c "$WRK_CPUS_NOW" %s "$@"\n' "$wrk_bin" >"$bench_work/bin/wrk"
chmod 755 "$bench_work/bin/wrk"
run_wrk() {
  local label=$1 kind=$2 seconds=$3
  PATH="$bench_work/bin:$PATH" WRK_CPUS_NOW="${cpus[wrk]}" TOKENS_FILE="$bench_work/tokens.txt" \
    bench_wrk "$label" -t2 -c64 -d"$seconds" --latency -s "$here/users_me.lua" "$(url "$kind")"
}

# Every server must accept the tokens, then warms up (database connections are opened on demand,
# each caller's bucket is met for the first time, and the pooled backends learn the named
# statements).
pin_all "${layouts[0]}"
for kind in "${kinds[@]}"; do
  status=$(curl -sS --max-time 5 -o /dev/null -w '%{http_code}' \
    -H "Authorization: Bearer $(head -n 1 "$bench_work/tokens.txt")" "$(url "$kind")")
  [[ "$status" == 200 ]] || { echo "$kind: GET /api/v1/users/me answered $status" >&2; exit 1; }
  run_wrk "warmup-$kind" "$kind" 3s >/dev/null
done

hz=$(getconf CLK_TCK)
per_request() {  # µs of CPU: ticks before, after, requests
  awk -v t=$(($2 - $1)) -v hz="$hz" -v n="$3" 'BEGIN {if (n > 0) printf "%.1f", t * 1e6 / hz / n; else print "n/a"}'
}
declare -A runs pg_cpu bouncer_cpu server_cpu
printf '%-9s %-5s %-7s %11s %8s %11s %10s   %s\n' layout round server "requests/s" "PG µs" "PgBouncer µs" "server µs" \
  "load average"
for layout in "${layouts[@]}"; do
  if [[ "$layout" == separate && $(nproc) -lt 7 ]]; then
    echo "separate: skipped, $(nproc) cores (7 needed)"
    continue
  fi
  pin_all "$layout"
  for kind in "${kinds[@]}"; do run_wrk "settle-$layout-$kind" "$kind" 2s >/dev/null; done
  for round in $(seq 1 "$rounds"); do
    for kind in "${kinds[@]}"; do
      label="$layout-$kind-$round"
      load=$(bench_load)
      pg0=$(cluster_ticks)
      b0=$(bench_cpu_ticks "$bouncer_pid")
      s0=$(bench_cpu_ticks "${pid[$kind]}")
      rps=$(run_wrk "$label" "$kind" "$duration")
      pg1=$(cluster_ticks)
      b1=$(bench_cpu_ticks "$bouncer_pid")
      s1=$(bench_cpu_ticks "${pid[$kind]}")
      requests=$(awk '/requests in/ {print $1; exit}' "$bench_work/wrk-$label.txt")
      pg=$(per_request "$pg0" "$pg1" "$requests")
      pb=$(per_request "$b0" "$b1" "$requests")
      sv=$(per_request "$s0" "$s1" "$requests")
      [[ "$kind" == direct ]] && pb="-"  # idle
      runs[$layout-$kind]+="$rps "
      pg_cpu[$layout-$kind]+="$pg "
      bouncer_cpu[$layout-$kind]+="$pb "
      server_cpu[$layout-$kind]+="$sv "
      printf '%-9s %-5s %-7s %11s %8s %11s %10s   %s\n' "$layout" "$round" "$kind" "$rps" "$pg" "$pb" "$sv" "$load"
    done
  done
done

# shellcheck disable=SC2086  # lists of figures
mean1() { printf '%s\n' $1 | awk '$1 != "-" {s += $1; n++} END {if (n) printf "%.1f", s / n; else print "-"}'; }
echo
printf '%-9s %-7s %10s %9s %8s %9s %13s %10s\n' layout server "req/s" "÷ direct" "PG µs" "÷ direct" "PgBouncer µs" "server µs"
for layout in "${layouts[@]}"; do
  [[ -n "${runs[$layout-direct]:-}" ]] || continue
  rps_direct=$(printf '%s\n' ${runs[$layout-direct]} | bench_mean)
  pg_direct=$(mean1 "${pg_cpu[$layout-direct]}")
  for kind in "${kinds[@]}"; do
    rps=$(printf '%s\n' ${runs[$layout-$kind]} | bench_mean)
    pg=$(mean1 "${pg_cpu[$layout-$kind]}")
    pb=$(mean1 "${bouncer_cpu[$layout-$kind]}")
    printf '%-9s %-7s %10s %9s %8s %9s %13s %10s\n' "$layout" "$kind" "$rps" "$(bench_ratio "$rps" "$rps_direct")" \
      "$pg" "$(bench_ratio "$pg" "$pg_direct")" "$pb" "$(mean1 "${server_cpu[$layout-$kind]}")"
  done
done
echo "targets: PostgreSQL's CPU per request with on <= 1.10 x direct; on >= 0.85 x direct requests/s when separate"
for kind in "${kinds[@]}"; do
  echo "$kind request log: answers other than 200: $(grep '/api/v1/users/me' "$bench_work/$kind.out" | grep -vc ' - 200 ' || true)"
done
echo "PgBouncer errors logged: $(grep -ci 'error' "$bouncer_dir/pgbouncer.log" || true)"
