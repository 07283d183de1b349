#!/usr/bin/env bash
# Broadcast discovery between real processes on a simulated LAN:
#   h1 h2 h3  run `vestrel devices` on 10.77.0.0/24 (h1 also announces to 10.78.0.255)
#   h4        records every datagram that reaches it on the discovery port
#   g1        runs `vestrel devices` on the second segment, 10.78.0.0/24
# The service runs with its default periods (heartbeat 3 s, time-out 10 s, 2 s tick),
# so the time-out checks below take the real 10 to 12 seconds.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lan.sh
source "$here/lan.sh"
bin=${VESTREL_BIN:?VESTREL_BIN must name the vestrel program}

lan_up 4 1
work=$(lan_home h4)/results
mkdir -p "$work"

diff_s() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a - b }'; }

declare -A ID=([h1]=11111111-1111-4111-8111-111111111111 [h2]=22222222-2222-4222-8222-222222222222
    [h3]=33333333-3333-4333-8333-333333333333 [g1]=44444444-4444-4444-8444-444444444444)
declare -A NAME=([h1]=alpha [h2]=bravo [h3]=charlie [g1]=golf)
declare -A PID=()

write_settings() { # host name [extra address]
    local dir
    dir=$(lan_home "$1")/config/Vestrel
    mkdir -p "$dir"
    local extra=""
    [ -n "${3:-}" ] && extra=",\"extra_broadcast_addresses\":[\"$3\"]"
    printf '{"device_name":"%s","device_guid":"%s"%s}' "$2" "${ID[$1]}" "$extra" >"$dir/settings.json"
}

# Prefixes every line with the time it arrived.
stamp() { while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done; }

declare -A STARTED=()
start_devices() {
    STARTED[$1]=$EPOCHREALTIME
    lan_spawn "$1" "$bin" devices > >(stamp >"$work/$1.out") 2>"$work/$1.err"
    PID[$1]=$LAN_PID
}

# first_stamp file regex timeout [since]: the arrival time of the first matching line
# (not before `since`), or "".
first_stamp() {
    local file=$1 regex=$2 since=${4:-0} deadline
    deadline=$(awk -v n="$EPOCHREALTIME" -v t="$3" 'BEGIN { printf "%.6f", n + t }')
    while :; do
        local hit
        hit=$(grep -E "^[0-9.]+ $regex" "$file" 2>/dev/null | awk -v s="$since" '$1 >= s { print $1; exit }')
        if [ -n "$hit" ]; then
            echo "$hit"
            return
        fi
        awk -v n="$EPOCHREALTIME" -v d="$deadline" 'BEGIN { exit !(n > d) }' && return
        sleep 0.05
    done
}

# expect_after file regex since min max timeout what: the first line that matches must
# arrive between min and max seconds after `since`.
expect_after() {
    local t d
    t=$(first_stamp "$1" "$2" "$6" "$3")
    if [ -z "$t" ]; then
        bad "$7: no such line"
        return
    fi
    d=$(diff_s "$t" "$3")
    if awk -v d="$d" -v lo="$4" -v hi="$5" 'BEGIN { exit !(d >= lo && d <= hi) }'; then
        ok "$7 ($d s)"
    else
        bad "$7 ($d s, expected $4 to $5 s)"
    fi
}

online_re() { echo "online ${ID[$1]} \"${NAME[$1]}\" $(lan_ip "$1") 23457"; }

# --- start: g1 and h1, then h2 and h3 one after the other
lan_udp_log h4 23456 "$work/h4.udp"
write_settings h1 alpha 10.78.0.255
write_settings h2 bravo
write_settings h3 charlie
write_settings g1 golf
start_devices g1
sleep 0.3
start_devices h1
sleep 1.5
start_devices h2
sleep 1.5
start_devices h3

# Hosts already running hear a new one's "online" announcement: they list it before
# its first heartbeat, 3 s later, could have told them. (The new one hears them at
# their next heartbeat.) Checked by order, not by time, since a start can be slow.
for new in h2 h3; do
    heartbeat=$(first_stamp "$work/h4.udp" "${LAN_IPS[$new]//./\\.}:[0-9]+ -> [^ ]+ .*\"action\":\"heartbeat\"" 8)
    for old in h1 h2; do
        [ "$old" = "$new" ] && break
        t=$(first_stamp "$work/$old.out" "$(online_re "$new")" 1 "${STARTED[$new]}")
        if [ -z "$t" ] || [ -z "$heartbeat" ]; then
            bad "$old sees $new online from its announcement (line at '$t', first heartbeat at '$heartbeat')"
        elif awk -v t="$t" -v h="$heartbeat" 'BEGIN { exit !(t < h) }'; then
            ok "$old sees $new online from its announcement, $(diff_s "$heartbeat" "$t") s before its first heartbeat"
        else
            bad "$old saw $new online only after its first heartbeat"
        fi
    done
done
for host in h1 h2 h3; do
    for other in h1 h2 h3; do
        [ "$host" = "$other" ] && continue
        t=$(first_stamp "$work/$host.out" "$(online_re "$other")" 4)
        [ -n "$t" ] && ok "$host sees $other online" || bad "$host never saw $other online"
    done
done
t=$(first_stamp "$work/g1.out" "$(online_re h1)" 4)
[ -n "$t" ] && ok "g1 on the second segment sees h1 through its extra broadcast address" ||
    bad "g1 never saw h1"

# --- the datagram on the wire, byte for byte
online1="{\"device_id\":\"${ID[h1]}\",\"action\":\"online\",\"device_name\":\"alpha\",\"ip_addresses\":[\"10.77.0.1\"],\"transfer_port\":23457}"
if grep -F -- "$online1" "$work/h4.udp" | grep -qE '^[0-9.]+ 10\.77\.0\.1:[0-9]+ -> 10\.77\.0\.255:23456 \{'; then
    ok "h1's \"online\" went from 10.77.0.1 to 10.77.0.255:23456 as $online1"
else
    bad "no exact \"online\" datagram of h1 recorded"
fi
if grep -F "\"device_id\":\"${ID[h1]}\"" "$work/h4.udp" | grep -vqE -- '-> 10\.77\.0\.255:23456 '; then
    bad "h1 sent to an address other than its directed broadcast address"
fi

# --- a name change: h2's settings file gets a new name, SIGHUP makes it announce it
write_settings h2 bravo-2
renamed_at=$EPOCHREALTIME
kill -HUP "${PID[h2]}"
for host in h1 h3; do
    expect_after "$work/$host.out" "renamed ${ID[h2]} \"bravo\" -> \"bravo-2\"" "$renamed_at" 0 2 3 \
        "$host sees h2 renamed within 2 s"
done
namechange="{\"device_id\":\"${ID[h2]}\",\"action\":\"namechange\",\"device_name\":\"bravo-2\",\"ip_addresses\":[],\"transfer_port\":23457}"
sleep 0.3
grep -F -- "$namechange" "$work/h4.udp" | grep -qE '10\.77\.0\.2:[0-9]+ -> 10\.77\.0\.255:23456 ' &&
    ok "the \"namechange\" datagram carries the new name and no addresses" ||
    bad "no exact \"namechange\" datagram of h2 recorded"

# Let every host send a few heartbeats (h3, the last to start, at least two) before
# anyone leaves; the next one of h2 carries its new name.
heartbeats_of() { grep -F "\"device_id\":\"${ID[$1]}\"" "$work/h4.udp" | grep -cF '"action":"heartbeat"'; }
for ((i = 0; i < 100 && $(heartbeats_of h3) < 2; i++)); do sleep 0.1; done
[ "$(heartbeats_of h3)" -ge 2 ] || bad "h3 sent fewer than two heartbeats"
first_stamp "$work/h4.udp" "10\.77\.0\.2:[0-9]+ -> 10\.77\.0\.255:23456 .*\"action\":\"heartbeat\",\"device_name\":\"bravo-2\"" 4 | grep -q . &&
    ok "h2's heartbeats carry the new name" || bad "no heartbeat of h2 with the new name"

# --- h3 dies without a word, h1 stops in order
kill -KILL "${PID[h3]}"
wait "${PID[h3]}" 2>/dev/null
stopped_at=$EPOCHREALTIME
kill -TERM "${PID[h1]}"
expect_after "$work/h2.out" "offline ${ID[h1]} " "$stopped_at" 0 2 3 "h2 sees h1 offline at once after SIGTERM"
wait "${PID[h1]}"
rc=$?
[ "$rc" -eq 0 ] && ok "h1 ended with status 0 after SIGTERM" || bad "h1 ended with status $rc"
offline1="{\"device_id\":\"${ID[h1]}\",\"action\":\"offline\",\"device_name\":\"alpha\",\"ip_addresses\":[\"10.77.0.1\"],\"transfer_port\":23457}"
grep -F -- "$offline1" "$work/h4.udp" | grep -qE '10\.77\.0\.1:[0-9]+ -> 10\.77\.0\.255:23456 ' &&
    ok "h1 announced \"offline\" on its adapter" || bad "no exact \"offline\" datagram of h1 recorded"

# The time-outs: h3 (killed) on h2, and h1 on g1, which does not get "offline" (the
# extra addresses never do). Both 10 to 12 s after the last datagram heard.
last_of() { grep -F "\"device_id\":\"${ID[$1]}\"" "$work/h4.udp" | grep -F "\"action\":\"$2\"" | sort -n | tail -1 | cut -d' ' -f1; }
expect_after "$work/h2.out" "offline ${ID[h3]} " "$(last_of h3 heartbeat)" 9.95 12.3 16 \
    "h2 sees the killed h3 offline 10 to 12 s after its last heartbeat"
expect_after "$work/g1.out" "offline ${ID[h1]} " "$(last_of h1 heartbeat)" 9.95 12.3 16 \
    "g1 sees h1 offline by time-out, 10 to 12 s after its last heartbeat"

# --- heartbeats gave no further lines: each peer came online exactly once
echo "     (heartbeats recorded: h1 $(heartbeats_of h1), h2 $(heartbeats_of h2), h3 $(heartbeats_of h3))"
for host in h1 h2 h3; do
    n=$(grep -c " online " "$work/$host.out")
    [ "$n" -eq 2 ] && ok "$host printed exactly 2 online lines" || bad "$host printed $n online lines"
done
n=$(grep -c " online " "$work/g1.out")
[ "$n" -eq 1 ] && ok "g1 printed only h1 online (the other segment's broadcasts stay there)" ||
    bad "g1 printed $n online lines"

# --- --seconds ends the command by itself, again with an "offline"
began=$EPOCHREALTIME
lan_exec h1 timeout 10 "$bin" devices --seconds 1 >"$work/h1-again.out" 2>"$work/h1-again.err"
rc=$?
[ "$rc" -eq 0 ] && ok "devices --seconds 1 ended with status 0" || bad "devices --seconds 1 ended with status $rc"
expect_after "$work/h2.out" "$(online_re h1)" "$began" 0 2 3 "h2 sees h1 online again"
expect_after "$work/h2.out" "offline ${ID[h1]} " "$began" 1 3.5 4 "h2 sees h1 leave again after its second"
t=$(diff_s "$EPOCHREALTIME" "$began")
awk -v d="$t" 'BEGIN { exit !(d >= 1 && d < 3.5) }' && ok "devices --seconds 1 ran for $t s" ||
    bad "devices --seconds 1 ran for $t s"

if [ "$failed" -ne 0 ]; then
    for f in "$work"/*.out "$work"/*.err "$work/h4.udp"; do
        echo "--- $f"
        cat "$f"
    done
    exit 1
fi
echo "discovery on the simulated LAN: all checks passed"
