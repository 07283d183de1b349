#!/usr/bin/env bash
# `vestrel receive` in a network namespace of its own: it reports its port, answers
# a probe, asks on its input for each file ("y" takes it into --dir, "n" refuses),
# and exits 0 on SIGTERM.
set -u

if [ -z "${VESTREL_IN_NETNS:-}" ]; then
    if [ -z "${VESTREL_BIN:-}" ] || [ ! -x "$VESTREL_BIN" ]; then
        echo "VESTREL_BIN is not set to the program" >&2
        exit 1
    fi
    if ! command -v python3 >/dev/null; then
        echo "skipped: no python3 for the test client"
        exit 77
    fi
    if ! unshare --net true 2>/dev/null; then
        echo "skipped: cannot make a network namespace"
        exit 77
    fi
    VESTREL_IN_NETNS=1 exec unshare --net bash "$0" "$@"
fi

ip link set lo up || exit 77

tmp=$(mktemp -d)
pid=
cleanup() {
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    echo "--- stdout" >&2
    cat "$tmp/out" >&2
    echo "--- stderr" >&2
    cat "$tmp/err" >&2
    exit 1
}

export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/config
mkdir -p "$HOME" "$XDG_CONFIG_HOME/Vestrel"
printf '{"device_name": "cli-test", "transfer_port": 23457}' >"$XDG_CONFIG_HOME/Vestrel/settings.json"

# The answers to its questions come through a pipe that the client writes.
mkfifo "$tmp/answers"
exec 3<>"$tmp/answers"
"$VESTREL_BIN" receive --dir "$tmp/in" <&3 >"$tmp/out" 2>"$tmp/err" &
pid=$!

for _ in $(seq 100); do
    grep -q '^receiving on port ' "$tmp/out" && break
    kill -0 "$pid" 2>/dev/null || fail "exited before it was ready"
    sleep 0.1
done
port=$(sed -n 's/^receiving on port \([0-9]*\)$/\1/p' "$tmp/out" | head -n1)
[ "$port" = 23457 ] || fail "no ready line with the settings' port"

python3 - "$port" "$tmp" <<'PY' || fail "client"
import json, os, socket, struct, sys, time

port, tmp = int(sys.argv[1]), sys.argv[2]

def connect():
    return socket.create_connection(("127.0.0.1", port), timeout=10)

def read_all(s):
    data = b""
    while True:
        part = s.recv(65536)
        if not part:
            return data
        data += part

def frame(kind, body=None):
    raw = json.dumps(body).encode() if body is not None else b""
    return bytes([kind]) + struct.pack(">I", len(raw)) + raw

# A probe: exactly one type-8 frame, then the server closes.
s = connect()
s.sendall(b"\x07\x00\x00\x00\x00")
answer = read_all(s)
assert answer[0] == 8, answer
(length,) = struct.unpack(">I", answer[1:5])
assert len(answer) == 5 + length, answer
probe = json.loads(answer[5:])
assert probe["device_name"] == "cli-test", probe
assert probe["transfer_port"] == 23457, probe
assert len(probe["device_id"]) == 36, probe
guid = json.load(open(tmp + "/config/Vestrel/settings.json"))["device_guid"]
assert guid == probe["device_id"], (guid, probe)

def request(tid, name, size):
    c = connect()
    c.sendall(frame(1, {"transfer_id": tid, "sender_name": "py", "file_name": name,
                        "file_size": size, "chunk_count": 1, "parallel_connections": 1,
                        "sender_ips": None, "is_folder_transfer": False}))
    return c

def answer(name, reply):
    # Wait for the question about this file, then answer it.
    for _ in range(100):
        if name in open(tmp + "/out", encoding="utf-8").read():
            break
        time.sleep(0.1)
    else:
        raise AssertionError("no question about " + name)
    with open(tmp + "/answers", "w") as f:
        f.write(reply + "\n")

# Refused on the terminal: the sender gets the five bytes of a refusal.
c = request("00000000-0000-4000-8000-000000000002", "unwanted.txt", 5)
answer("unwanted.txt", "n")
assert read_all(c) == b"\x06\x00\x00\x00\x00"

# Accepted on the terminal, into --dir.
data = b"hello from the test client\n"
tid = "00000000-0000-4000-8000-000000000001"
c = request(tid, "hello.txt", len(data))
answer("hello.txt", "y")
head = c.recv(5)
assert head[0] == 2, head
(length,) = struct.unpack(">I", head[1:5])
body = b""
while len(body) < length:
    body += c.recv(length - len(body))
assert json.loads(body)["accepted"] is True
d = connect()
d.sendall(frame(3, {"transfer_id": tid, "file_index": 0, "chunk_index": 0, "offset": 0,
                    "size": len(data)}) + data)
d.close()
c.sendall(frame(4, {"transfer_id": tid}))
assert read_all(c) == b"\x05\x00\x00\x00\x00"
assert open(tmp + "/in/hello.txt", "rb").read() == data
assert not os.path.exists(tmp + "/in/unwanted.txt")
PY

grep -q 'hello.txt  完成' "$tmp/out" || fail "no progress line for the file"

kill -TERM "$pid"
for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "still running 10 s after SIGTERM"
wait "$pid"
rc=$?
pid=
[ "$rc" = 0 ] || fail "exit status $rc after SIGTERM"
echo "ok"
