# shellcheck shell=bash
# Shared by the load scripts of bench/http: ports, the server process, wrk and memory readings.
# Everything started here is remembered by PID and stopped by `bench_cleanup` (installed on EXIT).

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bench_pids=()
bench_work=""

bench_cleanup() {
  local pid
  for pid in "${bench_pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      # The server stops gracefully within 10 s; do not wait longer than that.
      for _ in $(seq 1 120); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
  done
  bench_pids=()
  if [[ -n "$bench_work" ]]; then
    if [[ -n "${KEEP_WORK:-}" ]]; then echo "kept $bench_work" >&2; else rm -rf "$bench_work"; fi
  fi
}

# Exits with a message at the first of the given commands that is not installed.
bench_need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool is missing: scripts/deps --bench" >&2; exit 1; }
  done
}

bench_init() {
  if [[ -z "${bench_without_wrk:-}" ]]; then
    bench_need wrk
  fi
  : "${DATABASE_URL:?set DATABASE_URL first, e.g. eval \"\$(PGDATABASE_NAME=bench scripts/pg up /tmp/benchpg)\"}"
  SERVER_BIN=${SERVER_BIN:-$bench_root/build/bin/server}
  [[ -x "$SERVER_BIN" ]] || { echo "no server binary at $SERVER_BIN (release build, or set SERVER_BIN)" >&2; exit 1; }
  SERVER_BIN=$(realpath "$SERVER_BIN")  # the server runs in a folder of its own
  bench_work=$(mktemp -d /tmp/bench-http.XXXXXX)
  chmod 755 "$bench_work"  # nginx workers run as nobody when started by root
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

# A loopback port nobody answers on, starting the search at a random point.
bench_free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 12000))  # below the kernel's ephemeral ports (32768 up)
    if ! (: </dev/tcp/127.0.0.1/"$p") 2>/dev/null; then echo "$p"; return; fi
  done
  echo "no free port" >&2
  exit 1
}

bench_wait_port() {
  local port=$1 pid=$2
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || { echo "process $pid exited during start-up" >&2; return 1; }
    if (: </dev/tcp/127.0.0.1/"$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on 127.0.0.1:$port after 30 s" >&2
  return 1
}

# Starts the server in its own working folder (with the checkout's migrations) and a clean
# environment plus the given NAME=VALUE pairs. Standard output (request log, database log) goes to
# $bench_server_out (default $bench_work/server.out), the standard log to $bench_server_err (default
# $bench_work/server.err).
# Sets server_pid.
bench_start_server() {
  local port=$1
  shift
  ln -sfn "$bench_root/migrations" "$bench_work/migrations"
  (
    cd "$bench_work" || exit 1
    # Workers must not reach out: a Nitter address nobody answers on. Registrations from the load
    # generators on this machine would all count against one address.
    exec env -i PATH=/usr/bin:/bin DATABASE_URL="$DATABASE_URL" SERVER_PORT="$port" \
      NITTER_BASE_URL="http://127.0.0.1:9" REGISTER_LIMIT_PER_MINUTE=0 "$@" "$SERVER_BIN" >"${bench_server_out:-$bench_work/server.out}" \
      2>"${bench_server_err:-$bench_work/server.err}"
  ) &
  server_pid=$!
  bench_pids+=("$server_pid")
  bench_wait_port "$port" "$server_pid" || { cat "${bench_server_err:-$bench_work/server.err}" >&2; exit 1; }
}

# Resident and peak memory of a process, in kB.
bench_rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
bench_hwm() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }

# Runs wrk (bounded by its own duration and a hard timeout) and prints requests per second; the full
# output is kept in $bench_work/wrk-<label>.txt.
bench_wrk() {
  local label=$1
  shift
  local out="$bench_work/wrk-$label.txt"
  timeout 60 wrk "$@" >"$out" 2>&1 || { cat "$out" >&2; exit 1; }
  if grep -q "Non-2xx or 3xx responses" "$out"; then
    echo "warning ($label): $(grep 'Non-2xx or 3xx responses' "$out" | tr -s ' ')" >&2
  fi
  if grep -q "Socket errors" "$out"; then
    echo "warning ($label): $(grep 'Socket errors' "$out" | tr -s ' ')" >&2
  fi
  awk '/^Requests\/sec:/ {print $2}' "$out"
}

bench_load() { cut -d' ' -f1-3 /proc/loadavg; }

# CPU time a process has used so far (user + system), in clock ticks.
bench_cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Microseconds of CPU per request: ticks used during a wrk run (before, after) over the requests of
# its report $bench_work/wrk-<label>.txt.
bench_cpu_per_request() {
  local before=$1 after=$2 label=$3
  local requests
  requests=$(awk '/requests in/ {print $1; exit}' "$bench_work/wrk-$label.txt")
  awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n="$requests" \
    'BEGIN {if (n > 0) printf "%.1f", t * 1e6 / hz / n; else print "n/a"}'
}

bench_mean() { awk '{s += $1; n++} END {if (n) printf "%.0f", s / n}'; }
bench_ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "n/a"}'; }

# The most stack any fiber of the process touched, in kB: fiber stacks are 1 MiB mappings right above
# a 4 kB inaccessible guard page, and a stack's resident pages are those its fibers ever touched
# (stacks are reused, so this is the high-water mark over the fibers that ran on the kept stacks).
bench_fiber_stack_peak() {
  awk '
    /^[0-9a-f]+-[0-9a-f]+ / {
      split($1, range, "-")
      after_guard = (perm == "---p" && size == 4) ? end : ""
      candidate = ($2 ~ /^rw/ && range[1] == after_guard)
      perm = $2; end = range[2]; size = -1
      next
    }
    $1 == "Size:" { size = $2; stack = candidate && size == 1024; next }
    $1 == "Rss:" && stack { if ($2 > peak) peak = $2; stacks++ }
    END { printf "%d kB over %d stacks\n", peak, stacks }
  ' "/proc/$1/smaps"
}

# Seeds `users` Pro callers and writes their bearer tokens (signed with `secret`), one a line, to
# $bench_work/tokens.txt.
bench_seed_callers() {
  local users=$1 secret=$2 here
  here=$(dirname "${BASH_SOURCE[0]}")
  psql "$DATABASE_URL" -q -v ON_ERROR_STOP=1 -v users="$users" -f "$here/seed_users.sql" >/dev/null
  psql "$DATABASE_URL" -q -At -v ON_ERROR_STOP=1 -v users="$users" -v secret="$secret" -f "$here/tokens.sql" \
    >"$bench_work/tokens.txt"
  [[ $(wc -l <"$bench_work/tokens.txt") -eq $users ]] || { echo "token minting failed" >&2; exit 1; }
}

# PgBouncer in transaction mode in front of DATABASE_URL's cluster, as scripts/replicas configures it,
# with `pool_size` server connections; the command it runs under may be prefixed (e.g. taskset -c 2).
# Sets bouncer_pid, bouncer_dir and pooled_url (the connection string through it).
bench_start_pgbouncer() {
  local pool_size=$1
  shift
  local db_user db_password db_host db_port db_name auth bouncer_port
  read -r db_user db_password db_host db_port db_name < <(python3 - "$DATABASE_URL" <<'PY'
import sys, urllib.parse as u
p = u.urlsplit(sys.argv[1])
print(u.unquote(p.username or "postgres"), u.unquote(p.password or "-"), p.hostname or "127.0.0.1", p.port or 5432, p.path.lstrip("/"))
PY
)
  auth=scram-sha-256
  if [[ "$db_password" == "-" ]]; then db_password=""; auth=trust; fi  # a cluster without passwords
  bouncer_dir="$bench_work/pgbouncer"
  bouncer_port=$(bench_free_port)
  mkdir -p "$bouncer_dir"
  printf '"%s" "%s"\n' "$db_user" "$db_password" >"$bouncer_dir/userlist.txt"
  cat >"$bouncer_dir/pgbouncer.ini" <<INI
[databases]
$db_name = host=$db_host port=$db_port dbname=$db_name

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $bouncer_port
unix_socket_dir =
auth_type = $auth
auth_file = $bouncer_dir/userlist.txt
pool_mode = transaction
default_pool_size = $pool_size
max_client_conn = 2000
logfile = $bouncer_dir/pgbouncer.log
pidfile = $bouncer_dir/pgbouncer.pid
INI
  chmod 700 "$bouncer_dir"
  chmod 600 "$bouncer_dir/userlist.txt"
  local bouncer=(pgbouncer)
  if [[ $(id -u) -eq 0 ]]; then  # PgBouncer will not run as root
    chown -R postgres: "$bouncer_dir"
    bouncer=(runuser -u postgres -- pgbouncer)
  fi
  "$@" "${bouncer[@]}" -d "$bouncer_dir/pgbouncer.ini"
  for _ in $(seq 1 50); do [[ -s "$bouncer_dir/pgbouncer.pid" ]] && break; sleep 0.1; done
  bouncer_pid=$(cat "$bouncer_dir/pgbouncer.pid")
  bench_pids+=("$bouncer_pid")
  bench_wait_port "$bouncer_port" "$bouncer_pid"
  pooled_url="postgres://$db_user:$db_password@127.0.0.1:$bouncer_port/$db_name?sslmode=disable"
}

# The postmaster of DATABASE_URL's cluster, which must run on this machine: its PID heads
# postmaster.pid in the data directory (a backend's parent would be gone with the backend once psql
# disconnects).
bench_postmaster_pid() {
  local pm
  pm=$(head -n 1 "$(psql "$DATABASE_URL" -At -c 'SHOW data_directory')/postmaster.pid" 2>/dev/null || true)
  if [[ -z "$pm" || ! -d /proc/$pm ]]; then echo "PostgreSQL must run on this machine" >&2; exit 1; fi
  echo "$pm"
}

# A process and its children (a postmaster and its backends, an nginx master and its workers). The
# machine's processes come and go while /proc is read: cat skips the ones that are gone (awk would
# stop at the first).
bench_family_pids() {
  { cat /proc/[0-9]*/stat 2>/dev/null || true; } |
    awk -v root="$1" '{pid = $1; sub(/.*\) /, ""); if (pid == root || $2 == root) print pid}'
}

# Ticks of a process and its children, in one pass, with those of the children it has reaped
# (backends and autovacuum workers that exited).
bench_family_ticks() {
  { cat /proc/[0-9]*/stat 2>/dev/null || true; } | awk -v root="$1" '
    {pid = $1; sub(/.*\) /, "")}
    pid == root {t += $12 + $13 + $14 + $15}
    $2 == root {t += $12 + $13}
    END {print t}'
}

# Pins a process and its children, every thread of each, to a CPU list (new children inherit it).
bench_pin_family() {
  local p
  for p in $(bench_family_pids "$1"); do taskset -a -p -c "$2" "$p" >/dev/null 2>&1 || true; done
}

# A wrk latency percentile ("50%", "99%") of a report, in ms.
bench_latency_ms() {
  awk -v pct="$1" '$1 == pct && NF == 2 {
    v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
    f = unit == "us" ? 0.001 : unit == "ms" ? 1 : unit == "s" ? 1000 : unit == "m" ? 60000 : 0
    printf "%.2f", v * f; exit
  }' "$2"
}
