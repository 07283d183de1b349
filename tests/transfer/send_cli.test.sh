#!/usr/bin/env bash
# `vestrel send` to `vestrel receive` in a network namespace of its own: a file and a
# folder arrive intact and the send exits 0; a refusal and an unreachable port exit 1
# with the error text; --port picks the peer's port for one run.
set -u

# shellcheck source=../support/instances.sh
source "$(dirname "$0")/../support/instances.sh"

config taker 23457
config refuser 23458
config sender 23457
# The refuser has no --yes and no input: it refuses every request.
start_receiver taker --yes --dir "$tmp/in"
start_receiver refuser --dir "$tmp/refused"

send() {
    XDG_CONFIG_HOME=$tmp/sender "$VESTREL_BIN" send "$@" >"$tmp/send.out" 2>"$tmp/send.err"
}

head -c 3145735 /dev/urandom >"$tmp/data.bin"
send "$tmp/data.bin" --to 127.0.0.1 || fail "file send exited $?"
cmp -s "$tmp/data.bin" "$tmp/in/data.bin" || fail "received file differs"
grep -q '^完成' "$tmp/send.out" || fail "no completion line"

mkdir -p "$tmp/tree/a/b" "$tmp/tree/empty dir"
head -c 70000 /dev/urandom >"$tmp/tree/a/b/deep.bin"
: >"$tmp/tree/a/zero"
echo top >"$tmp/tree/top.txt"
send "$tmp/tree" --to 127.0.0.1 || fail "folder send exited $?"
for f in a/b/deep.bin a/zero top.txt; do
    cmp -s "$tmp/tree/$f" "$tmp/in/tree/$f" || fail "folder file $f differs"
done

send "$tmp/data.bin" --to 127.0.0.1 --port 23458
rc=$?
[ "$rc" = 1 ] || fail "refused send exited $rc"
grep -q '对方拒绝接收' "$tmp/send.err" || fail "no refusal text"
[ ! -e "$tmp/refused/data.bin" ] || fail "refused file was written"

send "$tmp/data.bin" --to 127.0.0.1 --port 23459
rc=$?
[ "$rc" = 1 ] || fail "unreachable send exited $rc"
grep -q '无法连接到目标设备' "$tmp/send.err" || fail "no unreachable text"

send "$tmp/data.bin" --to 127.0.0.1,not-an-address
[ $? = 1 ] || fail "a bad address was accepted"
echo "ok"
