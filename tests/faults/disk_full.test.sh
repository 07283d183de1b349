#!/usr/bin/env bash
# The receiver's disk fills up during a transfer: a 16 MiB tmpfs, mounted in a mount
# namespace of this test, is the save folder. The transfer ends "失败" with the
# system's reason, no partial file is left, the server keeps serving, and a file that
# fits arrives afterwards.
set -u
FAULT_UNSHARE_EXTRA=--mount
source "$(dirname "$0")/../support/instances.sh"

mkdir -p "$tmp/disk"
mount -t tmpfs -o size=16m tmpfs "$tmp/disk" || {
    echo "skipped: cannot mount a tmpfs here"
    exit 77
}
cleanup_hook="umount $tmp/disk"

config rx 23457
config tx 23457
start_receiver rx --yes --dir "$tmp/disk"
head -c $((40 << 20)) /dev/urandom >"$tmp/big.bin"
head -c $((3 << 20)) /dev/urandom >"$tmp/small.bin"

start_send tx "$tmp/big.bin" 23457
wait "$SEND_PID"
rc=$?
[ "$rc" = 1 ] || fail "the send into a full disk exited $rc"
wait_for 10 grep -q 'big.bin  失败' "$tmp/rx.out" || fail "the receiver did not report the failure"
grep 'big.bin  失败' "$tmp/rx.out" | grep -qi 'space\|空间' ||
    fail "the failure does not say the disk is full: $(grep 'big.bin' "$tmp/rx.out")"
wait_for 5 test ! -e "$tmp/disk/big.bin.part" || fail "a partial file was left"
[ ! -e "$tmp/disk/big.bin" ] || fail "an incomplete file was given its final name"
[ -z "$(ls -A "$tmp/disk")" ] || fail "the save folder is not empty: $(ls -A "$tmp/disk")"

start_send tx "$tmp/small.bin" 23457
wait "$SEND_PID" || fail "the server stopped serving after the full disk"
cmp -s "$tmp/small.bin" "$tmp/disk/small.bin" || fail "the file after the full disk differs"
echo "receiver: $(grep "big.bin  失败" "$tmp/rx.out")"
echo "ok"
