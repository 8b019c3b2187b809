#!/usr/bin/env python3
"""/health latency while cancel requests to the database are slow.

Starts the server (SERVER_BIN) against DATABASE_URL through a relay on 127.0.0.1 that holds every
PostgreSQL cancel request for CANCEL_DELAY seconds (3) before passing it on. A psql session locks
the subscriptions table, so every protected request waits in its tier query; clients send such
requests and leave after 100 ms, so the server cancels each statement. Meanwhile PROBES (4)
keep-alive connections ask GET /health one request after another for DURATION seconds (10); the
script prints the count, p50, p99 and maximum of their latencies and how many answers were not 200.
Everything it starts is stopped by PID; it targets 127.0.0.1 only and ends by itself.
"""

import asyncio
import base64
import hashlib
import hmac
import json
import os
import secrets
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import uuid

CANCEL_CODE = 80877102
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class CancelDelayingRelay:
    """Relays TCP to the database; a connection that opens with a CancelRequest waits first."""

    def __init__(self, target_host, target_port, delay):
        self.target = (target_host, target_port)
        self.delay = delay
        self.cancels = 0
        self.loop = asyncio.new_event_loop()
        self.port = None
        ready = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(ready,), daemon=True)
        self.thread.start()
        ready.wait()

    def _run(self, ready):
        asyncio.set_event_loop(self.loop)
        server = self.loop.run_until_complete(asyncio.start_server(self._serve, "127.0.0.1", 0))
        self.port = server.sockets[0].getsockname()[1]
        ready.set()
        self.loop.run_forever()

    async def _pipe(self, reader, writer):
        try:
            while data := await reader.read(65536):
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            writer.close()

    async def _serve(self, client_reader, client_writer):
        try:
            await self._relay(client_reader, client_writer)
        except asyncio.CancelledError:  # the relay stops
            client_writer.close()

    async def _relay(self, client_reader, client_writer):
        try:
            head = await client_reader.readexactly(8)
        except (asyncio.IncompleteReadError, ConnectionError):
            client_writer.close()
            return
        if struct.unpack("!I", head[4:8])[0] == CANCEL_CODE:
            self.cancels += 1
            await asyncio.sleep(self.delay)
        server_reader, server_writer = await asyncio.open_connection(*self.target)
        server_writer.write(head)
        await asyncio.gather(self._pipe(client_reader, server_writer), self._pipe(server_reader, client_writer))

    async def _shutdown(self):
        tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    def stop(self):
        asyncio.run_coroutine_threadsafe(self._shutdown(), self.loop).result(timeout=5)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(timeout=5)


def token(secret, user_id):
    def b64(data):
        return base64.urlsafe_b64encode(data).rstrip(b"=")

    head = b64(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    body = b64(json.dumps({"sub": user_id}).encode())
    signature = b64(hmac.new(secret.encode(), head + b"." + body, hashlib.sha256).digest())
    return (head + b"." + body + b"." + signature).decode()


def wait_port(port, proc, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if proc.poll() is not None:
            sys.exit("the server exited during start-up")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    sys.exit(f"nothing listens on 127.0.0.1:{port}")


def read_answer(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        rest += sock.recv(4096)
    return int(head.split(b" ")[1])


def probe(port, until, latencies, failures):
    sock = socket.create_connection(("127.0.0.1", port))
    sock.settimeout(30)
    while time.monotonic() < until:
        start = time.perf_counter()
        sock.sendall(b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n")
        status = read_answer(sock)
        latencies.append(time.perf_counter() - start)
        if status != 200:
            failures.append(status)
    sock.close()


def abandon(port, until, request, sent):
    while time.monotonic() < until:
        try:
            sock = socket.create_connection(("127.0.0.1", port))
            sock.sendall(request)
            sent.append(1)
            time.sleep(0.1)
            sock.close()
        except OSError:
            pass
        time.sleep(0.05)


def main():
    database_url = os.environ.get("DATABASE_URL") or sys.exit("set DATABASE_URL first (scripts/pg up)")
    server_bin = os.path.realpath(os.environ.get("SERVER_BIN", os.path.join(ROOT, "build/bin/server")))
    duration = float(os.environ.get("DURATION", "10"))
    probes = int(os.environ.get("PROBES", "4"))
    delay = float(os.environ.get("CANCEL_DELAY", "3"))

    url = urllib.parse.urlsplit(database_url)
    relay = CancelDelayingRelay(url.hostname or "127.0.0.1", url.port or 5432, delay)
    netloc = url.netloc.rsplit("@", 1)
    host_part = f"127.0.0.1:{relay.port}"
    relayed = url._replace(netloc=(netloc[0] + "@" + host_part) if len(netloc) == 2 else host_part).geturl()

    work = tempfile.mkdtemp(prefix="bench-cancel.")
    os.symlink(os.path.join(ROOT, "migrations"), os.path.join(work, "migrations"))
    port = free_port()
    secret = secrets.token_hex(16)
    env = {"PATH": "/usr/bin:/bin", "DATABASE_URL": relayed, "SERVER_PORT": str(port), "JWT_SECRET": secret,
           "NITTER_BASE_URL": "http://127.0.0.1:9"}
    if "IO_THREADS" in os.environ:
        env["IO_THREADS"] = os.environ["IO_THREADS"]
    out = open(os.path.join(work, "server.out"), "w")
    server = subprocess.Popen([server_bin], cwd=work, env=env, stdout=out, stderr=subprocess.STDOUT)
    locker = None
    try:
        wait_port(port, server)
        # Holds the table for the run (and a little more), then the session ends by itself.
        locker = subprocess.Popen(["psql", database_url, "-q", "-c",
                                   "BEGIN; LOCK TABLE subscriptions IN ACCESS EXCLUSIVE MODE; "
                                   f"SELECT pg_sleep({duration + 5})"], stdout=subprocess.DEVNULL)
        time.sleep(0.5)
        request = (f"GET /api/v1/users/me HTTP/1.1\r\nHost: localhost\r\n"
                   f"Authorization: Bearer {token(secret, str(uuid.uuid4()))}\r\n\r\n").encode()
        until = time.monotonic() + duration
        latencies, failures, sent = [], [], []
        threads = [threading.Thread(target=abandon, args=(port, until, request, sent)) for _ in range(2)]
        threads += [threading.Thread(target=probe, args=(port, until, latencies, failures)) for _ in range(probes)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        latencies.sort()
        ms = lambda q: 1000 * latencies[min(len(latencies) - 1, int(q * len(latencies)))]
        print(f"abandoned requests {len(sent)}, cancel requests held {relay.cancels} ({delay:g} s each)")
        print(f"/health: {len(latencies)} answers, p50 {ms(0.5):.2f} ms, p99 {ms(0.99):.2f} ms, "
              f"max {1000 * latencies[-1]:.2f} ms, mean {1000 * statistics.fmean(latencies):.2f} ms, "
              f"not 200: {len(failures)}")
    finally:
        if locker is not None:
            locker.kill()
            locker.wait()
        server.terminate()
        try:
            server.wait(timeout=15)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        relay.stop()
        out.close()
        if os.environ.get("KEEP_WORK"):
            print(f"kept {work}", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
