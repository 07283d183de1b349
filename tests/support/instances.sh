# shellcheck shell=bash
# Shared by the tests that run `vestrel receive` and `vestrel send` as processes: a
# network namespace of the test's own (re-executing the script inside it), instance
# configurations and clean-up.
#
#   source "$(dirname "$0")/../support/instances.sh"   # then the script runs in the namespace
#   config NAME PORT; start_receiver NAME ARGS...; fail TEXT

if [ -z "${VESTREL_IN_NETNS:-}" ]; then
    if [ -z "${VESTREL_BIN:-}" ] || [ ! -x "$VESTREL_BIN" ]; then
        echo "VESTREL_BIN is not set to the program" >&2
        exit 1
    fi
    if ! unshare --net ${FAULT_UNSHARE_EXTRA:-} true 2>/dev/null; then
        echo "skipped: cannot make the namespaces this test needs"
        exit 77
    fi
    # shellcheck disable=SC2086
    VESTREL_IN_NETNS=1 exec unshare --net ${FAULT_UNSHARE_EXTRA:-} bash "$0" "$@"
fi

ip link set lo up || exit 77

tmp=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
    wait 2>/dev/null
    [ -n "${cleanup_hook:-}" ] && $cleanup_hook
    rm -rf "$tmp"
}
trap cleanup EXIT
export HOME=$tmp

fail() {
    echo "FAIL: $*" >&2
    for f in "$tmp"/*.out "$tmp"/*.err; do
        [ -f "$f" ] || continue
        echo "--- $f" >&2
        cat "$f" >&2
    done
    exit 1
}

# config NAME PORT: a settings file of its own for each instance.
config() {
    mkdir -p "$tmp/$1/Vestrel"
    printf '{"device_name": "%s", "transfer_port": %s}' "$1" "$2" >"$tmp/$1/Vestrel/settings.json"
}

# start_receiver NAME ARGS...: `vestrel receive` in the background; RECEIVER_PID.
start_receiver() {
    local name=$1
    shift
    XDG_CONFIG_HOME=$tmp/$name "$VESTREL_BIN" receive "$@" </dev/null >"$tmp/$name.out" 2>"$tmp/$name.err" &
    RECEIVER_PID=$!
    pids+=("$RECEIVER_PID")
    for _ in $(seq 100); do
        grep -q '^receiving on port ' "$tmp/$name.out" && return 0
        sleep 0.1
    done
    fail "$name did not start"
}

# start_send NAME PATH PORT: `vestrel send` in the background; SEND_PID.
start_send() {
    XDG_CONFIG_HOME=$tmp/$1 "$VESTREL_BIN" send "$2" --to 127.0.0.1 --port "$3" \
        </dev/null >"$tmp/$1.out" 2>"$tmp/$1.err" &
    SEND_PID=$!
    pids+=("$SEND_PID")
}

# wait_for SECONDS COMMAND...: polls every 0.1 s; fails when the time runs out.
wait_for() {
    local limit=$1
    shift
    local end=$((SECONDS + limit))
    while [ $SECONDS -le $end ]; do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

# Slows loopback down (about 8 MB/s) so that a transfer is still running when the
# fault comes.
slow_loopback() {
    tc qdisc add dev lo root tbf rate 64mbit burst 128kb latency 200ms 2>/dev/null || {
        echo "skipped: traffic shaping (tc tbf) is not available"
        exit 77
    }
}
