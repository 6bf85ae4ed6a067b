#!/usr/bin/env bash
# Configures and builds vesk in build/ (Release): the program is build/vesk, beside a sample clientes.mdb.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build build -j "$(nproc)"
