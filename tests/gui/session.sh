# Sourced by the desktop tests: a private X display, session bus and network
# namespace, and the folders GTK and WebKit write into.
#
#   gui_session "$0" "$@" TOOL...   (once, at the top: re-runs the script inside
#                                    its own namespace and bus, then starts Xvfb)
#
# Afterwards: $tmp (removed at exit), pids (killed at exit), $shots, DISPLAY, HOME
# and the XDG folders point into $tmp. The caller defines fail().

skip() {
    echo "skipped: $*"
    exit 77
}

# wait_for <seconds> <command...>: polls the command every 0.1 s.
wait_for() {
    local end=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$end" ] || return 1
        sleep 0.1
    done
}

# window_of <title>: the first visible window with exactly that title, or nothing.
# xdotool's search can stall while windows come and go: each try is limited and the
# callers try again.
window_of() {
    timeout 5 xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1 || true
}
visible() { [ -n "$(window_of "$1")" ]; }
hidden() { ! visible "$1"; }

# focus_window <window>: gives the window the keyboard; waits at most 10 s for it
# (xdotool's --sync alone can wait forever).
focus_window() {
    timeout 10 xdotool windowfocus --sync "$1" || echo "note: focus on window $1 not confirmed"
}

# step <what>: says what the test does next, so a stalled run shows where it stood.
step() { echo "-- $*"; }

# gui_session <script> <tools...>: the script's own arguments are not passed on;
# the desktop tests take none.
gui_session() {
    local script=$1 tool
    shift
    for tool in Xvfb xdotool dbus-run-session unshare ip import convert timeout "$@"; do
        command -v "$tool" >/dev/null || skip "$tool is missing"
    done
    if [ "${VESTREL_GUI_INSIDE:-}" != 1 ]; then
        unshare --net true 2>/dev/null || skip "cannot make a network namespace"
        exec unshare --net env VESTREL_GUI_INSIDE=1 dbus-run-session -- bash "$script"
    fi
    ip link set lo up

    tmp=$(mktemp -d)
    pids=()
    trap gui_cleanup EXIT
    mkdir -p "$tmp"/{home,cache,config,runtime}
    chmod 700 "$tmp/runtime"
    # GTK, WebKit and Mesa write caches and settings under these.
    export HOME=$tmp/home XDG_CACHE_HOME=$tmp/cache XDG_CONFIG_HOME=$tmp/config
    export XDG_RUNTIME_DIR=$tmp/runtime LC_ALL=C.UTF-8 NO_AT_BRIDGE=1
    shots=${VESTREL_BUILD_DIR:?}/gui
    mkdir -p "$shots"

    Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
    pids+=($!)
    wait_for 10 test -s "$tmp/display" || fail "Xvfb did not start"
    DISPLAY=:$(cat "$tmp/display")
    export DISPLAY
}

gui_cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
