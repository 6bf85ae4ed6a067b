#!/usr/bin/env bash
# Installs what is needed, builds the PostgreSQL benchmark (Release, in build-bench/), starts a throwaway PostgreSQL
# 15 server (as the tests do: a temporary folder, a Unix socket only) and runs it: the program against bare libpq at
# 100,000 and 1,000,000 clients. Prints a table and writes build-bench/vesk-bench-pg.json; the server is removed at
# the end. Arguments go to the benchmark, e.g. --sizes 100000 or --reps 3; BUILD_JOBS caps the build's jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release
cmake --build build-bench --target vesk_bench_pg -j "${BUILD_JOBS:-$(nproc)}"
state=$(mktemp /tmp/vesk-bench-pg.XXXXXX)
trap 'tests/postgres/pgcluster.sh stop "$state"' EXIT
tests/postgres/pgcluster.sh start "$state"
export QT_QPA_PLATFORM=offscreen
unset QT_QPA_PLATFORMTHEME
build-bench/bench/vesk_bench_pg --server "host=$(cat "$state") dbname=vesk user=vesk_admin" \
    --json build-bench/vesk-bench-pg.json "$@"
