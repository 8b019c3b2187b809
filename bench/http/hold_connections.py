"""Opens COUNT connections to 127.0.0.1:PORT, sends each nothing ("silent"), an unfinished request
header ("partial-header"), or one whole request with a 32 KiB header whose answer it reads before
keeping the connection open ("idle-after-32k"), waits until the server has taken them all, holds
them HOLD seconds and prints the VmRSS (kB) of process PID at the end of the hold; then closes
every connection."""
import socket
import sys
import time

port, count, kind, hold, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], float(sys.argv[4]), sys.argv[5]
payload = {
    "silent": b"",
    "partial-header": b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ",
    "idle-after-32k": b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + b"a" * 32768 + b"\r\n\r\n",
}[kind]


def read_answer(s):
    # The health answer: a header block and a 73-byte body.
    data = b""
    while b"\r\n\r\n" not in data or len(data) - data.index(b"\r\n\r\n") - 4 < 73:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk


def rss_kb():
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def established():
    # Server-side sockets of the port in state ESTABLISHED (01), from /proc/net/tcp and tcp6.
    n = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                local, state = line.split()[1], line.split()[3]
                if state == "01" and int(local.split(":")[1], 16) == port:
                    n += 1
    return n


socks = []
try:
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        if payload:
            s.sendall(payload)
        if kind == "idle-after-32k":
            read_answer(s)
        socks.append(s)
    deadline = time.time() + 30
    while established() < count and time.time() < deadline:
        time.sleep(0.2)
    time.sleep(hold)
    print(rss_kb())
finally:
    for s in socks:
        s.close()
