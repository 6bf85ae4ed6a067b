#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test through ctest (offscreen, no display needed).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
export QT_QPA_PLATFORM=offscreen
unset QT_QPA_PLATFORMTHEME
ctest --test-dir build --output-on-failure -j "$(nproc)"
