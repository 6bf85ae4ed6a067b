#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing vesk need.
set -euo pipefail

packages=(
    build-essential cmake
    qt6-base-dev
    sqlite3 libsqlite3-dev
    libpq-dev postgresql-15
    mdbtools mdbtools-dev pkg-config
    # ODBC: the driver manager, and the drivers the tests use (SQLite's, PostgreSQL's)
    unixodbc unixodbc-dev libsqliteodbc odbc-postgresql
    xvfb xauth locales fonts-dejavu-core
    clang-14 libclang-rt-14-dev llvm-14
    # the Windows build (scripts/build-windows.sh) and its tests under wine (scripts/test-windows.sh)
    g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix ninja-build zip unzip wine wine64 fonts-wine x11-apps x11-utils netpbm
    # the 32-bit helper (vesk-odbc32.exe) under wine: wine's 32-bit half, which hands ODBC calls to the i386 unixODBC
    # and its SQLite driver (registered in the same /etc/odbcinst.ini, by a file name each architecture finds)
    wine32:i386 libodbc2:i386 libsqliteodbc:i386
)

sudo_if_needed() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# The i386 packages above need the architecture known to dpkg (the package lists are then fetched below).
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    sudo_if_needed dpkg --add-architecture i386
fi

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo_if_needed apt-get update -qq
    sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The tests check the display of codes under a Spanish locale.
if ! locale -a 2>/dev/null | grep -qi '^es_ES\.utf-\?8$'; then
    sudo_if_needed sed -i 's/^# *\(es_ES.UTF-8 UTF-8\)/\1/' /etc/locale.gen
    sudo_if_needed locale-gen >/dev/null
fi
