#!/usr/bin/env bash
# Builds vesk and its tests with AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/ and runs every
# test through ctest; any sanitizer report fails the test that made it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags"
cmake --build build-asan -j "$(nproc)"
export QT_QPA_PLATFORM=offscreen
unset QT_QPA_PLATFORMTHEME
# Leak detection stays on: the suite runs clean with it, Qt and fontconfig included (what they keep until exit is
# still reachable). Should a system library's caches be reported one day, suppress that library, not all leaks.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
ctest --test-dir build-asan --output-on-failure -j "$(nproc)"
