#!/usr/bin/env bash
# Installs what is needed, builds, and starts vesk on the database beside it (the sample, unless you put yours
# there). Without a display it runs under xvfb-run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    exec xvfb-run -a build/vesk
fi
exec build/vesk
