#!/usr/bin/env bash
# The page in headless Chromium against two whole Vestrel programs (`vestrel
# --headless`) on a simulated LAN: each browser runs inside its host's namespace
# (page_lan.mjs). A's page lists B from discovery, sends a file through the path
# prompt and the target address dialog (B has a second address that A cannot
# reach), B's page accepts into a chosen folder, both rows end done, the file is
# byte-identical, and a name saved in A's settings drawer reaches B's device list.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lan/lan.sh
source "$here/../lan/lan.sh"
bin=${VESTREL_BIN:?VESTREL_BIN must name the vestrel program}
chromium=${VESTREL_CHROMIUM:-/usr/bin/chromium}
frontend="$here/../../frontend"
[ -x "$chromium" ] || lan_skip "no browser at $chromium"
command -v node >/dev/null || lan_skip "node is needed to drive the browser"
[ -f "$frontend/node_modules/playwright-core/package.json" ] ||
    lan_skip "frontend/node_modules/playwright-core is missing (scripts/setup)"
shots=${VESTREL_BUILD_DIR:-$here/../../build}/page-lan-screenshots

lan_up 2
work=$(lan_home h1)/results
mkdir -p "$work" "$shots"
rm -f "$shots"/*.png

# B gets a second address that A has no route to, so A's target dialog shows one
# reachable address of two.
other_ip_b=10.79.0.2
# (A veth pair with both ends in B: dummy links are not always available.)
ip -n "$(lan_ns h2)" link add extra0 type veth peer name extra1 &&
    ip -n "$(lan_ns h2)" addr add "$other_ip_b/24" dev extra0 &&
    ip -n "$(lan_ns h2)" link set extra1 up &&
    ip -n "$(lan_ns h2)" link set extra0 up || lan_fail "cannot give B a second address"

# shellcheck source=headless_hosts.sh
source "$here/headless_hosts.sh"
headless_start h1 host-a
headless_start h2 host-b
headless_wait_url h1
headless_wait_url h2

src=$(lan_home h1)/outbox/报告-lan.bin
chosen=$(lan_home h2)/chosen
mkdir -p "$(dirname "$src")" "$chosen"
head -c $((3 * 1024 * 1024 + 17)) /dev/urandom >"$src"

common=(WORK="$work" SHOTS="$shots" VESTREL_CHROMIUM="$chromium" NAME_A=host-a NAME_B=host-b
    NEW_NAME_A=host-a-改名 SEND_NAME="$(basename "$src")")
start=$SECONDS
lan_spawn h2 env "${common[@]}" PAGE_URL="${URL[h2]}" SAVE_DIR="$chosen" \
    timeout -k 5 150 node "$here/page_lan.mjs" b >"$work/b.log" 2>&1
pid_b=$LAN_PID
lan_exec h1 env "${common[@]}" PAGE_URL="${URL[h1]}" IP_B="$(lan_ip h2)" OTHER_IP_B="$other_ip_b" \
    SEND_FILE="$src" timeout -k 5 150 node "$here/page_lan.mjs" a >"$work/a.log" 2>&1
status_a=$?
wait "$pid_b"
status_b=$?
cat "$work/a.log" "$work/b.log"
[ $status_a -eq 0 ] || bad "A's page driver exited $status_a"
[ $status_b -eq 0 ] || bad "B's page driver exited $status_b"
echo "# browsers ran $((SECONDS - start)) s"

cmp -s "$src" "$chosen/$(basename "$src")" && ok "the file on B is byte-identical, in the chosen folder" ||
    bad "the file on B is missing or differs"
python3 -c 'import json,sys; sys.exit(json.load(open(sys.argv[1]))["device_name"] != "host-a-改名")' \
    "$(lan_home h1)/config/Vestrel/settings.json" &&
    ok "A's settings file holds the new name" || bad "A's settings file does not hold the new name"
ls "$shots"/*.png >/dev/null 2>&1 && ok "screenshots in $shots" || bad "no screenshots"

if [ $failed -ne 0 ]; then
    for f in "$work"/*.err; do
        echo "--- $f"
        tail -n 20 "$f"
    done
fi
exit $failed
