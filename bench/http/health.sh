#!/usr/bin/env bash
# GET /health on the release server against nginx serving the same 73 bytes, and the server's idle
# memory. Both listen on 127.0.0.1 only; wrk runs -t2 -c64 for DURATION (10s) on each, alternating
# server, nginx, server, nginx. The server's request log is on and goes to a file, as does nginx's
# access log. Everything started here is stopped at the end, by PID.
#
#   eval "$(PGDATABASE_NAME=bench scripts/pg up /tmp/benchpg)"
#   SERVER_BIN=build/bin/server bench/http/health.sh
set -euo pipefail
# shellcheck source=bench/http/lib.sh
source "$(dirname "$0")/lib.sh"
bench_init
bench_need nginx
duration=${DURATION:-10s}
rounds=${ROUNDS:-2}

server_port=$(bench_free_port)
# shellcheck disable=SC2086
bench_start_server "$server_port" ${SERVER_ENV:-}
sleep 1
rss_idle=$(bench_rss "$server_pid")

nginx_port=$(bench_free_port)
nginx_dir="$bench_work/nginx"
mkdir -p "$nginx_dir/tmp"
sed "s/@PORT@/$nginx_port/" "$(dirname "$0")/nginx.conf" >"$nginx_dir/nginx.conf"
nginx -p "$nginx_dir" -c "$nginx_dir/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
bench_pids+=("$nginx_pid")
bench_wait_port "$nginx_port" "$nginx_pid" || { cat "$nginx_dir/error.log" >&2; exit 1; }

# Both must give the same answer before they are compared.
for port in "$server_port" "$nginx_port"; do
  body=$(curl -sS --max-time 5 -o - -w '\n%{http_code} %{content_type} %{size_download}' "http://127.0.0.1:$port/health")
  [[ "$(tail -n 1 <<<"$body")" == "200 application/json 73" ]] || { echo "unexpected answer on $port: $body" >&2; exit 1; }
done

# Warm-up, not measured.
bench_wrk warmup-server -t2 -c64 -d2s "http://127.0.0.1:$server_port/health" >/dev/null
bench_wrk warmup-nginx -t2 -c64 -d2s "http://127.0.0.1:$nginx_port/health" >/dev/null

declare -a server_rps nginx_rps
printf '%-6s %-7s %12s   %s\n' round target "requests/s" "load average"
for round in $(seq 1 "$rounds"); do
  load=$(bench_load)
  rps=$(bench_wrk "server-$round" -t2 -c64 -d"$duration" "http://127.0.0.1:$server_port/health")
  server_rps+=("$rps")
  printf '%-6s %-7s %12s   %s\n' "$round" server "$rps" "$load"
  load=$(bench_load)
  rps=$(bench_wrk "nginx-$round" -t2 -c64 -d"$duration" "http://127.0.0.1:$nginx_port/health")
  nginx_rps+=("$rps")
  printf '%-6s %-7s %12s   %s\n' "$round" nginx "$rps" "$load"
done

sleep 2
rss_after=$(bench_rss "$server_pid")
hwm=$(bench_hwm "$server_pid")
log_lines=$(wc -l <"$bench_work/server.out")

server_mean=$(printf '%s\n' "${server_rps[@]}" | bench_mean)
nginx_mean=$(printf '%s\n' "${nginx_rps[@]}" | bench_mean)
echo
echo "server mean: $server_mean req/s   nginx mean: $nginx_mean req/s   ratio: $(bench_ratio "$server_mean" "$nginx_mean") (target >= 0.95)"
echo "server VmRSS: $rss_idle kB idle after start-up, $rss_after kB idle after the load, peak (VmHWM) $hwm kB (target < 15360 kB idle)"
echo "server request log: $log_lines lines written to its standard output file"
