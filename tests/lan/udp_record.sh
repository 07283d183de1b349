#!/usr/bin/env bash
# Run by socat once per received datagram (on standard input); writes one line:
#   <epoch seconds> <source ip>:<source port> -> <destination ip>:<port> <payload>
# The time is the kernel's receive time (SO_TIMESTAMP, "Tue Dec 15 10:02:28 2026,
# 137028 usecs"): starting this script takes long enough to blur time-outs.
at=$EPOCHREALTIME
if [ -n "${SOCAT_TIMESTAMP:-}" ]; then
    usecs=${SOCAT_TIMESTAMP#*, }
    usecs=${usecs%% *}
    if secs=$(date -d "${SOCAT_TIMESTAMP%%,*}" +%s 2>/dev/null); then
        at=$(printf '%s.%06d' "$secs" "$((10#$usecs))")
    fi
fi
printf '%s %s:%s -> %s:%s %s\n' "$at" "$SOCAT_PEERADDR" "$SOCAT_PEERPORT" \
    "$SOCAT_IP_DSTADDR" "$LAN_RECORD_PORT" "$(cat)"
