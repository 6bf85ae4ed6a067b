#!/usr/bin/env bash
# Installs what is needed, builds the ODBC benchmark and its helper (Release, in build-bench/) and runs it: the program
# through the SQLite ODBC driver, helper process included, against bare ODBC calls on the same driver at 100,000 and
# 1,000,000 clients. Prints a table and writes build-bench/vesk-bench-odbc.json. Arguments go to the benchmark, e.g.
# --sizes 100000 or --reps 3; BUILD_JOBS caps the build's jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release
cmake --build build-bench --target vesk_bench_odbc -j "${BUILD_JOBS:-$(nproc)}"
export QT_QPA_PLATFORM=offscreen
unset QT_QPA_PLATFORMTHEME
exec build-bench/bench/vesk_bench_odbc --json build-bench/vesk-bench-odbc.json "$@"
