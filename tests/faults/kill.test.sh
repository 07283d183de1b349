#!/usr/bin/env bash
# Whole programs killed in the middle of a transfer, in a network namespace of this
# test: when the sender dies the receiver reports "失败" (failed) within seconds and
# keeps no partial file; when the receiver dies the sender exits 1 with a failure
# promptly. Afterwards a new transfer to a fresh receiver arrives intact.
set -u
source "$(dirname "$0")/../support/instances.sh"
slow_loopback

config rx 23457
config tx 23457
start_receiver rx --yes --dir "$tmp/in"
head -c $((48 << 20)) /dev/urandom >"$tmp/big.bin"

# --- the sender is killed
start_send tx "$tmp/big.bin" 23457
wait_for 20 test -e "$tmp/in/big.bin.part" || fail "the transfer did not start"
sleep 1
kill -KILL "$SEND_PID"
killed_at=$SECONDS
wait_for 10 grep -q 'big.bin  失败' "$tmp/rx.out" || fail "the receiver did not report the failure"
[ $((SECONDS - killed_at)) -le 5 ] || fail "the receiver took $((SECONDS - killed_at)) s to notice"
wait_for 5 test ! -e "$tmp/in/big.bin.part" || fail "a partial file was left"
[ ! -e "$tmp/in/big.bin" ] || fail "an incomplete file was given its final name"
grep -q '完成' "$tmp/rx.out" && fail "something was reported done"

# --- the receiver is killed
start_send tx "$tmp/big.bin" 23457
wait_for 20 test -e "$tmp/in/big.bin.part" || fail "the second transfer did not start"
sleep 1
kill -KILL "$RECEIVER_PID"
killed_at=$SECONDS
wait "$SEND_PID"
rc=$?
[ "$rc" = 1 ] || fail "the sender exited $rc after the receiver died"
[ $((SECONDS - killed_at)) -le 5 ] || fail "the sender took $((SECONDS - killed_at)) s to notice"
grep -q '完成' "$tmp/tx.out" && fail "the sender reported the transfer done"

# --- a new receiver takes the next transfer whole (the dead one's partial file is
# all that is left of it; the sender still has the data)
tc qdisc del dev lo root 2>/dev/null
start_receiver rx --yes --dir "$tmp/in2"
start_send tx "$tmp/big.bin" 23457
wait "$SEND_PID" || fail "the transfer after the faults failed"
cmp -s "$tmp/big.bin" "$tmp/in2/big.bin" || fail "the transfer after the faults differs"
echo "ok"
