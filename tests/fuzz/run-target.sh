#!/usr/bin/env bash
# run-target.sh <fuzz binary> <seed corpus> <work folder> <seconds> [libFuzzer options...]
# Replays the seeds, then fuzzes for the given time. New inputs go to the work folder,
# never into the tree; a crash leaves its input in <work folder>/artifacts/, to be
# fixed and then added to the seed corpus as a regression case.
set -euo pipefail
bin=$1 seeds=$2 work=$3 seconds=$4
shift 4
mkdir -p "$work/corpus" "$work/artifacts"
dict=$(dirname "$0")/json.dict
opts=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192
      -print_final_stats=1 -artifact_prefix="$work/artifacts/")
[ -f "$dict" ] && opts+=(-dict="$dict")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
exec "$bin" "${opts[@]}" "$@" "$work/corpus" "$seeds"
