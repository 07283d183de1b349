#!/usr/bin/env bash
# Two whole Vestrel programs (`vestrel --headless`) on a simulated LAN, driven only
# through their page bridges, as the page drives them: discovery, adding a device by
# address, probing a target's addresses, sending a file and a folder with chosen
# addresses, accepting and refusing on the other side, the throttled progress events,
# the transfer list, and a second start on the same host.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lan/lan.sh
source "$here/../lan/lan.sh"
bin=${VESTREL_BIN:?VESTREL_BIN must name the vestrel program}
client="$here/bridge_client.py"
command -v python3 >/dev/null || lan_skip "python3 is needed to drive the bridge"

lan_up 2
work=$(lan_home h1)/results
mkdir -p "$work"

# shellcheck source=headless_hosts.sh
source "$here/headless_hosts.sh"
headless_start h1 host-a
headless_start h2 host-b
for h in h1 h2; do
    headless_wait_url "$h"
    lan_spawn "$h" python3 "$client" events "${URL[$h]}" >"$work/$h.events" 2>&1
done

call() { # host method json-args
    lan_exec "$1" python3 "$client" call "${URL[$1]}" "$2" "${3:-[]}"
}

# wait_event host regex seconds: the first matching event line (time name payload).
wait_event() {
    local deadline=$((SECONDS + $3))
    while [ $SECONDS -le $deadline ]; do
        local hit
        hit=$(grep -E -m1 "^[0-9.]+ $2" "$work/$1.events" 2>/dev/null)
        if [ -n "$hit" ]; then
            echo "$hit"
            return 0
        fi
        sleep 0.1
    done
    return 1
}
payload() { cut -d' ' -f3-; }

ip_b=$(lan_ip h2)

# 1. Discovery: A hears of B. Its page may connect after the event went out, so it
# looks at the device list, as the page does when it loads.
id_b=""
for _ in $(seq 150); do
    id_b=$(call h1 GetDevices | python3 -c '
import json, sys
for d in json.load(sys.stdin):
    if d["name"] == "host-b" and d["online"] and d["source"] == "broadcast":
        print(d["device_id"])')
    [ -n "$id_b" ] && break
    sleep 0.1
done
[ -n "$id_b" ] && ok "A sees B online" || bad "A's device list never showed B online"

# 2. Adding B by address gives a manual device, which the prober finds online.
call h1 AddManualDevice "[\"$ip_b\", 0]" >/dev/null || bad "AddManualDevice failed"
line=$(wait_event h1 "device:added " 5) && ok "device:added for B's address" || bad "no device:added"
manual=$(echo "$line" | payload)
echo "$manual" | grep -q "\"ips\":\[\"$ip_b\"\]" && echo "$manual" | grep -q '"source":"manual"' ||
    bad "device:added payload: $manual"
manual_id=$(echo "$manual" | python3 -c 'import json,sys; print(json.load(sys.stdin)["device_id"])')
wait_event h1 "device:online .*\"device_id\":\"$manual_id\"" 10 >/dev/null &&
    ok "the manual device turns online" || bad "manual device never online"

# 3. Target addresses: B's one address is reachable.
probe=$(call h1 ProbeTargetIPs "[\"$id_b\"]")
[ "$probe" = "[{\"ip\": \"$ip_b\", \"reachable\": true, \"selected\": true}]" ] &&
    ok "ProbeTargetIPs marks B reachable" || bad "ProbeTargetIPs answered $probe"

# 4. A file of 20 MiB, sent to the chosen address and accepted into a chosen folder.
src=$(lan_home h1)/outbox
mkdir -p "$src/tree/sub/deeper" "$(lan_home h2)/chosen"
head -c $((20 * 1024 * 1024)) /dev/urandom >"$src/big.bin"
head -c 5000 /dev/urandom >"$src/tree/a.txt"
: >"$src/tree/sub/empty.dat"
head -c 70000 /dev/urandom >"$src/tree/sub/deeper/b.bin"

accept_next() { # nth-request accepted folder
    local n=$1 line tid
    for _ in $(seq 150); do
        line=$(grep -E "^[0-9.]+ transfer:request " "$work/h2.events" | sed -n "${n}p")
        [ -n "$line" ] && break
        sleep 0.1
    done
    [ -n "$line" ] || return 1
    tid=$(echo "$line" | payload | python3 -c 'import json,sys; print(json.load(sys.stdin)["transfer_id"])')
    call h2 AcceptTransfer "[\"$tid\", \"$3\", $2]" >/dev/null
    echo "$tid"
}
final_status() { # host transfer-id seconds
    local line
    line=$(wait_event "$1" "transfer:update .*\"transfer_id\":\"$2\".*\"status\":\"(done|failed|rejected|canceled)\"" "$3") || return 1
    echo "$line" | payload | python3 -c 'import json,sys; print(json.load(sys.stdin)["status"])'
}

call h1 SendFileWithIps "[\"$id_b\", \"$src/big.bin\", [\"$ip_b\"]]" >/dev/null || bad "SendFileWithIps failed"
tid=$(accept_next 1 true "$(lan_home h2)/chosen") || bad "B got no transfer:request for the file"
[ "$(final_status h1 "$tid" 60)" = done ] && ok "A: file send done" || bad "A's file send did not end done"
[ "$(final_status h2 "$tid" 10)" = done ] && ok "B: file receive done" || bad "B's receive did not end done"
cmp -s "$src/big.bin" "$(lan_home h2)/chosen/big.bin" && ok "20 MiB file is byte-identical" || bad "received file differs"

# Busy records reach the page at most every 200 ms per transfer (a little slack for
# the clock of the event reader).
for h in h1 h2; do
    { grep -E "transfer:update .*\"transfer_id\":\"$tid\".*\"status\":\"(accepted|transfer)\"" "$work/$h.events" || true; } |
        awk -v h=$h '{ if (prev && $1 - prev < 0.15) { print "FAIL - " h ": busy events " $1 - prev "s apart"; bad=1 } prev=$1 } END { exit bad }' ||
        failed=1
done

# 5. A folder with nested paths and an empty file, accepted with the default folder.
call h1 SendFolderWithIps "[\"$id_b\", \"$src/tree\", [\"$ip_b\"]]" >/dev/null || bad "SendFolderWithIps failed"
tid2=$(accept_next 2 true "") || bad "B got no transfer:request for the folder"
[ "$(final_status h1 "$tid2" 30)" = done ] && ok "A: folder send done" || bad "folder send did not end done"
[ "$(final_status h2 "$tid2" 10)" = done ] || bad "folder receive did not end done"
diff -r "$src/tree" "$(lan_home h2)/inbox/tree" >/dev/null && ok "folder arrived whole in the default folder" ||
    bad "received folder differs"

# 6. A refused request ends "rejected" on A.
call h1 SendFileWithIps "[\"$id_b\", \"$src/tree/a.txt\", [\"$ip_b\"]]" >/dev/null
tid3=$(accept_next 3 false "") || bad "B got no third request"
[ "$(final_status h1 "$tid3" 15)" = rejected ] && ok "refusal ends rejected" || bad "refusal did not end rejected"

# 7. The transfer list holds all three on both sides.
n=$(call h1 GetTransfers | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
[ "$n" = 3 ] && ok "GetTransfers lists three transfers" || bad "GetTransfers lists $n"

# 8. A second start on host A says so and exits 0; the first runs on.
out=$(XDG_RUNTIME_DIR=$(lan_home h1)/run lan_exec h1 timeout 20 "$bin" --headless 2>&1)
status=$?
[ $status -eq 0 ] && echo "$out" | grep -q "Vestrel 已经在运行中！" && ok "second start refused with the message" ||
    bad "second start: status $status, output: $out"
call h1 GetDevices >/dev/null && ok "first instance still answers" || bad "first instance gone"

if [ $failed -ne 0 ]; then
    for f in "$work"/*.err "$work"/*.events; do
        echo "--- $f"
        tail -n 20 "$f"
    done
fi
exit $failed
