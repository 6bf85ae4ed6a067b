#!/bin/sh
# What mdb-tables and mdb-export print for each Access sample, for the converter's tests under wine, which cannot
# start these Linux programs: OUT/<sample>/tables.txt (mdb-tables -1) and OUT/<sample>/N.csv, mdb-export of the Nth
# table listed (dates and times as ISO 8601, binary as hex); OUT/<sample>/queries.txt (mdb-queries -L -1) and
# OUT/<sample>/qN.sql, mdb-queries of the Nth query listed; as tests/convert/convertsupport.cpp reads them.
#   export-samples.sh SAMPLES OUT
set -eu
samples=$1
out=$2
command -v mdb-export >/dev/null || { echo "mdb-export (mdbtools) is needed" >&2; exit 1; }
[ -d "$samples" ] || { echo "no Access samples in $samples" >&2; exit 1; }
rm -rf "$out"
mkdir -p "$out"
for sample in "$samples"/*.mdb "$samples"/*.accdb; do
    [ -f "$sample" ] || continue
    folder=$out/$(basename "$sample")
    mkdir -p "$folder"
    mdb-tables -1 "$sample" >"$folder/tables.txt"
    n=0
    while IFS= read -r table; do
        n=$((n + 1))
        mdb-export -D '%Y-%m-%dT%H:%M:%S' -T '%Y-%m-%dT%H:%M:%S' -b hex "$sample" "$table" >"$folder/$n.csv"
    done <"$folder/tables.txt"
    mdb-queries -L -1 "$sample" >"$folder/queries.txt"
    n=0
    while IFS= read -r query; do
        n=$((n + 1))
        mdb-queries "$sample" "$query" >"$folder/q$n.sql"
    done <"$folder/queries.txt"
done
