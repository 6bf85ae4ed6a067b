#!/usr/bin/env bash
# Builds the fuzz target of the "Cambiar" reply reader with clang in build-fuzz/ and runs it for a bounded time:
# scripts/fuzz.sh [seconds] (60 by default). It starts from tests/fuzz/corpus and grows a temporary copy, so the
# repository's corpus stays as it is. A broken property or a sanitizer error fails the run and leaves the input
# in build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
scripts/setup.sh
cmake -S tests/fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz -j "$(nproc)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p build-fuzz/artifacts
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# New inputs go to the first folder given, the temporary one.
build-fuzz/fuzz_leadingnumber -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
    -dict=tests/fuzz/replies.dict -artifact_prefix=build-fuzz/artifacts/ "$work" tests/fuzz/corpus
