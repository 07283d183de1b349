#!/usr/bin/env bash
# Loopback throughput of `vestrel send` -> `vestrel receive --yes` against socat (1 MiB
# buffers) and nc moving the same file into a file, plus a folder of many small files.
# Runs in a network namespace of its own. Prints a Markdown report on standard output.
#
#   bench/transfer/run.sh [--size BYTES] [--rounds N] [--files N] [--dir DIR]
#                         [--connections "1 2 4 8"] [--bin PATH]
#
# --size      the big file (default 2 GiB of random data; suffixes K, M, G)
# --rounds    rounds per case; the report gives medians (default 3)
# --files     files in the folder case, 4-64 KiB each (default 2000)
# --dir       where the data and the received copies go (default a folder in /dev/shm,
#             so that the disk does not set the pace)
# --connections  parallel_connections values to run besides the default 8
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
size=2G
rounds=3
files=2000
dir=
connections="1 2 4"
bin=${VESTREL_BIN:-$root/build/vestrel}

while [ $# -gt 0 ]; do
    case $1 in
    --size) size=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done

if [ -z "${VESTREL_BENCH_NETNS:-}" ]; then
    for tool in socat nc sha256sum /usr/bin/time unshare ip; do
        command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/setup installs it)" >&2; exit 1; }
    done
    [ -x "$bin" ] || { echo "no program at $bin (build it: scripts/build)" >&2; exit 1; }
    VESTREL_BENCH_NETNS=1 exec unshare --net bash "$0" --size "$size" --rounds "$rounds" \
        --files "$files" --dir "$dir" --connections "$connections" --bin "$bin"
fi
ip link set lo up

bytes=$(numfmt --from=iec "$size")
if [ -z "$dir" ]; then
    dir=$(mktemp -d /dev/shm/vestrel-bench-XXXXXX)
else
    mkdir -p "$dir"
    dir=$(mktemp -d "$dir/vestrel-bench-XXXXXX")
fi
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT

log() { echo "$*" >&2; }
now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
mibs() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b / 1048576 / s }'; }

# --- data --------------------------------------------------------------------
log "writing $size of random data to $dir"
head -c "$bytes" /dev/urandom >"$dir/big.bin"
want=$(sha256sum <"$dir/big.bin" | cut -d' ' -f1)

mkdir -p "$dir/folder/set"
awk -v n="$files" 'BEGIN { srand(7); for (i = 0; i < n; i++) printf "%d %d\n", i, 4096 + int(rand() * 61441) }' |
    while read -r i len; do
        sub=$(printf 'd%02d' $((i % 40)))
        mkdir -p "$dir/folder/set/$sub"
        head -c "$len" /dev/urandom >"$dir/folder/set/$sub/f$i.bin"
    done
folderBytes=$(du -sb --apparent-size "$dir/folder/set" | cut -f1)
folderSum=$(cd "$dir/folder/set" && find . -type f -print0 | sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)

checkBig() {  # path of a received copy
    local got
    got=$(sha256sum <"$1" | cut -d' ' -f1)
    [ "$got" = "$want" ] || { log "HASH MISMATCH: $1"; exit 1; }
    rm -f "$1"
}
checkFolder() {  # path of a received folder
    local got
    got=$(cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
    [ "$got" = "$folderSum" ] || { log "FOLDER HASH MISMATCH: $1"; exit 1; }
    rm -rf "$1"
}

# --- baselines ---------------------------------------------------------------
port=9000
runSocat() {  # prints seconds
    port=$((port + 1))
    socat -u -b 1048576 "TCP-LISTEN:$port,reuseaddr" "OPEN:$dir/socat.out,creat,trunc" &
    local rx=$!
    sleep 0.2
    local t0
    t0=$(now)
    socat -u -b 1048576 "OPEN:$dir/big.bin" "TCP:127.0.0.1:$port"
    wait "$rx"
    elapsed "$t0" "$(now)"
    checkBig "$dir/socat.out"
}
runNc() {
    port=$((port + 1))
    nc -l 127.0.0.1 "$port" >"$dir/nc.out" &
    local rx=$!
    sleep 0.2
    local t0
    t0=$(now)
    nc -N 127.0.0.1 "$port" <"$dir/big.bin"
    wait "$rx"
    elapsed "$t0" "$(now)"
    checkBig "$dir/nc.out"
}
runTarSocat() {  # the folder through tar and socat, for reference
    port=$((port + 1))
    mkdir -p "$dir/tar.out"
    (socat -u -b 1048576 "TCP-LISTEN:$port,reuseaddr" - | tar -x -C "$dir/tar.out") &
    local rx=$!
    sleep 0.2
    local t0
    t0=$(now)
    tar -c -C "$dir/folder" set | socat -u -b 1048576 - "TCP:127.0.0.1:$port"
    wait "$rx"
    elapsed "$t0" "$(now)"
    checkFolder "$dir/tar.out/set"
}

# --- Vestrel -----------------------------------------------------------------
settingsFor() {  # config folder, parallel connections
    mkdir -p "$1/Vestrel"
    printf '{"device_name": "bench", "transfer_port": 23457, "parallel_connections": %s, "multi_nic_transfer": true}' \
        "$2" >"$1/Vestrel/settings.json"
}
settingsFor "$dir/rx-config" 8
export HOME=$dir

# One run: prints "seconds senderKiB receiverKiB".
runVestrel() {  # path to send, parallel connections
    settingsFor "$dir/tx-config" "$2"
    rm -rf "$dir/in"
    XDG_CONFIG_HOME=$dir/rx-config "$bin" receive --yes --dir "$dir/in" >"$dir/rx.log" 2>&1 &
    local rx=$!
    pids+=("$rx")
    for _ in $(seq 100); do
        grep -q '^receiving on port' "$dir/rx.log" && break
        sleep 0.05
    done
    local t0 t1
    t0=$(now)
    XDG_CONFIG_HOME=$dir/tx-config /usr/bin/time -f '%M' -o "$dir/tx.rss" \
        "$bin" send "$1" --to 127.0.0.1 >"$dir/tx.log" 2>&1 || { cat "$dir/tx.log" >&2; exit 1; }
    t1=$(now)
    local rxRss
    rxRss=$(awk '/^VmHWM:/ { print $2 }' "/proc/$rx/status")
    kill -TERM "$rx"
    wait "$rx" || true
    echo "$(elapsed "$t0" "$t1") $(cat "$dir/tx.rss") $rxRss"
}

declare -A times
declare -A txRss
declare -A rxRss
record() {  # key, "seconds [txKiB rxKiB]"
    local s tx rx
    read -r s tx rx <<<"$2"
    times[$1]="${times[$1]:-} $s"
    if [ -n "${tx:-}" ]; then
        [ "${txRss[$1]:-0}" -ge "$tx" ] || txRss[$1]=$tx
        [ "${rxRss[$1]:-0}" -ge "$rx" ] || rxRss[$1]=$rx
    fi
}

for round in $(seq "$rounds"); do
    log "round $round of $rounds"
    r=$(runSocat); record socat "$r"
    r=$(runNc); record nc "$r"
    for c in 8 $connections; do
        r=$(runVestrel "$dir/big.bin" "$c"); record "vestrel$c" "$r"
        checkBig "$dir/in/big.bin"
    done
    r=$(runTarSocat); record tarSocat "$r"
    r=$(runVestrel "$dir/folder/set" 8); record folder "$r"
    checkFolder "$dir/in/set"
done

# --- report --------------------------------------------------------------------
med() { echo "${times[$1]}" | median; }
socatS=$(med socat)
ncS=$(med nc)
v8S=$(med vestrel8)
cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
echo "### $(date -u +%Y-%m-%d) — $(numfmt --to=iec "$bytes") file, $rounds rounds, medians"
echo
echo "Machine: $(nproc) cores ($cpu), $(free -g | awk '/^Mem:/ { print $2 }') GiB memory," \
    "kernel $(uname -r), load average $(cut -d' ' -f1-3 /proc/loadavg) at the end." \
    "Data in $(df --output=fstype "$dir" | tail -1) ($dir)."
echo
echo "| sender → receiver | seconds | MiB/s | peak RSS sender / receiver |"
echo "|---|---:|---:|---:|"
echo "| socat -b 1048576 | $socatS | $(mibs "$bytes" "$socatS") | |"
echo "| nc | $ncS | $(mibs "$bytes" "$ncS") | |"
for c in 8 $connections; do
    s=$(med "vestrel$c")
    label="vestrel, $c connections"
    [ "$c" = 8 ] && label="vestrel, 8 connections (default)"
    echo "| $label | $s | $(mibs "$bytes" "$s") | $((txRss[vestrel$c] / 1024)) MiB / $((rxRss[vestrel$c] / 1024)) MiB |"
done
echo
echo "Throughput ratios with the default settings (above 1: Vestrel is faster):" \
    "Vestrel/socat $(awk -v a="$socatS" -v b="$v8S" 'BEGIN { printf "%.2f", a / b }')," \
    "Vestrel/nc $(awk -v a="$ncS" -v b="$v8S" 'BEGIN { printf "%.2f", a / b }')."
echo
fS=$(med folder)
tS=$(med tarSocat)
echo "Folder of $files files of 4–64 KiB ($(numfmt --to=iec "$folderBytes") in all):"
echo
echo "| sender → receiver | seconds | MiB/s | files/s | peak RSS sender / receiver |"
echo "|---|---:|---:|---:|---:|"
echo "| tar \\| socat → socat \\| tar | $tS | $(mibs "$folderBytes" "$tS") | $(awk -v n="$files" -v s="$tS" 'BEGIN { printf "%.0f", n / s }') | |"
echo "| vestrel, 8 connections | $fS | $(mibs "$folderBytes" "$fS") | $(awk -v n="$files" -v s="$fS" 'BEGIN { printf "%.0f", n / s }') | $((txRss[folder] / 1024)) MiB / $((rxRss[folder] / 1024)) MiB |"
echo
echo "Every received file's SHA-256 matched its source."
