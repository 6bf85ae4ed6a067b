#!/usr/bin/env bash
# Cross-builds the Windows program and its tests (scripts/build-windows.sh) and runs them under wine, in a fresh wine
# prefix in a temporary folder, on an X display of its own (Xvfb):
#   1. the test suite through ctest (offscreen), each test program run by wine; the PostgreSQL tests reach the
#      throwaway server that the ctest fixture starts on Linux, over TCP on 127.0.0.1
#   2. the real vesk.exe from the unzipped vesk-windows-x86_64.zip, in a folder with spaces and accents, started from
#      another current folder that holds a clientes.mdb of its own: it must open the one beside it and show its
#      window, of which build-windows/vesk-window.png is a screenshot; then the same vesk.exe over an ODBC connection
#      string, which the zip's own vesk-odbc.exe must open through wine's odbc32 and the Linux SQLite driver
#   3. the real vesk-importar.exe from the same folder, with nothing but its DLLs, converting an Access sample given
#      as a Windows path with spaces and accents
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/build-windows.sh
build=$root/build-windows
sdk=$(cat "$build/sdk-path.txt")

work=$(mktemp -d -t vesk-windows.XXXXXX)
# The prefix of the tests that run under a Spanish locale (see tests/CMakeLists.txt).
spanish=$build/wine-es
xvfb=""
program=""
cleanup() {
    if [ -n "$program" ]; then kill "$program" 2>/dev/null || true; fi
    wineserver -k 2>/dev/null || true # this prefix's server and its programs only
    WINEPREFIX=$spanish wineserver -k 2>/dev/null || true
    rm -rf "$spanish"
    if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all
# The 64-bit loader itself, as ctest runs the tests (scripts/build-windows.sh): Debian's wine command picks the 32-bit
# one once wine32 is there, which starts every 64-bit program as a second process. The 32-bit helper still gets its
# own loader, the one beside this.
wine=/usr/lib/wine/wine64
export WINELOADER=$wine
export WINEDLLOVERRIDES="mscoree,mshtml=" # no Mono or Gecko installer in a fresh prefix

# An X display of this run's own; the first free one, which Xvfb reports itself.
exec {displayfd}>"$work/display"
Xvfb -displayfd "$displayfd" -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
exec {displayfd}>&-
for _ in $(seq 100); do
    if [ -s "$work/display" ]; then break; fi
    sleep 0.1
done
if [ ! -s "$work/display" ]; then
    cat "$work/xvfb.log" >&2
    echo "Xvfb did not start" >&2
    exit 1
fi
export DISPLAY=:$(cat "$work/display")
unset XAUTHORITY

# A fresh prefix, then one wine server for it that lasts the whole run (killed by cleanup). A server started on demand
# by a test keeps the test's stderr open, as do the system programs its wineboot starts: ctest then waits for that
# server to shut down, and every next program (a test, vesk.exe) starts against a server on its way out, through
# refused connections, a new server, a new wineboot and a new desktop. This one's output goes to a file; it serves
# every program of the prefix. It is started after the prefix's first server has gone: programs served by the server
# that made the prefix took about ten seconds longer each.
prepare_prefix() { # NAME
    timeout 300 "$wine" wineboot --init >"$work/wineboot-$1.log" 2>&1 || {
        cat "$work/wineboot-$1.log" >&2
        exit 1
    }
    timeout 60 wineserver -w
    wineserver -p </dev/null >/dev/null 2>"$work/wineserver-$1.log"
    timeout 300 "$wine" wineboot >>"$work/wineboot-$1.log" 2>&1 || {
        cat "$work/wineboot-$1.log" "$work/wineserver-$1.log" >&2
        exit 1
    }
}
echo "Fresh wine prefix in $WINEPREFIX"
prepare_prefix default
rm -rf "$spanish"
# Its server takes the Spanish locale from its first program.
(
    export WINEPREFIX=$spanish LANG=es_ES.UTF-8 LC_ALL=es_ES.UTF-8
    prepare_prefix es
)

echo "== The test suite under wine"
started=$(date +%s)
WINEPATH="$sdk/bin" QT_QPA_PLATFORM=offscreen timeout 1200 ctest --test-dir "$build" --output-on-failure --timeout 300
echo "Suite under wine: $(($(date +%s) - started)) s"

# Whether a process whose command line matches the pattern holds the file open. The 32-bit loader that wine32 brings
# starts a 64-bit program as a process of its own, so a Windows program is found by its command line, not by the PID
# of the wine started here.
holds_open() { # PATTERN FILE
    local pid
    for pid in $(pgrep -f -- "$1"); do
        if ls -l /proc/"$pid"/fd 2>/dev/null | grep -qF -- "-> $2"; then return 0; fi
    done
    return 1
}
# Ends the wine started here and the Windows program it started, and waits for the program to be gone.
end_program() { # PATTERN
    kill "$program" 2>/dev/null || true
    pkill -f -- "$1" 2>/dev/null || true
    for _ in $(seq 100); do
        if ! pgrep -f -- "$1" >/dev/null; then break; fi
        sleep 0.1
    done
    program=""
}
vesk_pattern='vesk-windows-x86_64.vesk\.exe'
title="Ver - Borrar Duplicados"
# Waits, two minutes at most, until the program's window shows and a process matching the pattern holds the file
# open, or the wine started here ends; sets opened and shown.
wait_for_window() { # PATTERN FILE
    opened=no shown=no
    for _ in $(seq 1200); do
        if [ "$opened" = no ] && holds_open "$1" "$2"; then opened=yes; fi
        if [ "$shown" = no ] && xwininfo -root -tree 2>/dev/null | grep -qF "\"$title\""; then shown=yes; fi
        if [ "$opened" = yes ] && [ "$shown" = yes ]; then break; fi
        if ! kill -0 "$program" 2>/dev/null; then break; fi
        sleep 0.1
    done
}

echo "== vesk.exe from the zip, from another current folder"
folder="$work/Programas de Begoña"
mkdir -p "$folder" "$work/otra carpeta"
unzip -q "$build/vesk-windows-x86_64.zip" -d "$folder"
exe="$folder/vesk-windows-x86_64/vesk.exe"
beside="$folder/vesk-windows-x86_64/clientes.mdb"
sqlite3 "$work/otra carpeta/clientes.mdb" "CREATE TABLE CLIENTES (CLICOD, CLINOM, CLIES);
    CREATE VIEW VESK AS SELECT rowid AS rowid, CLICOD, CLINOM, CLIES FROM CLIENTES;"
# The folder's own DLLs and plugins only: no WINEPATH, no QT_ variables.
(cd "$work/otra carpeta" && exec env -u WINEPATH -u QT_QPA_PLATFORM "$wine" "$exe" >"$work/vesk.log" 2>&1) &
program=$!
wait_for_window "$vesk_pattern" "$beside"
if holds_open "$vesk_pattern" "$work/otra carpeta/clientes.mdb"; then opened=other; fi
if [ "$opened" != yes ] || [ "$shown" != yes ]; then
    cat "$work/vesk.log" >&2
    xwininfo -root -tree 2>/dev/null | grep -F '"' >&2 || true # what else is shown, an error box say
    echo "vesk.exe: the file beside it open: $opened; its window \"$title\" shown: $shown" >&2
    exit 1
fi
sleep 2 # the first rows are painted
xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >"$build/vesk-window.png"
if ! kill -0 "$program" 2>/dev/null; then
    echo "vesk.exe ended on its own" >&2
    exit 1
fi
echo "vesk.exe opened $beside and shows its window; screenshot: $build/vesk-window.png"

echo "== vesk.exe from the zip over ODBC: the folder's own helper, wine's odbc32 and the Linux SQLite driver"
end_program "$vesk_pattern"
odbc_store="$work/otra carpeta/clientes odbc.db"
cp "$build/clientes.mdb" "$odbc_store"
(cd "$work/otra carpeta" && exec env -u WINEPATH -u QT_QPA_PLATFORM "$wine" "$exe" \
    "Driver={SQLite3};Database=$odbc_store" >"$work/vesk-odbc.log" 2>&1) &
program=$!
wait_for_window 'vesk-windows-x86_64.vesk-odbc\.exe' "$odbc_store"
if [ "$opened" != yes ] || [ "$shown" != yes ]; then
    cat "$work/vesk-odbc.log" >&2
    xwininfo -root -tree 2>/dev/null | grep -F '"' >&2 || true
    echo "vesk.exe over ODBC: the store open in the zip's vesk-odbc.exe: $opened; its window shown: $shown" >&2
    exit 1
fi
echo "vesk.exe opened $odbc_store through the zip's vesk-odbc.exe and shows its window"

echo "== vesk-importar.exe from the zip, on a Windows path with spaces and accents"
end_program "$vesk_pattern"
samples=$root/../shared/jet-samples
if [ ! -f "$samples/testV2000.mdb" ]; then
    echo "No Access samples in $samples" >&2
    exit 1
fi
cp "$samples/testV2000.mdb" "$work/otra carpeta/Clientes de Begoña 2019.mdb"
windows_path() { echo "Z:$1" | tr / '\\'; }
importer="$folder/vesk-windows-x86_64/vesk-importar.exe"
# The folder's own DLLs only, as a Windows PC has them.
(cd "$work/otra carpeta" && env -u WINEPATH "$wine" "$importer" \
    "$(windows_path "$work/otra carpeta/Clientes de Begoña 2019.mdb")" \
    "$(windows_path "$work/otra carpeta/nuevo clientes.mdb")") >"$work/importar.log" 2>&1 || {
    cat "$work/importar.log" >&2
    echo "vesk-importar.exe failed" >&2
    exit 1
}
if ! grep -q "Verificado" "$work/importar.log" || [ "$(sqlite3 "$work/otra carpeta/nuevo clientes.mdb" \
    'SELECT count(*) FROM Table1')" != 2 ]; then
    cat "$work/importar.log" >&2
    echo "vesk-importar.exe did not convert the sample" >&2
    exit 1
fi
echo "vesk-importar.exe converted a sample on a Windows path:"
sed 's/^/  /' "$work/importar.log" | head -n 3
