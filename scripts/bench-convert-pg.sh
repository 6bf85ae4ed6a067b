#!/usr/bin/env bash
# vesk-importar into PostgreSQL against the plain way of moving the same rows: mdb-export of every table piped into
# psql's COPY. Both run side by side, interleaved, on a throwaway cluster (Unix socket only), and the script prints
# the total time of each and their ratio (target: at most 1.5).
#   scripts/bench-convert-pg.sh [SOURCE] [REPETITIONS]
# SOURCE defaults to the largest Access sample in ../shared/jet-samples; REPETITIONS to 20. An SQLite SOURCE is
# compared with sqlite3's CSV output piped into the same COPY instead. The converter is the
# Release build in build/ (built here if missing). The plain way gets its tables made beforehand, untimed, with
# every column as text, so that it does only the export and the COPY; the converter's time includes making its
# tables, its key and index, reading everything back and verifying it.
set -euo pipefail
cd "$(dirname "$0")/.."
samples=../shared/jet-samples
source=${1:-$(ls -S "$samples"/*.mdb "$samples"/*.accdb | head -n 1)}
reps=${2:-20}
importer=build/vesk-importar
if [ ! -x "$importer" ]; then
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build --target vesk-importar -j2 >/dev/null
fi

state=$(mktemp /tmp/vesk-bench-pg.XXXXXX)
tests/postgres/pgcluster.sh start "$state"
trap 'tests/postgres/pgcluster.sh stop "$state"' EXIT
socket=$(cat "$state")
psql=(/usr/lib/postgresql/15/bin/psql -X -q -v ON_ERROR_STOP=1 -h "$socket" -U vesk_admin -d vesk)
if [ "$(head -c 15 "$source")" = "SQLite format 3" ]; then
    kind=sqlite
    mapfile -t tables < <(sqlite3 "$source" "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")
else
    kind=access
    mapfile -t tables < <(mdb-tables -1 "$source")
fi
export_table() {
    if [ $kind = sqlite ]; then
        sqlite3 -csv "$source" "SELECT * FROM \"${1//\"/\"\"}\""
    else
        mdb-export -H -D '%Y-%m-%d %H:%M:%S' -b hex "$source" "$1"
    fi
}

now() { date +%s%N; }
converter_ns=0
plain_ns=0
for ((i = 1; i <= reps; i++)); do
    "${psql[@]}" -c "CREATE SCHEMA conv$i" -c "CREATE SCHEMA plain$i"
    start=$(now)
    "$importer" "$source" "host=$socket dbname=vesk user=vesk_admin options='-c search_path=conv$i'" >/dev/null
    converter_ns=$((converter_ns + $(now) - start))

    # The plain way's tables: the converter's columns, all as text.
    for table in "${tables[@]}"; do
        quoted=${table//\"/\"\"}
        create=$("${psql[@]}" -At -c "SELECT format('CREATE TABLE plain$i.%I (%s)', '$quoted',
                             string_agg(format('%I text', attname), ', ' ORDER BY attnum))
                         FROM pg_attribute WHERE attrelid = 'conv$i.\"$quoted\"'::regclass AND attnum > 0
                         AND NOT attisdropped AND attname <> 'vesk_id'")
        "${psql[@]}" -c "$create"
    done
    start=$(now)
    for table in "${tables[@]}"; do
        quoted=${table//\"/\"\"}
        export_table "$table" |
            "${psql[@]}" -c "\\copy plain$i.\"$quoted\" FROM STDIN (FORMAT csv)"
    done
    plain_ns=$((plain_ns + $(now) - start))
done

rows=0
for table in "${tables[@]}"; do
    rows=$((rows + $("${psql[@]}" -At -c "SELECT count(*) FROM conv1.\"${table//\"/\"\"}\"")))
done
awk -v c="$converter_ns" -v p="$plain_ns" -v n="$reps" -v s="$source" -v t="${#tables[@]}" -v r="$rows" 'BEGIN {
    printf "source: %s (%d tables, %s rows), %d runs each\n", s, t, r, n
    printf "vesk-importar into PostgreSQL:   %8.1f ms per run\n", c / n / 1e6
    printf "export | psql COPY:              %8.1f ms per run\n", p / n / 1e6
    printf "ratio: %.2f (target at most 1.5)\n", c / p
}'
