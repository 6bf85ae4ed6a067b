#!/usr/bin/env bash
# Builds vesk and its tests as a Debug build in build-debug/ and runs every test through ctest, so that the
# assertions of our code and of Qt's inline code run too.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-debug -DCMAKE_BUILD_TYPE=Debug
cmake --build build-debug -j "$(nproc)"
export QT_QPA_PLATFORM=offscreen
unset QT_QPA_PLATFORMTHEME
ctest --test-dir build-debug --output-on-failure -j "$(nproc)"
