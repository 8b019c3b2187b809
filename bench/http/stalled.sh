#!/usr/bin/env bash
# Memory of the server while CONNS (2000) clients hold connections on 127.0.0.1 without a request
# under way: connections that send nothing, connections that send part of a header and stall, and
# keep-alive connections after one request with a 32 KiB header. Prints the server's VmRSS at rest,
# with each kind held, and after they are gone. The holding client stops by itself after HOLD (3)
# seconds per kind; everything started here is stopped at the end, by PID. KINDS picks the kinds
# (default all three, in that order, in one server), e.g. KINDS=partial-header for one alone.
#
#   eval "$(PGDATABASE_NAME=bench scripts/pg up /tmp/benchpg)"
#   SERVER_BIN=build/bin/server bench/http/stalled.sh
set -euo pipefail
# shellcheck source=bench/http/lib.sh
source "$(dirname "$0")/lib.sh"
# bench_init without wrk, which this script does not use.
: "${DATABASE_URL:?set DATABASE_URL first, e.g. eval \"\$(PGDATABASE_NAME=bench scripts/pg up /tmp/benchpg)\"}"
SERVER_BIN=$(realpath "${SERVER_BIN:-$bench_root/build/bin/server}")
[[ -x "$SERVER_BIN" ]] || { echo "no server binary at $SERVER_BIN (release build, or set SERVER_BIN)" >&2; exit 1; }
bench_work=$(mktemp -d /tmp/bench-http.XXXXXX)
trap bench_cleanup EXIT
trap 'exit 130' INT TERM
conns=${CONNS:-2000}
hold=${HOLD:-3}
# Both sides need a descriptor per connection (a server that does not raise its own limit too).
ulimit -n "$(ulimit -Hn)"

server_port=$(bench_free_port)
# shellcheck disable=SC2086
bench_start_server "$server_port" ${SERVER_ENV:-}
sleep 1
printf '%-28s %10s\n' state "VmRSS kB"
printf '%-28s %10s\n' "at rest" "$(bench_rss "$server_pid")"
for kind in ${KINDS:-silent partial-header idle-after-32k}; do
  rss=$(timeout 120 python3 "$(dirname "$0")/hold_connections.py" "$server_port" "$conns" "$kind" "$hold" "$server_pid")
  printf '%-28s %10s\n' "$conns $kind" "$rss"
done
sleep 1
printf '%-28s %10s\n' "after" "$(bench_rss "$server_pid")"
printf '%-28s %10s\n' "peak (VmHWM)" "$(bench_hwm "$server_pid")"
