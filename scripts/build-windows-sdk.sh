#!/usr/bin/env bash
# Builds the Windows SDK that scripts/build-windows.sh needs (Qt 6.4.2 for mingw-w64, SQLite, OpenSSL, libpq, the
# mingw runtime DLLs and a CMake toolchain file) from Debian 12's own source packages, for a machine without
# ../shared/windows/. Slow: about 20 minutes on 2 cores. Needs root (apt-get install and apt-get source).
#   scripts/build-windows-sdk.sh [OUTPUT.tar.xz [WORKDIR]]
# The default output is build-windows-sdk/vesk-windows-sdk-qt6.4.2.tar.xz; then
#   VESK_WINDOWS_SDK=build-windows-sdk/vesk-windows-sdk-qt6.4.2.tar.xz scripts/build-windows.sh
# libmdb is left out: vesk-importar, its one user, is not built for Windows.
set -euo pipefail
cd "$(dirname "$0")/.."
output=${1:-build-windows-sdk/vesk-windows-sdk-qt6.4.2.tar.xz}
mkdir -p "$(dirname "$output")"
work=${2:-build-windows-sdk/work}
SKIP_MDBTOOLS=1 scripts/windows-sdk/build-sdk.sh "$output" "$work"
echo "Windows SDK: $output"
