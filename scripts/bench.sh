#!/usr/bin/env bash
# Installs what is needed, builds the benchmark (Release, in build-bench/) and runs it: the program against the
# bare SQLite engine at 10,000, 100,000 and 1,000,000 clients, and at 1,000,000 clients that all have a twin (with
# each form of the duplicates view). Prints a table and writes build-bench/vesk-bench.json.
# Arguments go to the benchmark, e.g. --sizes 10000,100000,1000000t or --reps 3.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release
cmake --build build-bench --target vesk_bench -j "$(nproc)"
export QT_QPA_PLATFORM=offscreen
unset QT_QPA_PLATFORMTHEME
exec build-bench/bench/vesk_bench --json build-bench/vesk-bench.json "$@"
