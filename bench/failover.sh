#!/usr/bin/env bash
# Failover figures: runs the failover tests ROUNDS times (default 5), each on a primary and a
# synchronous standby of its own, and prints per run how long after the promotion began the first
# write was answered 2xx, and how many acknowledged writes the promoted standby holds. The tests start
# SERVER_BIN (default build/bin/server, a release build) and take their helpers from the debug build:
#   scripts/test -R Failover && cmake --build --preset release --target server && bench/failover.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
rounds=${ROUNDS:-5}
tests=build-debug/bin/server_tests
server=${SERVER_BIN:-build/bin/server}
[[ -x "$tests" ]] || { echo "no $tests: run scripts/test -R Failover first" >&2; exit 1; }
[[ -x "$server" ]] || { echo "no $server: cmake --build --preset release --target server" >&2; exit 1; }
export SERVER_UNDER_TEST
SERVER_UNDER_TEST=$(cd "$(dirname "$server")" && pwd)/$(basename "$server")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
for _ in $(seq 1 "$rounds"); do
  "$tests" --gtest_filter='Failover/*' 2>/dev/null | grep '^failover ' || true
done
