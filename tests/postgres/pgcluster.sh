#!/usr/bin/env bash
# A throwaway PostgreSQL 15 cluster for the tests, in a temporary folder, listening only on a Unix socket there.
#   pgcluster.sh start STATE    makes and starts it; its folder is written to the file STATE
#   pgcluster.sh start STATE tcp    the same, also listening on 127.0.0.1 on a free port, with rights for
#                               127.0.0.1/32 only (for the Windows tests, which have no Unix socket); the port is the
#                               second line of STATE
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
    local listen="-c listen_addresses=''"
    if [ -n "$port" ]; then listen="-c listen_addresses=127.0.0.1 -p $port"; fi
    as_server "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "$listen -k $dir -c fsync=off -c synchronous_commit=off" "$@"
}

# A port nothing listens on; the server's start tells whether it stayed free.
free_port() {
    local candidate
    while :; do
        candidate=$((20000 + RANDOM % 30000))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
            echo "$candidate"
            return
        fi
    done
}

if [ "$action" = start ]; then
    dir=$(mktemp -d /tmp/vesk-pg.XXXXXX)
    chmod 755 "$dir"
    if [ "$(id -u)" -eq 0 ]; then chown postgres: "$dir"; fi
    as_server "$bin/initdb" -D "$dir/data" -U vesk_admin -A trust -E UTF8 --locale=C --no-sync >"$dir/initdb.log"
    printf 'local all vesk_pw scram-sha-256\nlocal all all trust\n' >"$dir/data/pg_hba.conf"
    port=""
    if [ "${3:-}" = tcp ]; then
        printf 'host all vesk_pw 127.0.0.1/32 scram-sha-256\nhost all all 127.0.0.1/32 trust\n' >>"$dir/data/pg_hba.conf"
        for attempt in 1 2 3 4 5; do
            port=$(free_port)
            if server start >/dev/null; then break; fi
            if [ "$attempt" = 5 ]; then
                cat "$dir/server.log" >&2
                exit 1
            fi
        done
    elif ! server start >/dev/null; then
        cat "$dir/server.log" >&2
        exit 1
    fi
    printf '%s\n%s' "$dir" "$port" >"$state"
    "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir" ${port:+-p "$port"} -U vesk_admin -d postgres \
        -c "CREATE DATABASE vesk" -c "CREATE ROLE vesk_pw LOGIN PASSWORD 'secreto'"
    exit 0
fi

dir=$(sed -n 1p "$state")
port=$(sed -n 2p "$state")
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
