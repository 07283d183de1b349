#!/usr/bin/env bash
# `vestrel scan` against a fake instance on a loopback address, in a network namespace
# of its own: the answering address is printed, the others only counted; a bad range
# fails with its message.
set -euo pipefail
bin=${VESTREL_BIN:?}

if [ "${1:-}" != --inside ]; then
    if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
        exec unshare --net bash "$0" --inside
    elif unshare -rn true 2>/dev/null; then
        exec unshare -rn bash "$0" --inside
    fi
    echo "no network namespace can be made here" >&2
    exit 77
fi
ip link set lo up
work=$(mktemp -d)
export XDG_CONFIG_HOME=$work/config HOME=$work

# Answers every probe on 127.0.0.5:23999 with one identity.
perl -e 'use Socket;
    socket(my $s, PF_INET, SOCK_STREAM, 0) or die; setsockopt($s, SOL_SOCKET, SO_REUSEADDR, 1);
    bind($s, sockaddr_in(23999, inet_aton("127.0.0.5"))) or die "bind: $!"; listen($s, 64) or die;
    while (accept(my $c, $s)) {
        sysread($c, my $req, 5);
        my $j = $req eq "\x07\0\0\0\0"
            ? q({"device_id":"id-5","device_name":"书房","transfer_port":24000,"ip_addresses":null})
            : "{}";
        syswrite($c, chr(8) . pack("N", length $j) . $j);
        close $c;
    }' &
fake=$!
trap 'kill $fake 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 50); do
    ss -ltn "sport = :23999" | grep -q LISTEN && break
    sleep 0.1
done

fail() { echo "FAIL: $*" >&2; exit 1; }

"$bin" scan 127.0.0.1-10 --port 23999 >"$work/out" 2>"$work/err" || fail "exit status $?"
[ "$(wc -l <"$work/out")" -eq 1 ] || fail "expected one line: $(cat "$work/out")"
IFS=$'\t' read -r ip name id port latency <"$work/out"
[ "$ip $name $id $port" = "127.0.0.5 书房 id-5 24000" ] || fail "line: $(cat "$work/out")"
[[ $latency =~ ^[0-9]+ms$ ]] || fail "latency: $latency"
grep -q "10/10" "$work/err" || fail "summary: $(cat "$work/err")"

# Without --port the port comes from the settings: the default 23457 finds nobody,
# the stored transfer_port finds the fake.
"$bin" scan 127.0.0.5 >"$work/out" 2>"$work/err" || fail "exit status $?"
[ ! -s "$work/out" ] || fail "unexpected answer on the default port: $(cat "$work/out")"
mkdir -p "$work/config/Vestrel"
echo '{"transfer_port": 23999}' >"$work/config/Vestrel/settings.json"
"$bin" scan 127.0.0.5 >"$work/out" 2>"$work/err" || fail "exit status $?"
grep -q "^127.0.0.5	书房	id-5	" "$work/out" || fail "stored port not used: $(cat "$work/out" "$work/err")"

status=0
"$bin" scan 10.0.1.10-5 >"$work/out" 2>"$work/err" || status=$?
[ "$status" -ne 0 ] || fail "a reversed range exited 0"
grep -qF '无效的IP范围 "10.0.1.10-5": 起始IP大于终止IP' "$work/err" || fail "message: $(cat "$work/err")"
echo ok
