# shellcheck shell=bash
# A simulated LAN for multi-host tests: network namespaces joined by bridges.
#
# Everything lives in namespaces made here, the bridges included, so nothing is
# added to (or sent from) the namespace the script runs in, even when it is run
# by hand on a machine with a real network. Needs root; without the rights to
# make namespaces the calling test is skipped (exit 77).
#
#   source "$VESTREL_SOURCE_DIR/tests/lan/lan.sh"
#   lan_up 3        # hosts h1 h2 h3 on segment 1, 10.77.0.0/24 (10.77.0.1 .. .3)
#   lan_up 3 1      # the same plus g1 on segment 2, 10.78.0.0/24 (10.78.0.1), and a
#                   # router r (10.77.0.254 / 10.78.0.254) that also forwards
#                   # directed broadcasts; every host routes through it
#   lan_exec h1 cmd args...    # runs a command in h1 and waits for it
#   lan_spawn h1 cmd args...   # starts it in the background; LAN_PID is its pid
#                              # (redirect the call: lan_spawn h1 cmd >out 2>err)
#   lan_ip h1                  # 10.77.0.1
#   lan_home h1                # the host's own folder; HOME, XDG_CONFIG_HOME
#                              # (= $(lan_home h1)/config) and TMPDIR point into it
#   lan_udp_log h4 23456 file  # records every datagram that reaches h4 on that port,
#                              # one line each: <epoch> <src>:<port> -> <dst>:<port> <payload>
#   lan_down                   # runs by itself when the script exits
#
# lan_up installs an EXIT trap (and turns INT/TERM into an exit) that calls
# lan_down; a test that needs more clean-up defines lan_cleanup_hook, which
# lan_down calls first. Names are unique per run (prefix vl<pid>), so parallel
# tests do not meet.

LAN_PREFIX="vl$$"
LAN_DIR=""
LAN_HOSTS=()
LAN_NAMESPACES=()
LAN_PIDS=()
LAN_PID=""
declare -A LAN_IPS=()

# Checks that go on after a failure: ok TEXT, bad TEXT (sets failed=1); the test
# decides at its end what a failure means.
failed=0
ok() { echo "ok   - $*"; }
bad() {
    echo "FAIL - $*"
    failed=1
}

lan_skip() {
    echo "SKIP: $*" >&2
    exit 77
}

# Skips the test unless namespaces, veth pairs and bridges can be made here.
lan_require() {
    [ "$(id -u)" -eq 0 ] || lan_skip "the simulated LAN needs root to make network namespaces"
    command -v ip >/dev/null || lan_skip "the simulated LAN needs 'ip' (iproute2)"
    local probe="${LAN_PREFIX}-probe"
    if ! ip netns add "$probe" 2>/dev/null; then
        lan_skip "network namespaces cannot be made here (ip netns add failed)"
    fi
    local ok=1
    ip -n "$probe" link add br0 type bridge 2>/dev/null || ok=0
    ip -n "$probe" link add v0 type veth peer name v1 2>/dev/null || ok=0
    ip netns del "$probe" 2>/dev/null
    [ "$ok" -eq 1 ] || lan_skip "bridges or veth pairs cannot be made in a network namespace here"
}

lan_ns() { echo "${LAN_PREFIX}-$1"; }

lan_ip() {
    local ip="${LAN_IPS[$1]:-}"
    [ -n "$ip" ] || {
        echo "lan: unknown host $1" >&2
        return 1
    }
    echo "$ip"
}

lan_home() { echo "$LAN_DIR/$1"; }

lan_fail() {
    echo "lan: $*" >&2
    exit 1
}

# Makes namespace $1 with its loopback up.
lan_new_ns() {
    local ns
    ns=$(lan_ns "$1")
    ip netns add "$ns" || lan_fail "cannot make namespace $ns"
    LAN_NAMESPACES+=("$ns")
    ip -n "$ns" link set lo up || lan_fail "cannot bring up lo in $ns"
}

# Plugs interface $3 of host $1 into bridge $2 of the switch, with address $4 (CIDR).
lan_plug() {
    local host=$1 bridge=$2 ifname=$3 cidr=$4
    local sw ns port
    sw=$(lan_ns sw)
    ns=$(lan_ns "$host")
    port="${host}-${ifname}"
    ip -n "$sw" link add "$port" type veth peer name "$ifname" netns "$ns" ||
        lan_fail "cannot make the veth pair of $host"
    ip -n "$sw" link set "$port" master "$bridge" up || lan_fail "cannot attach $host to $bridge"
    ip -n "$ns" addr add "$cidr" brd + dev "$ifname" || lan_fail "cannot address $host"
    ip -n "$ns" link set "$ifname" up || lan_fail "cannot bring up $ifname in $host"
}

lan_new_host() {
    local host=$1
    lan_new_ns "$host"
    mkdir -p "$LAN_DIR/$host/config" "$LAN_DIR/$host/tmp" "$LAN_DIR/$host/run"
    chmod 700 "$LAN_DIR/$host/run"
    LAN_HOSTS+=("$host")
}

# lan_up N [M]: N hosts on segment 1, M hosts on segment 2 behind a router.
lan_up() {
    local n=${1:?lan_up needs a host count} m=${2:-0}
    lan_require
    trap 'lan_down' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    LAN_DIR=$(mktemp -d "${TMPDIR:-/tmp}/vestrel-lan.XXXXXX")

    lan_new_ns sw
    local sw
    sw=$(lan_ns sw)
    local bridge
    for bridge in br1 br2; do
        [ "$bridge" = br2 ] && [ "$m" -eq 0 ] && continue
        ip -n "$sw" link add "$bridge" type bridge forward_delay 0 stp_state 0 ||
            lan_fail "cannot make bridge $bridge"
        ip -n "$sw" link set "$bridge" up
    done

    local i host
    for ((i = 1; i <= n; i++)); do
        host="h$i"
        lan_new_host "$host"
        lan_plug "$host" br1 eth0 "10.77.0.$i/24"
        LAN_IPS[$host]="10.77.0.$i"
    done
    if [ "$m" -gt 0 ]; then
        lan_new_ns r
        lan_plug r br1 eth0 10.77.0.254/24
        lan_plug r br2 eth1 10.78.0.254/24
        LAN_IPS[r]="10.77.0.254"
        local key
        for key in net.ipv4.ip_forward net.ipv4.conf.all.bc_forwarding \
            net.ipv4.conf.eth0.bc_forwarding net.ipv4.conf.eth1.bc_forwarding; do
            ip netns exec "$(lan_ns r)" sysctl -qw "$key=1" || lan_fail "cannot set $key in the router"
        done
        for ((i = 1; i <= m; i++)); do
            host="g$i"
            lan_new_host "$host"
            lan_plug "$host" br2 eth0 "10.78.0.$i/24"
            LAN_IPS[$host]="10.78.0.$i"
            ip -n "$(lan_ns "$host")" route add default via 10.78.0.254
        done
        for ((i = 1; i <= n; i++)); do
            ip -n "$(lan_ns "h$i")" route add default via 10.77.0.254
        done
    fi
}

# The command line that runs "$@" in host $1 with the host's own folders.
lan_cmd() {
    local host=$1
    shift
    [ -n "${LAN_IPS[$host]:-}" ] || lan_fail "unknown host $host"
    local dir="$LAN_DIR/$host"
    LAN_CMD=(ip netns exec "$(lan_ns "$host")" env HOME="$dir" XDG_CONFIG_HOME="$dir/config"
        XDG_RUNTIME_DIR="$dir/run" TMPDIR="$dir/tmp" "$@")
}

lan_exec() {
    lan_cmd "$@"
    "${LAN_CMD[@]}"
}

# ip netns exec and env both exec the command, so LAN_PID is the command's own pid.
lan_spawn() {
    lan_cmd "$@"
    "${LAN_CMD[@]}" &
    LAN_PID=$!
    LAN_PIDS+=("$LAN_PID")
}

LAN_SELF_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

lan_udp_log() {
    local host=$1 port=$2 file=$3
    command -v socat >/dev/null || lan_skip "recording datagrams needs socat"
    : >"$file"
    lan_spawn "$host" env LAN_RECORD_PORT="$port" socat -u \
        "UDP-RECVFROM:$port,fork,ip-pktinfo,so-timestamp" "EXEC:$LAN_SELF_DIR/udp_record.sh" >>"$file"
}

lan_down() {
    local status=$?
    trap - EXIT INT TERM
    if declare -F lan_cleanup_hook >/dev/null; then lan_cleanup_hook || true; fi
    local pid
    for pid in "${LAN_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${LAN_PIDS[@]}"; do
        local i
        for ((i = 0; i < 20; i++)); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    LAN_PIDS=()
    local ns
    for ns in "${LAN_NAMESPACES[@]}"; do
        # Anything still running in one of our namespaces was started by this test.
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
        ip netns del "$ns" 2>/dev/null || true
    done
    LAN_NAMESPACES=()
    [ -n "$LAN_DIR" ] && rm -rf "$LAN_DIR"
    LAN_DIR=""
    return "$status"
}
