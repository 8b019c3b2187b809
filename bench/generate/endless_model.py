#!/usr/bin/env python3
"""A fake OpenAI-compatible model service whose every answer is a body without end: after the headers
(200, chunked) it sends 64 KiB chunks until the client closes the connection. One thread per
connection; prints nothing. Listens on 127.0.0.1 until killed.

    python3 endless_model.py PORT [STATUS]
"""
import socket
import sys
import threading

CHUNK = b"e" * 65536
FRAME = b"%x\r\n" % len(CHUNK) + CHUNK + b"\r\n"


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        got = conn.recv(65536)
        if not got:
            return False
        data += got
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        got = conn.recv(65536)
        if not got:
            return False
        body += got
    return True


def serve(conn, status):
    try:
        if not read_request(conn):
            return
        conn.sendall(b"HTTP/1.1 %d X\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                     % status)
        while True:
            conn.sendall(FRAME)
    except OSError:
        pass  # the client left
    finally:
        conn.close()


def main():
    port = int(sys.argv[1])
    status = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(512)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, status), daemon=True).start()


if __name__ == "__main__":
    main()
