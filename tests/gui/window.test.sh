#!/usr/bin/env bash
# The desktop window, its message boxes and the tray icon, under Xvfb with a session
# bus of its own, inside a network namespace of its own. Screenshots go to
# $VESTREL_BUILD_DIR/gui/.
#
# The program under test is tests/gui/driver: the window with stand-in methods and the
# close, quit and single-instance logic that the application object will have. Once the
# application runs in the window, this test should start the program itself instead.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=session.sh
source "$here/session.sh"
build=${VESTREL_BUILD_DIR:?}
driver=$build/tests/gtk_shell_driver
[ -x "$driver" ] || skip "built without the desktop window"

fail() {
    echo "FAIL: $*"
    for f in "$tmp"/*/log; do
        [ -f "$f" ] && { echo "--- $f"; cat "$f"; }
    done
    exit 1
}
gui_session "$0" xprop dbus-send gdbus compare python3 curl ps

# --- helpers ---

# start_driver <name> [args]: runs the driver with the state folder $tmp/<name>;
# sets pid and state.
start_driver() {
    state=$tmp/$1
    shift
    mkdir -p "$state"
    "$driver" "$state" "$@" >"$state/out" 2>"$state/log" &
    pid=$!
    pids+=("$pid")
}
logged() { grep -qF -- "$1" "$state/log"; }
count_logged() { grep -cF -- "$1" "$state/log" || true; }
# An ended child stays a zombie until waited for.
running() {
    local stat
    stat=$(ps -o stat= -p "$pid" || true)
    stat=${stat// /}
    [ -n "$stat" ] && [ "${stat#Z}" = "$stat" ]
}
ended() { ! running; }

# The close button of a window manager: WM_DELETE_WINDOW in a WM_PROTOCOLS message.
send_close() {
    python3 - "$1" <<'EOF'
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XFlush.argtypes = [ctypes.c_void_p]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]
display = x.XOpenDisplay(None)
window = int(sys.argv[1])
event = Event()
event.xclient.type = 33  # ClientMessage
event.xclient.window = window
event.xclient.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
event.xclient.format = 32
event.xclient.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
x.XSendEvent(display, window, 0, 0, ctypes.byref(event))
x.XFlush(display)
x.XCloseDisplay(display)
EOF
}
close_window() {
    local w
    w=$(window_of Vestrel)
    [ -n "$w" ] || fail "no window to close"
    send_close "$w"
}

# answer_box <caption> <keys...>: waits for the box and types the keys into it.
answer_box() {
    local caption=$1 w
    shift
    wait_for 10 visible "$caption" || fail "no box \"$caption\""
    w=$(window_of "$caption")
    focus_window "$w"
    xdotool key --clearmodifiers "$@"
    wait_for 10 hidden "$caption" || fail "box \"$caption\" stayed open"
}

# call <method> <json arguments>: a bound method as the page calls it (cookie from a
# file, so the token is on no command line).
call() {
    curl -sS --max-time 30 -H "@$state/cookie" -X POST --data "$2" \
        "http://127.0.0.1:$(cat "$state/port")/api/call/$1"
}

# The tray icon on the session bus: the driver's connection and the item's menu.
tray_bus() {
    local name owner
    for name in $(gdbus call --session --dest org.freedesktop.DBus \
        --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.ListNames |
        grep -o ':1\.[0-9]*'); do
        owner=$(gdbus call --session --dest org.freedesktop.DBus \
            --object-path /org/freedesktop/DBus \
            --method org.freedesktop.DBus.GetConnectionUnixProcessID "$name" 2>/dev/null |
            grep -o '[0-9]*' | tail -1 || true) # names come and go meanwhile
        if [ "$owner" = "$pid" ] && tray_property "$name" Title >/dev/null 2>&1; then
            echo "$name"
            return 0
        fi
    done
    return 1
}
item=/org/ayatana/NotificationItem/vestrel
tray_property() {
    gdbus call --session --dest "$1" --object-path "$item" \
        --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$2"
}
tray_layout() {
    gdbus call --session --dest "$bus" --object-path "$item/Menu" \
        --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'
}
# The menu as "label|label|-|..." (- for a separator), or the id of one label.
tray_menu() {
    tray_layout | python3 -c '
import re, sys
layout, want = sys.stdin.read(), sys.argv[1]
entries = re.findall(r"<\((\d+), \{([^}]*)\}", layout)
if want:
    for id_, props in entries:
        if re.search(r"label.: <.%s.>" % re.escape(want), props):
            print(id_)
else:
    print("|".join("-" if "separator" in p else re.search(r"label.: <.(.*?).>", p).group(1)
                   for _, p in entries))
' "${1:-}"
}
# Clicks a menu entry the way a panel does. The menu ignores calls that want no reply,
# and the action may wait for a box: the reply is not waited for.
tray_click() {
    local id
    id=$(tray_menu "$1")
    [ -n "$id" ] || fail "no tray entry $1"
    dbus-send --session --print-reply --dest="$bus" "$item/Menu" com.canonical.dbusmenu.Event \
        "int32:$id" string:clicked variant:int32:0 uint32:0 >/dev/null &
}
tray_secondary_activate() {
    dbus-send --session --print-reply --dest="$bus" "$item" \
        org.kde.StatusNotifierItem.SecondaryActivate int32:0 int32:0 >/dev/null &
}

# Distinct colours in the window's area of a screenshot: a blank view has one or two,
# rendered text dozens.
window_colours() {
    convert "$1" -crop 1100x700+0+0 +repage -format %k info:
}
# Waits until the page has been painted, then keeps the screenshot.
screenshot_page() {
    local shot=$1 end=$((SECONDS + 20))
    while :; do
        import -window root "$shot"
        [ "$(window_colours "$shot")" -gt 20 ] && return 0
        [ "$SECONDS" -lt "$end" ] || fail "the page was not painted (see $shot)"
        sleep 0.5
    done
}
expect_clean_exit() {
    local status=0
    wait_for 20 ended || fail "the program did not end"
    wait "$pid" || status=$?
    [ "$status" -eq 0 ] || fail "exit status $status"
    [ "$(count_logged '[driver] shutdown')" -eq 1 ] || fail "shutdown did not run exactly once"
    logged "[driver] exit" || fail "Run did not return"
}

step "the window with the built-in page"

start_driver first
wait_for 30 logged "[shell] 窗口已载入页面" || fail "the page did not load"
wait_for 10 visible Vestrel || fail "no window"
w=$(window_of Vestrel)
screenshot_page "$shots/window.png"
echo "screenshot: $shots/window.png"
xdotool getwindowgeometry "$w" | grep -q "Geometry: 1100x700" || fail "window size"
xprop -id "$w" WM_NORMAL_HINTS | grep -q "minimum size: 800 by 550" || fail "minimum size"
xprop -id "$w" WM_CLASS | grep -q '"vestrel"' || fail "window class"
xprop -id "$w" _NET_WM_ICON | grep -q "CARDINAL" || fail "no window icon"
# The view's background (240/240/240) shows only where the page draws nothing; the
# built-in page covers the whole window, so only the placeholder page shows it.
if ! grep -q 'app.js' "$build/frontend/page_files.cpp" 2>/dev/null; then
    convert "$shots/window.png" -format '%[pixel:p{900,600}]' info: | grep -qE '\(240,240,240\)|gray\(240\)' ||
        fail "background colour"
fi
# The page's token is on no command line (the web processes') and in no log line.
wait_for 10 test -s "$state/token" || fail "no token file"
for f in /proc/[0-9]*/cmdline; do
    if grep -qaF -f "$state/token" "$f" 2>/dev/null; then fail "token on the command line of $f"; fi
done
if grep -qF -f "$state/token" "$state/log"; then fail "token in the log"; fi
printf 'Cookie: vestrel_token=%s\n' "$(cat "$state/token")" >"$state/cookie"

step "The window's own context menu is off: a right click leaves the screen as it was."
xdotool mousemove --window "$w" 500 300 click 3
sleep 0.5
import -window root "$tmp/after-click.png"
[ "$(compare -metric AE "$shots/window.png" "$tmp/after-click.png" null: 2>&1)" = 0 ] ||
    fail "a context menu opened"

step "The tray: title, menu, and the secondary activation."
wait_for 10 tray_bus >/dev/null || fail "no tray icon on the session bus"
bus=$(tray_bus)
tray_property "$bus" Title | grep -qF "Vestrel - 局域网文件传输" || fail "tray title"
[ "$(tray_menu)" = "打开 Vestrel|-|检查更新|-|退出" ] || fail "tray menu: $(tray_menu)"
tray_click 检查更新
answer_box 检查更新 Return

step "A second start shows the box and ends with 0; the first runs on."
first_pid=$pid first_state=$state
start_driver second
wait_for 20 visible 提示 || fail "no second-instance box"
import -window root "$shots/second-instance.png"
answer_box 提示 Return
wait_for 20 ended || fail "the second start did not end"
wait "$pid" || fail "the second start did not end with 0"
logged "second instance: ok" || fail "second start"
pid=$first_pid state=$first_state
running || fail "the first instance ended"
visible Vestrel || fail "the first window went away"

step "close_behavior \"minimize\": the window hides, the program serves on, the tray shows it."
echo minimize >"$state/close_behavior"
close_window
wait_for 10 hidden Vestrel || fail "minimize did not hide the window"
[ "$(call Echo '["仍在运行"]')" = '{"result":["仍在运行"]}' ] || fail "methods stopped while hidden"
tray_secondary_activate
wait_for 10 visible Vestrel || fail "the tray did not show the window"

step "The close question: closed with Escape, cancelled, yes (hides), and no (ends)."
echo ask >"$state/close_behavior"
close_window
wait_for 10 visible 关闭确认 || fail "no close question"
import -window root "$shots/close-question.png"
answer_box 关闭确认 Escape
wait_for 10 logged "close question: closed" || fail "closing the question"
{ visible Vestrel && running; } || fail "closing the question changed the window"
close_window
answer_box 关闭确认 Tab Return # from the default "否" to "取消"
wait_for 10 logged "close question: cancel" || fail "cancel"
{ visible Vestrel && running; } || fail "cancel changed the window"
close_window
answer_box 关闭确认 alt+y
wait_for 10 logged "close question: yes" || fail "yes"
wait_for 10 hidden Vestrel || fail "yes did not hide the window"
running || fail "yes ended the program"
tray_click "打开 Vestrel"
wait_for 10 visible Vestrel || fail "打开 Vestrel did not show the window"

step "Dialogs called from a method's thread: cancelled, and a file chosen."
echo data >"$HOME/pick.txt"
call PickFiles '[]' >"$tmp/pick1" &
picker=$!
answer_box 选择要发送的文件 Escape
wait "$picker"
[ "$(cat "$tmp/pick1")" = '{"result":[]}' ] || fail "cancelled chooser: $(cat "$tmp/pick1")"
call PickFiles '[]' >"$tmp/pick2" &
picker=$!
wait_for 10 visible 选择要发送的文件 || fail "no file chooser"
focus_window "$(window_of 选择要发送的文件)"
xdotool key ctrl+l
xdotool type --delay 5 "$HOME/pick.txt"
# The location bar takes a moment to accept what was typed.
for _ in $(seq 20); do
    visible 选择要发送的文件 || break
    xdotool key Return
    sleep 0.5
done
wait "$picker"
[ "$(cat "$tmp/pick2")" = "{\"result\":[\"$HOME/pick.txt\"]}" ] || fail "chosen file: $(cat "$tmp/pick2")"
call PickFolder '[]' >"$tmp/pick3" &
picker=$!
answer_box 选择接收保存目录 Escape
wait "$picker"
[ "$(cat "$tmp/pick3")" = '{"result":""}' ] || fail "cancelled folder chooser: $(cat "$tmp/pick3")"

step "The tray's quit asks first; No keeps the program."
tray_click 退出
answer_box 退出确认 Return
wait_for 10 logged "quit confirmation: no" || fail "quit confirmation"
running || fail "No in the quit confirmation ended the program"

step "No in the close question ends the program, through Shutdown once."
close_window
answer_box 关闭确认 Return
wait_for 10 logged "close question: no" || fail "no"
expect_clean_exit

step "close_behavior \"quit\": closing ends at once, without a question"

start_driver quit
echo quit >"$state/close_behavior"
wait_for 30 visible Vestrel || fail "no window"
close_window
expect_clean_exit
if logged "close question"; then fail "quit asked a question"; fi

step "the tray's quit while the close question is open: Yes in the quit confirmation ends the program once the question is answered, without asking again"

start_driver tray-quit
wait_for 30 visible Vestrel || fail "no window"
wait_for 10 tray_bus >/dev/null || fail "no tray icon"
bus=$(tray_bus)
close_window
wait_for 10 visible 关闭确认 || fail "no close question"
tray_click 退出
answer_box 退出确认 alt+y
running || fail "the quit did not wait for the open question"
answer_box 关闭确认 Escape
expect_clean_exit
[ "$(count_logged "close question")" -eq 1 ] || fail "the tray's quit asked the close question"

step "the page in the window reaches the methods and the event stream"

start_driver probe --probe-page
wait_for 30 logged 'Echo: ["页面调用成功"]' || fail "the page's call did not arrive"
wait_for 20 logged 'Echo: ["事件已收到"]' || fail "the page did not receive the event"
screenshot_page "$shots/probe-page.png"

step "SIGTERM ends the program through Shutdown, without a question."
kill -TERM "$pid"
expect_clean_exit
if logged "close question"; then fail "SIGTERM asked a question"; fi

echo "window test passed; screenshots in $shots"
