#!/usr/bin/env bash
# What a fleet of replicas serves with PostgreSQL on two cores, against one server straight to it:
# for USERS (6000) "Pro" callers, release servers on one cluster, measured one at a time with wrk for
# DURATION (10s), alternating in every round (ROUNDS, 2):
#   direct   one server straight to PostgreSQL (the default settings)
#   fleetN   N replicas (FLEETS, "1 2 3") through PgBouncer in transaction mode with
#            DB_PREPARED_STATEMENTS=on and DATABASE_DIRECT_URL straight, as scripts/replicas runs them
# ROUTES picks the requests (default "me register"): me is GET /api/v1/users/me (users_me.lua), register
# POST /api/v1/users/register with a new address each time (register.lua, a write).
# FRONT says how requests reach a fleet: nginx (default), one nginx worker dealing them out in turn as
# scripts/replicas does, wrk -t2 -c64 in front of it; or wrk, one wrk per replica in parallel (-t1,
# the 64 connections split among them), no load balancer. direct gets wrk -t2 -c64 either way.
# RATE_LIMIT_STORE is passed on to the replicas (default memory; scripts/replicas uses postgres).
# Every process is pinned with taskset: PostgreSQL PG_CPUS (0,1: the cluster's running processes,
# whose new backends inherit the postmaster's mask; it gets its own mask back at the end), PgBouncer
# BOUNCER_CPUS (2), nginx NGINX_CPUS (3), wrk WRK_CPUS (3: beside nginx when it is in front), every
# server SERVER_CPUS (4,5: the direct one and a fleet's replicas share them; each runs two socket
# threads). Each run also shows how busy each of these cores was (wrk's own CPU is counted nowhere
# else).
# PgBouncer (Debian's 1.18) has POOL_SIZE (20) server connections. Each run reports requests/s,
# latency p50/p99 (without nginx: the worst replica's), and the CPU (user + system, from /proc) of
# PostgreSQL, PgBouncer, nginx and the servers, per request and as cores kept busy.
# Everything started here is stopped by PID.
#
#   eval "$(PGDATABASE_NAME=bench scripts/pg up DIR)"   # a scratch cluster
#   SERVER_BIN=build/bin/server bench/http/fleet.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/http/lib.sh
source "$here/lib.sh"
bench_init
bench_need pgbouncer psql taskset curl
duration=${DURATION:-10s}
rounds=${ROUNDS:-2}
users=${USERS:-6000}  # 7 requests a second per caller at 40k requests/s: no Pro bucket (20/s) runs dry
pool_size=${POOL_SIZE:-20}
front=${FRONT:-nginx}
store=${RATE_LIMIT_STORE:-memory}
secret="bench-secret-$RANDOM$RANDOM"
read -r -a fleets <<<"${FLEETS:-1 2 3}"
read -r -a routes <<<"${ROUTES:-me register}"
case "$front" in
  nginx) bench_need nginx ;;
  wrk) ;;
  *) echo "FRONT is nginx or wrk" >&2; exit 2 ;;
esac
pg_cpus=${PG_CPUS:-0,1}
bouncer_cpus=${BOUNCER_CPUS:-2}
nginx_cpus=${NGINX_CPUS:-3}
wrk_cpus=${WRK_CPUS:-3}
server_cpus=${SERVER_CPUS:-4,5}
replica_count=0
for n in "${fleets[@]}"; do
  [[ "$n" =~ ^[1-9]$ ]] || { echo "FLEETS holds replica counts from 1 to 9" >&2; exit 2; }
  if ((n > replica_count)); then replica_count=$n; fi
done
kinds=(direct)
for n in "${fleets[@]}"; do kinds+=("fleet$n"); done

postmaster_pid=$(bench_postmaster_pid)
own_mask=$(taskset -p $$ | awk '{print $NF}')
cluster_mask=$(taskset -p "$postmaster_pid" | awk '{print $NF}')
restore_cluster() {
  local p
  for p in $(bench_family_pids "$postmaster_pid"); do taskset -a -p "$cluster_mask" "$p" >/dev/null 2>&1 || true; done
}
bench_pin_family "$postmaster_pid" "$pg_cpus"
trap 'restore_cluster; bench_cleanup' EXIT

# The servers start on SERVER_CPUS, so each runs as many socket threads as it has cores. The direct
# one migrates the database; then the callers and their tokens, PgBouncer, the replicas.
declare -A port pid
start() {
  local name=$1
  shift
  port[$name]=$(bench_free_port)
  bench_server_out="$bench_work/$name.out" bench_server_err="$bench_work/$name.err" \
    bench_start_server "${port[$name]}" JWT_SECRET="$secret" "$@"
  pid[$name]=$server_pid
}
taskset -p -c "$server_cpus" $$ >/dev/null
start direct
bench_seed_callers "$users" "$secret"
bench_start_pgbouncer "$pool_size" taskset -c "$bouncer_cpus"
for i in $(seq 1 "$replica_count"); do
  start "replica$i" DATABASE_URL="$pooled_url" DATABASE_DIRECT_URL="$DATABASE_URL" DB_PREPARED_STATEMENTS=on \
    RATE_LIMIT_STORE="$store" TRUSTED_PROXIES=127.0.0.1
done
taskset -p "$own_mask" $$ >/dev/null

# One nginx per fleet, configured as scripts/replicas configures its own, with the fleet's replicas
# as upstreams; the idle ones cost nothing.
declare -A nginx_port nginx_pid
start_nginx() {
  local n=$1 dir="$bench_work/nginx$1" upstreams="" i
  mkdir -p "$dir/tmp"
  for i in $(seq 1 "$n"); do upstreams+="    server 127.0.0.1:${port[replica$i]} max_fails=0;"$'\n'; done
  nginx_port[$n]=$(bench_free_port)
  cat >"$dir/nginx.conf" <<CONF
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/tmp;
  proxy_temp_path $dir/tmp;
  fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp;
  scgi_temp_path $dir/tmp;
  upstream replicas {
$upstreams    keepalive 64;
  }
  server {
    listen 127.0.0.1:${nginx_port[$n]};
    keepalive_requests 100000000;
    location / {
      proxy_pass http://replicas;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;
      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
      proxy_next_upstream error timeout;
      proxy_read_timeout 120s;
      proxy_max_temp_file_size 0;
    }
  }
}
CONF
  taskset -c "$nginx_cpus" nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf"
  for _ in $(seq 1 50); do [[ -s "$dir/nginx.pid" ]] && break; sleep 0.1; done
  nginx_pid[$n]=$(cat "$dir/nginx.pid")
  bench_pids+=("${nginx_pid[$n]}")
  bench_wait_port "${nginx_port[$n]}" "${nginx_pid[$n]}" || { cat "$dir/error.log" >&2; exit 1; }
}
if [[ "$front" == nginx ]]; then
  for n in "${fleets[@]}"; do start_nginx "$n"; done
fi

# wrk runs through a wrapper first in PATH that pins it to WRK_CPUS.
wrk_bin=$(command -v wrk)
mkdir -p "$bench_work/bin"
printf '#!/bin/sh\nexec taskset -c "%s" %s "$@"\n' "$wrk_cpus" "$wrk_bin" >"$bench_work/bin/wrk"
chmod 755 "$bench_work/bin/wrk"
script_of() { case "$1" in me) echo "$here/users_me.lua" ;; register) echo "$here/register.lua" ;; esac; }
path_of() { case "$1" in me) echo /api/v1/users/me ;; register) echo /api/v1/users/register ;; esac; }
# The addresses wrk sends one kind's requests to, with the connections and threads of each.
targets() {
  local kind=$1 n i c
  if [[ "$kind" == direct ]]; then echo "${port[direct]} 64 2"; return; fi
  n=${kind#fleet}
  if [[ "$front" == nginx ]]; then echo "${nginx_port[$n]} 64 2"; return; fi
  for i in $(seq 1 "$n"); do
    c=$((64 / n + (i <= 64 % n ? 1 : 0)))
    if ((n == 1)); then echo "${port[replica$i]} $c 2"; else echo "${port[replica$i]} $c 1"; fi
  done
}
# Runs one kind's wrk processes at once (parts 1, 2, ...: reports wrk-<label>-<part>.txt) and prints
# the sum of their requests/s.
run_wrk() {
  local label=$1 kind=$2 route=$3 seconds=$4 part=0 p c t w
  local -a waiting=()
  while read -r p c t; do
    part=$((part + 1))
    PATH="$bench_work/bin:$PATH" TOKENS_FILE="$bench_work/tokens.txt" RUN_TAG="$label-$part-$RANDOM$RANDOM" \
      bench_wrk "$label-$part" -t"$t" -c"$c" -d"$seconds" --latency -s "$(script_of "$route")" \
      "http://127.0.0.1:$p$(path_of "$route")" >"$bench_work/rps-$label-$part" &
    waiting+=("$!")
  done < <(targets "$kind")
  for w in "${waiting[@]}"; do wait "$w" || exit 1; done
  cat "$bench_work/rps-$label"-* | awk '{s += $1} END {printf "%.0f", s}'
}
wrk_requests() { cat "$bench_work/wrk-$1"-*.txt | awk '/requests in/ {s += $1} END {print s + 0}'; }
worst_latency() {
  local f
  for f in "$bench_work/wrk-$1"-*.txt; do bench_latency_ms "$2" "$f"; echo; done | sort -g | tail -n 1
}

# Each server must accept the tokens; then every kind warms up on every route (database connections
# open on demand, each caller's bucket is met for the first time, the pooled backends learn the named
# statements).
for name in direct $(for i in $(seq 1 "$replica_count"); do echo "replica$i"; done); do
  status=$(curl -sS --max-time 5 -o /dev/null -w '%{http_code}' \
    -H "Authorization: Bearer $(head -n 1 "$bench_work/tokens.txt")" "http://127.0.0.1:${port[$name]}/api/v1/users/me")
  [[ "$status" == 200 ]] || { echo "$name: GET /api/v1/users/me answered $status" >&2; exit 1; }
done
for route in "${routes[@]}"; do
  for kind in "${kinds[@]}"; do run_wrk "warmup-$kind-$route" "$kind" "$route" 3s >/dev/null; done
done

echo "load average at the start: $(bench_load)"
hz=$(getconf CLK_TCK)
# The cores of the layout, and the ticks each has spent busy so far (all but idle and iowait): they
# show the load of a core whose processes are not all counted above (wrk's).
mapfile -t layout_cores < <(echo "$pg_cpus,$bouncer_cpus,$nginx_cpus,$wrk_cpus,$server_cpus" | tr ',' '\n' |
  awk -F- '{for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c}' | sort -nu)
core_ticks() {
  local c
  for c in "${layout_cores[@]}"; do awk -v c="cpu$c" '$1 == c {print $2 + $3 + $4 + $7 + $8 + $9}' /proc/stat; done |
    tr '\n' ' '
}
# Each core's busy fraction, from two readings of core_ticks and seconds.
core_busy() {
  awk -v a="$1" -v b="$2" -v hz="$hz" -v s="$3" -v names="${layout_cores[*]}" 'BEGIN {
    n = split(a, x, " "); split(b, y, " "); split(names, c, " ")
    for (i = 1; i <= n; i++) printf "%s%s:%.2f", (i > 1 ? " " : ""), c[i], (y[i] - x[i]) / hz / s
    print ""
  }'
}
# CPU of the kind's processes, in ticks: PostgreSQL, PgBouncer, nginx, the servers.
sample() {
  local kind=$1 n s=0 i ng=0
  if [[ "$kind" == direct ]]; then
    s=$(bench_cpu_ticks "${pid[direct]}")
  else
    n=${kind#fleet}
    for i in $(seq 1 "$n"); do s=$((s + $(bench_cpu_ticks "${pid[replica$i]}"))); done
    [[ "$front" == nginx ]] && ng=$(bench_family_ticks "${nginx_pid[$n]}")
  fi
  echo "$(bench_family_ticks "$postmaster_pid") $(bench_cpu_ticks "$bouncer_pid") $ng $s"
}
# µs per request and cores kept busy, from ticks before and after, requests and seconds.
usage() {
  awk -v t=$(($2 - $1)) -v hz="$hz" -v n="$3" -v s="$4" \
    'BEGIN {if (n > 0) printf "%.1f %.2f\n", t * 1e6 / hz / n, t / hz / s; else print "n/a n/a"}'
}

declare -A fig
columns='%-8s %-5s %-7s %10s %8s %8s %7s %6s %7s %6s %7s %6s %7s %6s   %s\n'
# shellcheck disable=SC2059  # the format is the table's
printf "$columns" route round kind "requests/s" "p50 ms" "p99 ms" "PG µs" cores "PgB µs" cores \
  "nginx µs" cores "srv µs" cores "busy per core"
for round in $(seq 1 "$rounds"); do
  for route in "${routes[@]}"; do
    for kind in "${kinds[@]}"; do
      label="$kind-$route-$round"
      read -r pg0 b0 ng0 s0 < <(sample "$kind")
      c0=$(core_ticks)
      t0=$EPOCHREALTIME
      rps=$(run_wrk "$label" "$kind" "$route" "$duration")
      t1=$EPOCHREALTIME
      c1=$(core_ticks)
      read -r pg1 b1 ng1 s1 < <(sample "$kind")
      seconds=$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')
      requests=$(wrk_requests "$label")
      read -r pg pgc < <(usage "$pg0" "$pg1" "$requests" "$seconds")
      read -r pb pbc < <(usage "$b0" "$b1" "$requests" "$seconds")
      read -r ng ngc < <(usage "$ng0" "$ng1" "$requests" "$seconds")
      read -r sv svc < <(usage "$s0" "$s1" "$requests" "$seconds")
      if [[ "$kind" == direct ]]; then pb=- pbc=-; fi  # idle
      if [[ "$kind" == direct || "$front" == wrk ]]; then ng=- ngc=-; fi
      p50=$(worst_latency "$label" 50%)
      p99=$(worst_latency "$label" 99%)
      busy=$(core_busy "$c0" "$c1" "$seconds")
      fig[$route-$kind-busy]+="$busy"$'\n'
      for key in rps p50 p99 pg pgc pb pbc ng ngc sv svc; do fig[$route-$kind-$key]+="${!key} "; done
      # shellcheck disable=SC2059
      printf "$columns" "$route" "$round" "$kind" "$rps" "$p50" "$p99" "$pg" "$pgc" "$pb" "$pbc" "$ng" "$ngc" \
        "$sv" "$svc" "$busy"
    done
  done
done

# shellcheck disable=SC2086  # lists of figures
mean() { printf '%s\n' $1 | awk -v d="${2:-1}" '$1 != "-" {s += $1; n++} END {if (n) printf "%.*f", d, s / n; else print "-"}'; }
# Means of lines of core_busy, core by core.
mean_busy() {
  awk '{for (i = 1; i <= NF; i++) {split($i, f, ":"); name[i] = f[1]; sum[i] += f[2]}; n++; k = NF}
    END {for (i = 1; i <= k; i++) printf "%s%s:%.2f", (i > 1 ? " " : ""), name[i], sum[i] / n; print ""}'
}
echo
echo "load average at the end: $(bench_load)"
echo "means of $rounds rounds; front: $front; replicas' RATE_LIMIT_STORE=$store"
summary='%-8s %-7s %10s %9s %7s %7s %7s %6s %7s %6s %8s %6s %7s %6s   %s\n'
# shellcheck disable=SC2059
printf "$summary" route kind "req/s" "÷ direct" "p50 ms" "p99 ms" "PG µs" cores "PgB µs" cores "nginx µs" cores \
  "srv µs" cores "busy per core"
for route in "${routes[@]}"; do
  direct_rps=$(mean "${fig[$route-direct-rps]}" 0)
  for kind in "${kinds[@]}"; do
    rps=$(mean "${fig[$route-$kind-rps]}" 0)
    # shellcheck disable=SC2059
    printf "$summary" "$route" "$kind" "$rps" "$(bench_ratio "$rps" "$direct_rps")" \
      "$(mean "${fig[$route-$kind-p50]}" 2)" "$(mean "${fig[$route-$kind-p99]}" 2)" \
      "$(mean "${fig[$route-$kind-pg]}")" "$(mean "${fig[$route-$kind-pgc]}" 2)" \
      "$(mean "${fig[$route-$kind-pb]}")" "$(mean "${fig[$route-$kind-pbc]}" 2)" \
      "$(mean "${fig[$route-$kind-ng]}")" "$(mean "${fig[$route-$kind-ngc]}" 2)" \
      "$(mean "${fig[$route-$kind-sv]}")" "$(mean "${fig[$route-$kind-svc]}" 2)" \
      "$(printf '%s' "${fig[$route-$kind-busy]}" | mean_busy)"
  done
done
echo "cores: PostgreSQL $pg_cpus, PgBouncer $bouncer_cpus, nginx $nginx_cpus, wrk $wrk_cpus, servers $server_cpus"
for name in direct $(for i in $(seq 1 "$replica_count"); do echo "replica$i"; done); do
  echo "$name request log: answers other than 2xx: $(grep -E '/api/v1/users/(me|register)' "$bench_work/$name.out" |
    grep -vcE ' - 2[0-9][0-9] ' || true)"
done
echo "PgBouncer errors logged: $(grep -ci 'error' "$bouncer_dir/pgbouncer.log" || true)"
