#!/usr/bin/env bash
# The whole program in its window, under Xvfb with a session bus of its own, inside a
# network namespace of its own: the window opens with the page, a second start shows
# its message box and exits 0 while the first runs on, and SIGTERM ends it cleanly.
# The window, its boxes and the tray are tested in depth by window.test.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=session.sh
source "$here/session.sh"
bin=${VESTREL_BIN:?}
build=${VESTREL_BUILD_DIR:?}
[ -x "$build/tests/gtk_shell_driver" ] || skip "built without the desktop window"

fail() {
    echo "FAIL: $*"
    for f in "$tmp"/*.log; do echo "--- $f"; cat "$f"; done
    exit 1
}
gui_session "$0"
mkdir -p "$tmp/config/Vestrel"
printf '{"device_name":"测试主机","close_behavior":"quit"}' >"$tmp/config/Vestrel/settings.json"

"$bin" >"$tmp/first.out" 2>"$tmp/first.log" &
first=$!
pids+=("$first")
wait_for 60 visible Vestrel || fail "no window titled Vestrel"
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
wait_for 30 visible 提示 || fail "the second start showed no box"
import -window root "$shots/program-second-instance.png" 2>/dev/null || true
box=$(window_of 提示)
focus_window "$box"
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
