# Sourced after tests/lan/lan.sh: whole Vestrel programs (`vestrel --headless`) on
# the simulated LAN's hosts. Needs $bin (the program) and $work (a results folder).

declare -A URL=()

# headless_start <host> <device name>: settings with the name and <home>/inbox as the
# save folder, then the program; its output goes to $work/<host>.out and .err.
headless_start() {
    local h=$1 home
    home=$(lan_home "$h")
    mkdir -p "$home/config/Vestrel" "$home/run" "$home/inbox"
    chmod 700 "$home/run"
    printf '{"device_name":"%s","default_save_directory":"%s/inbox"}' "$2" "$home" \
        >"$home/config/Vestrel/settings.json"
    XDG_RUNTIME_DIR=$home/run lan_spawn "$h" "$bin" --headless >"$work/$h.out" 2>"$work/$h.err"
}

# headless_wait_url <host>: sets URL[host] to the page address with its token, the
# program's first line of output.
headless_wait_url() {
    local h=$1 _
    for _ in $(seq 100); do
        URL[$h]=$(grep -m1 -o 'http://127.0.0.1:[0-9]*/?token=[0-9a-f]*' "$work/$h.out" 2>/dev/null)
        [ -n "${URL[$h]}" ] && return 0
        sleep 0.1
    done
    cat "$work/$h.err"
    lan_fail "$h printed no page address"
}
