#!/usr/bin/env bash
# The whole program in its window, under Xvfb with a session bus of its own, inside a
# network namespace of its own: the window opens with the page, a second start shows
# its message box and exits 0 while the first runs on, and SIGTERM ends it cleanly.
# The window, its boxes and the tray are tested in depth by window.test.sh.
set -euo pipefail

skip() {
    echo "skipped: $*"
    exit 77
}
bin=${VESTREL_BIN:?}
build=${VESTREL_BUILD_DIR:?}
[ -x "$build/tests/gtk_shell_driver" ] || skip "built without the desktop window"
for tool in Xvfb xdotool dbus-run-session unshare ip import convert; do
    command -v "$tool" >/dev/null || skip "$tool is missing"
done
if [ "${VESTREL_GUI_INSIDE:-}" != 1 ]; then
    unshare --net true 2>/dev/null || skip "cannot make a network namespace"
    exec unshare --net env VESTREL_GUI_INSIDE=1 dbus-run-session -- bash "$0" "$@"
fi
ip link set lo up

tmp=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp"/{home,cache,config/Vestrel,runtime}
chmod 700 "$tmp/runtime"
export HOME=$tmp/home XDG_CACHE_HOME=$tmp/cache XDG_CONFIG_HOME=$tmp/config
export XDG_RUNTIME_DIR=$tmp/runtime LC_ALL=C.UTF-8 NO_AT_BRIDGE=1
printf '{"device_name":"测试主机","close_behavior":"quit"}' >"$tmp/config/Vestrel/settings.json"
shots=$build/gui
mkdir -p "$shots"

fail() {
    echo "FAIL: $*"
    for f in "$tmp"/*.log; do echo "--- $f"; cat "$f"; done
    exit 1
}
wait_for() {
    local end=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$end" ] || return 1
        sleep 0.2
    done
}

Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
pids+=($!)
wait_for 10 test -s "$tmp/display" || fail "Xvfb did not start"
export DISPLAY=:$(cat "$tmp/display")

"$bin" >"$tmp/first.out" 2>"$tmp/first.log" &
first=$!
pids+=("$first")
wait_for 60 xdotool search --name '^Vestrel$' >/dev/null || fail "no window titled Vestrel"
echo "ok - the window opened"
# The page is painted once the web view has loaded it: wait for a non-uniform screen.
painted() {
    import -window root "$shots/program.png" 2>/dev/null &&
        [ "$(convert "$shots/program.png" -format '%k' info:)" -gt 50 ]
}
wait_for 60 painted || fail "the page was never painted"
echo "ok - the page is painted ($shots/program.png)"

# A second start: the box, answered with Enter, then exit status 0.
"$bin" >"$tmp/second.out" 2>"$tmp/second.log" &
second=$!
pids+=("$second")
wait_for 30 xdotool search --name '^提示$' >/dev/null || fail "the second start showed no box"
import -window root "$shots/program-second-instance.png" 2>/dev/null || true
box=$(xdotool search --onlyvisible --name '^提示$' | head -n1)
xdotool windowfocus --sync "$box"
xdotool key --clearmodifiers Return
status=0
wait_for 20 bash -c "! kill -0 $second 2>/dev/null" || fail "the second start did not end"
wait "$second" || status=$?
[ "$status" -eq 0 ] || fail "the second start ended with $status"
kill -0 "$first" || fail "the first instance ended too"
echo "ok - a second start shows its box and exits 0; the first runs on"

kill -TERM "$first"
status=0
wait_for 20 bash -c "! kill -0 $first 2>/dev/null" || fail "SIGTERM did not end the program"
wait "$first" || status=$?
[ "$status" -eq 0 ] || fail "the program ended with $status"
echo "ok - SIGTERM ends the program with status 0"
