#!/usr/bin/env bash
# Run by socat once per received datagram (on standard input); writes one line:
#   <epoch seconds> <source ip>:<source port> -> <destination ip>:<port> <payload>
printf '%s %s:%s -> %s:%s %s\n' "$EPOCHREALTIME" "$SOCAT_PEERADDR" "$SOCAT_PEERPORT" \
    "$SOCAT_IP_DSTADDR" "$LAN_RECORD_PORT" "$(cat)"
