#!/usr/bin/env python3
"""Reference server of the wall's file-download protocol, for tests and benchmarks.

One TCP connection per file. Client packets begin with "QRTA"; numbers are little-endian.
  request  "QRTA" 0 "MID" 0 <node id, 12 bytes> 0 "FNAME" 0 <UTF-16LE name, NUL-terminated>
           the name is a type letter (S, C, D or R) and "<folder>\\<file>"
  reply    "QRTA" 0 <file size, i64; -1 when the file cannot be delivered>
  ack      "QRTA" 0 "ACK" 0 <offset, i64>      then the file from offset to its end
  fin      "QRTA" 0 "FIN" 0

Files are served from --root/<folder>/<file>. Faults for tests (the first --fault-count
transfers only): stop-after:N (close after N data bytes), stall-after:N (send N bytes, then
nothing), close-early (close right after the acknowledgement), minus-one (answer -1),
claim-size:N (answer size N). --rate N limits every transfer to N bytes a second (the
wall server can also set a rate per node id while it runs).

Prints "PORT <n>" on stdout once listening. With --events FILE every step is appended to
FILE as one line: "REQUEST <node> <name>", "ACK <offset>", "SENT <bytes>", "FIN", "CLOSED".
"""
import argparse
import os
import socket
import socketserver
import struct
import sys
import threading
import time

MAGIC = b"QRTA"
HEADER = 28
MAX_NAME_BYTES = 2 * 260


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.faults_left = args.fault_count if args.fault else 0
        self.rate = getattr(args, "rate", 0) or 0   # bytes a second per transfer, 0: no limit
        self.node_rates = {}                         # node id (upper-case hex) -> bytes a second
        self.active = 0
        self.peak = 0
        self.on_transfer = None                      # called with a dict per transfer step

    def rate_for(self, node):
        with self.lock:
            return self.node_rates.get(node.upper(), self.rate)

    def enter(self):
        with self.lock:
            self.active += 1
            self.peak = max(self.peak, self.active)
            return self.active

    def leave(self):
        with self.lock:
            self.active -= 1

    def take_fault(self):
        with self.lock:
            if self.faults_left > 0:
                self.faults_left -= 1
                return self.args.fault
            return None

    def event(self, text):
        if not self.args.events:
            return
        with self.lock:
            with open(self.args.events, "a", encoding="utf-8") as f:
                f.write(text + "\n")


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def resolve(root, name):
    """The file a request name stands for, or None when it is not one of ours."""
    if len(name) < 2 or name[0] not in "SCDR":
        return None
    parts = name[1:].split("\\")
    if len(parts) != 2:
        return None
    for p in parts:
        if p in ("", ".", "..") or "/" in p or "\0" in p:
            return None
    path = os.path.join(root, parts[0], parts[1])
    if not os.path.realpath(path).startswith(os.path.realpath(root) + os.sep):
        return None
    return path if os.path.isfile(path) else None


def send_paced(sock, f, offset, count, rate):
    """Sends count bytes from offset at about rate bytes a second, in small pieces."""
    piece = max(1024, min(65536, rate // 20))
    start = time.monotonic()
    sent = 0
    f.seek(offset)
    while sent < count:
        data = f.read(min(piece, count - sent))
        if not data:
            break
        sock.sendall(data)
        sent += len(data)
        due = start + sent / rate
        pause = due - time.monotonic()
        if pause > 0:
            time.sleep(pause)
    return sent


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        state = self.server.state
        sock = self.request
        sock.settimeout(state.args.timeout)
        try:
            self.serve(state, sock)
        except (OSError, socket.timeout):
            pass
        finally:
            state.event("CLOSED")

    def serve(self, state, sock):
        head = recv_exact(sock, HEADER)
        if head is None or head[0:4] != MAGIC or head[5:8] != b"MID" or head[22:27] != b"FNAME":
            return
        node = head[9:21].rstrip(b"\0").decode("ascii", "replace")
        raw = b""
        while len(raw) <= MAX_NAME_BYTES:
            unit = recv_exact(sock, 2)
            if unit is None:
                return
            if unit == b"\0\0":
                break
            raw += unit
        else:
            return
        name = raw.decode("utf-16-le", "replace")
        state.event("REQUEST %s %s" % (node, name))
        active = state.enter()
        try:
            self.transfer(state, sock, node, name, active)
        finally:
            state.leave()

    def transfer(self, state, sock, node, name, active):

        fault = state.take_fault()
        path = resolve(state.args.root, name)
        size = os.path.getsize(path) if path else -1
        if fault == "minus-one":
            size = -1
        elif fault and fault.startswith("claim-size:"):
            size = int(fault.split(":", 1)[1])
        sock.sendall(MAGIC + b"\0" + struct.pack("<q", size))

        packet = recv_exact(sock, 9)
        if packet is None or packet[0:4] != MAGIC:
            return
        if packet[5:8] == b"FIN":
            state.event("FIN")
            return
        if packet[5:8] != b"ACK":
            return
        rest = recv_exact(sock, 8)
        if rest is None:
            return
        offset = struct.unpack("<q", rest)[0]
        state.event("ACK %d" % offset)
        if path is None or offset < 0 or offset > size:
            return
        if state.on_transfer:
            state.on_transfer({"via": "download", "node": node, "name": name, "offset": offset, "size": size,
                               "active": active})

        count = size - offset
        limit = None
        if fault and fault.startswith("stop-after:"):
            limit = int(fault.split(":", 1)[1])
        elif fault and fault.startswith("stall-after:"):
            limit = int(fault.split(":", 1)[1])
        elif fault == "close-early":
            limit = 0
        if limit is not None:
            count = min(count, limit)

        sent = 0
        rate = state.rate_for(node)
        with open(path, "rb") as f:
            if count > 0 and rate > 0:
                sent = send_paced(sock, f, offset, count, rate)
            elif count > 0:
                sent = sock.sendfile(f, offset, count)
        state.event("SENT %d" % sent)

        if fault and fault.startswith("stall-after:"):
            # Hold the connection without a byte more until the client gives up.
            end = time.monotonic() + state.args.timeout
            sock.settimeout(0.2)
            got = b""
            while time.monotonic() < end:
                try:
                    chunk = sock.recv(64)
                except socket.timeout:
                    continue
                if not chunk:
                    return
                got += chunk
                if len(got) >= 9 and got[0:4] == MAGIC and got[5:8] == b"FIN":
                    state.event("FIN")
                    return
            return
        if limit is not None and sent < size - offset:
            sock.shutdown(socket.SHUT_RDWR)
            return

        fin = recv_exact(sock, 9)
        if fin is not None and fin[0:4] == MAGIC and fin[5:8] == b"FIN":
            state.event("FIN")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def watch_parent():
    """Ends the server when the program that started it is gone, so that a test that
    died never leaves a server (and the output pipe it holds) behind."""
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", required=True, help="folder holding <folder>/<file>")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--events", help="file to append one line per protocol step to")
    ap.add_argument("--fault", help="stop-after:N, stall-after:N, close-early, minus-one, claim-size:N")
    ap.add_argument("--fault-count", type=int, default=1, help="transfers the fault applies to")
    ap.add_argument("--timeout", type=float, default=60.0, help="seconds a silent client is waited for")
    ap.add_argument("--rate", type=int, default=0, help="bytes a second per transfer (0: no limit)")
    args = ap.parse_args()
    srv = Server((args.host, args.port), Handler)
    srv.state = State(args)
    watch_parent()
    print("PORT %d" % srv.server_address[1], flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
