#!/usr/bin/env bash
# A throwaway PostgreSQL 15 cluster for the tests, in a temporary folder, listening only on a Unix socket there.
#   pgcluster.sh start STATE    makes and starts it; its folder is written to the file STATE
#   pgcluster.sh halt STATE     stops the server, keeping the cluster
#   pgcluster.sh resume STATE   starts it again
#   pgcluster.sh stop STATE     stops it and removes it
# Under root the server runs as the postgres system user. Roles: vesk_admin (superuser, trusted) and vesk_pw (must
# give its password, "secreto"). Database: vesk.
set -euo pipefail

bin=/usr/lib/postgresql/15/bin
action=$1
state=$2

as_server() {
    if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

server() {
    as_server "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "-c listen_addresses='' -k $dir -c fsync=off -c synchronous_commit=off" "$@"
}

if [ "$action" = start ]; then
    dir=$(mktemp -d /tmp/vesk-pg.XXXXXX)
    chmod 755 "$dir"
    if [ "$(id -u)" -eq 0 ]; then chown postgres: "$dir"; fi
    as_server "$bin/initdb" -D "$dir/data" -U vesk_admin -A trust -E UTF8 --locale=C --no-sync >"$dir/initdb.log"
    printf 'local all vesk_pw scram-sha-256\nlocal all all trust\n' >"$dir/data/pg_hba.conf"
    if ! server start >/dev/null; then
        cat "$dir/server.log" >&2
        exit 1
    fi
    echo "$dir" >"$state"
    "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir" -U vesk_admin -d postgres \
        -c "CREATE DATABASE vesk" -c "CREATE ROLE vesk_pw LOGIN PASSWORD 'secreto'"
    exit 0
fi

dir=$(cat "$state")
case "$action" in
halt) server stop -m fast >/dev/null ;;
resume) server start >/dev/null ;;
stop)
    server stop -m immediate >/dev/null || true
    rm -rf "$dir" "$state"
    ;;
*)
    echo "unknown action $action" >&2
    exit 2
    ;;
esac
